// The shared state every task and request handler reaches: the configuration snapshot,
// the store behind its async lock, and two small caches behind plain locks.
// Lock order: the store, then auto_local_ips, then probes; plain locks are held only for
// a copy or a replacement, never across a suspension.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

  // A walk over many rows on the runtime thread (the state reply, listManaged) lets the
  // other tasks run after every this many rows, keeping the lock: a reply over 10,000 rows
  // holds no one else up for longer than one stretch.
  static constexpr int64_t kRowsPerTurn = 128;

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

// The last probe result of each name (compared as exact text), for the state reply. Any
// poster chooses the names, so the results keep at most kProbeResultsBytes of memory, each
// entry counted with its node, its place in the age list and its texts: about 10,000
// ordinary entries. Past that the result written longest ago goes first (a single result
// larger than that is not kept at all). Each call takes the plain lock for its own work only.
inline constexpr std::size_t kProbeResultsBytes = 4 * 1024 * 1024;

class ProbeResults {
 public:
  // Keeps `result` as the newest, in place of an earlier result of `name`.
  void put(const std::string& name, ProbeResult result) {
    std::lock_guard lock(mutex_);
    auto found = slots_.find(name);
    if (found == slots_.end()) {
      ages_.emplace_back(nullptr);
      try {
        found = slots_.emplace(name, Slot{{}, std::prev(ages_.end())}).first;
      } catch (...) {
        ages_.pop_back();
        throw;
      }
      ages_.back() = &found->first;
    } else {
      bytes_ -= entry_bytes(found->first, found->second.result);
      ages_.splice(ages_.end(), ages_, found->second.age);
    }
    found->second.result = std::move(result);
    bytes_ += entry_bytes(found->first, found->second.result);
    while (bytes_ > kProbeResultsBytes && !ages_.empty()) {
      auto oldest = slots_.find(*ages_.front());
      bytes_ -= entry_bytes(oldest->first, oldest->second.result);
      ages_.pop_front();
      slots_.erase(oldest);
    }
  }

  // A copy of the result kept under exactly `name`, if any.
  std::optional<ProbeResult> find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = slots_.find(name);
    if (found == slots_.end()) return std::nullopt;
    return found->second.result;
  }

  // A copy of every kept result by name.
  std::map<std::string, ProbeResult> get() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, ProbeResult> out;
    for (const auto& [name, slot] : slots_) out.emplace(name, slot.result);
    return out;
  }

  // The memory one entry takes as the cap counts it: the heap blocks of its hash node
  // (link, name, result, stored hash) with its share of the bucket array, of its age-list
  // node and of each text too long to live inside its string object, each block with the
  // allocator's header and rounding (those of the common 64-bit mallocs).
  static std::size_t entry_bytes(const std::string& name, const ProbeResult& r) {
    constexpr std::size_t kHashNode =
        sizeof(void*) + sizeof(std::pair<const std::string, Slot>) + sizeof(std::size_t);
    constexpr std::size_t kListNode = 2 * sizeof(void*) + sizeof(const std::string*);
    return heap_block(kHashNode) + sizeof(void*) + heap_block(kListNode) + text_bytes(name) +
           text_bytes(r.challenge_type) + text_bytes(r.message);
  }

 private:
  struct Slot {
    ProbeResult result;
    std::list<const std::string*>::iterator age;
  };
  static constexpr std::size_t heap_block(std::size_t n) {
    constexpr std::size_t kHeader = sizeof(void*), kAlign = 16, kSmallest = 32;
    const std::size_t rounded = (n + kHeader + kAlign - 1) / kAlign * kAlign;
    return rounded < kSmallest ? kSmallest : rounded;
  }
  // Short texts live inside the string object, which the node already counts.
  static std::size_t text_bytes(const std::string& s) {
    static const std::size_t inside = std::string().capacity();
    return s.capacity() <= inside ? 0 : heap_block(s.capacity() + 1);
  }

  mutable std::mutex mutex_;
  // Hashed: the state reply looks up every row's name, 10,000 of them, on each call.
  std::unordered_map<std::string, Slot> slots_;
  std::list<const std::string*> ages_;  // the names, written longest ago first
  std::size_t bytes_ = 0;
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

// One first-come-first-served lock per domain name (ASCII letter case folded), so two
// renewals of one domain cannot interleave their installation and row update. An entry
// exists only while someone holds or awaits it. Runtime thread only.
class DomainLocks : public std::enable_shared_from_this<DomainLocks> {
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;  // holder and waiters
  };

  // Counts one user of an entry; the last one to leave removes it.
  class Ticket {
   public:
    Ticket(std::shared_ptr<DomainLocks> owner, std::string key)
        : owner_(std::move(owner)), key_(std::move(key)) {}
    Ticket(Ticket&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (owner_) owner_->leave(key_);
    }

   private:
    std::shared_ptr<DomainLocks> owner_;
    std::string key_;
  };

 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;

   private:
    friend class DomainLocks;
    Guard(Ticket ticket, AsyncMutex::Guard held) : ticket_(std::move(ticket)), held_(std::move(held)) {}
    // Declared first, destroyed last: the lock is passed on before the entry may go.
    Ticket ticket_;
    AsyncMutex::Guard held_;
  };

  Task<Guard> lock(std::string domain);
  // Entries alive (held or awaited).
  std::size_t size() const { return entries_.size(); }

 private:
  void leave(const std::string& key);
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

inline Task<DomainLocks::Guard> DomainLocks::lock(std::string domain) {
  for (char& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto& entry = entries_[domain];
  if (!entry) entry = std::make_unique<Entry>();
  ++entry->users;
  Ticket ticket(shared_from_this(), std::move(domain));
  AsyncMutex::Guard held = co_await entry->mutex.lock();
  co_return Guard(std::move(ticket), std::move(held));
}

inline void DomainLocks::leave(const std::string& key) {
  auto found = entries_.find(key);
  if (found != entries_.end() && --found->second->users == 0) entries_.erase(found);
}

// The dashboard's state replies (about 5 MB over 10,000 rows) built or being written at
// once; further requests wait their turn. More than one: a client that stops reading keeps
// its place until it goes, and the others are served in the rest.
inline constexpr std::size_t kStateRepliesAtOnce = 4;

// Copying an AppState copies handles: every copy sees the same objects.
struct AppState {
  std::shared_ptr<const Config> config;
  std::shared_ptr<Store> db;
  std::shared_ptr<const SmtpConfig> smtp;
  std::shared_ptr<Guarded<std::vector<IpAddr>>> auto_local_ips;
  std::shared_ptr<ProbeResults> probes;
  // Every AppState has its own set, shared by its copies, however it was built.
  std::shared_ptr<DomainLocks> renewal_locks = std::make_shared<DomainLocks>();
  // Likewise its own places for state replies.
  std::shared_ptr<AsyncSemaphore> state_replies = std::make_shared<AsyncSemaphore>(kStateRepliesAtOnce);
};

}  // namespace quillon
