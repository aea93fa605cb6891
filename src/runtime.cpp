#include "runtime.hpp"

#include <csignal>
#include <thread>

#include <boost/asio/signal_set.hpp>

namespace quillon {

namespace {
constexpr auto kIdleLinger = std::chrono::seconds(10);
// The runtime driven by this thread (one per thread at most).
thread_local std::shared_ptr<detail::RuntimeLife> t_life;
}  // namespace

std::shared_ptr<detail::RuntimeLife> detail::current_runtime_life() {
  if (!t_life) t_life = std::make_shared<RuntimeLife>();
  return t_life;
}

BlockingPool& BlockingPool::instance() {
  // Never destroyed: a thread blocked in a read at exit must find it intact.
  static auto* pool = new BlockingPool();
  return *pool;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ >= kMaxThreads) return;  // queued until a thread frees up
  try {
    std::thread(&BlockingPool::worker, this).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    jobs_.pop_back();
    throw Error("start blocking thread", e.what());
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (jobs_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleLinger, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

TaskHandle spawn(asio::io_context& ctx, Task<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  asio::co_spawn(ctx, std::move(task),
                 [weak = std::weak_ptr(handle.state_)](std::exception_ptr) {
                   if (auto s = weak.lock()) s->finished = true;
                 });
  return handle;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{ex, std::move(handler)});
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock(): locked_ stayed true.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  asio::post(next.executor, [h = std::move(next.handler)]() mutable { std::move(h)(); });
}

Runtime::Runtime() : life_(detail::current_runtime_life()) {
  std::lock_guard lock(life_->mutex);
  life_->alive = true;
}

Runtime::~Runtime() {
  // Blocking jobs that finish from now on must not post to a dead context.
  std::lock_guard lock(life_->mutex);
  life_->alive = false;
  t_life.reset();
}

Task<void> wait_console_stop() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
#ifndef _WIN32
  signals.add(SIGTERM);
#endif
  co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace quillon
