// The shared state every task and request handler reaches: the configuration snapshot,
// the store behind its async lock, and two small caches behind plain locks.
// Lock order: the store, then auto_local_ips, then probes; plain locks are held only for
// a copy or a replacement, never across a suspension.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.hpp"
#include "db.hpp"
#include "ipaddr.hpp"
#include "runtime.hpp"

namespace quillon {

// The store: one connection behind a first-come-first-served async lock.
class Store {
 public:
  explicit Store(db::Connection conn) : conn_(std::move(conn)) {}

  // The locked connection; the lock is released when the Locked is destroyed.
  class Locked {
   public:
    Locked(AsyncMutex::Guard guard, db::Connection& conn) : guard_(std::move(guard)), conn_(&conn) {}
    db::Connection& conn() const { return *conn_; }
    db::Connection* operator->() const { return conn_; }
    db::Connection& operator*() const { return *conn_; }

   private:
    AsyncMutex::Guard guard_;
    db::Connection* conn_;
  };

  Task<Locked> lock() { co_return Locked(co_await mutex_.lock(), conn_); }

 private:
  AsyncMutex mutex_;
  db::Connection conn_;
};

// The last renewal-readiness probe of a domain.
struct ProbeResult {
  bool ok = false;
  std::string challenge_type;
  std::string message;
  uint64_t elapsed_ms = 0;
  std::chrono::system_clock::time_point probed_at;
};

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Copying an AppState copies handles: every copy sees the same objects.
struct AppState {
  std::shared_ptr<const Config> config;
  std::shared_ptr<Store> db;
  std::shared_ptr<const SmtpConfig> smtp;
  std::shared_ptr<Guarded<std::vector<IpAddr>>> auto_local_ips;
  std::shared_ptr<Guarded<std::map<std::string, ProbeResult>>> probes;
};

}  // namespace quillon
