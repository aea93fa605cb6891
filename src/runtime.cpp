#include "runtime.hpp"

#include <csignal>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#ifdef _WIN32
#include <windows.h>

#include <functional>
#include <mutex>

#include "error.hpp"
#endif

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
  auto result = co_await (detail::capture_failure(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return false;
  if (auto error = std::get<0>(result).first) std::rethrow_exception(error);
  co_return true;
}

Task<void> yield_to_others() {
  // Queued behind every handler already waiting, and behind the next poll for finished I/O.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace {
class RealClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(std::chrono::steady_clock::time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<Clock> real_clock() { return std::make_shared<RealClock>(); }

TaskHandle spawn(asio::io_context& ctx, Task<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  // co_spawn would run the task inline up to its first suspension when called from the
  // runtime's own thread; a spawned task gets its first turn only once the spawner yields.
  asio::post(ctx, [&ctx, task = std::move(task), weak = std::weak_ptr(handle.state_)]() mutable {
    asio::co_spawn(ctx, std::move(task), [weak](std::exception_ptr) {
      if (auto s = weak.lock()) s->finished = true;
    });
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

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return Permit(shared_from_this());
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{ex, std::move(handler)});
      },
      asio::use_awaitable);
  // The place was handed over by release(): free_ was not counted up.
  co_return Permit(shared_from_this());
}

void AsyncSemaphore::release() {
  if (waiters_.empty()) {
    ++free_;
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

#ifdef _WIN32

namespace {

// The console's control handler runs on a thread the system starts for it; it hands
// Ctrl-C to the waiting task through the task's executor.
std::mutex g_console_mutex;
std::function<void()> g_console_notify;

BOOL WINAPI console_ctrl_handler(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  std::lock_guard lock(g_console_mutex);
  if (!g_console_notify) return FALSE;
  g_console_notify();
  return TRUE;
}

struct ConsoleHandlerRegistration {
  ConsoleHandlerRegistration(const ConsoleHandlerRegistration&) = delete;
  ConsoleHandlerRegistration& operator=(const ConsoleHandlerRegistration&) = delete;
  explicit ConsoleHandlerRegistration(std::function<void()> notify) {
    {
      std::lock_guard lock(g_console_mutex);
      g_console_notify = std::move(notify);
    }
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
      auto code = static_cast<int>(GetLastError());
      clear();
      throw Error("set console control handler", os_error_text(code));
    }
  }
  ~ConsoleHandlerRegistration() {
    SetConsoleCtrlHandler(console_ctrl_handler, FALSE);
    clear();
  }
  static void clear() {
    std::lock_guard lock(g_console_mutex);
    g_console_notify = nullptr;
  }
};

// Listens for Ctrl-C: a timer that never expires by itself, cancelled on the runtime's
// thread when Ctrl-C comes.
struct ConsoleStopListener {
  explicit ConsoleStopListener(const asio::any_io_executor& ex)
      : signal(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())),
        registration([ex, s = signal] { asio::post(ex, [s] { s->cancel(); }); }) {}
  Task<void> wait() { co_await signal->async_wait(asio::as_tuple(asio::use_awaitable)); }

  std::shared_ptr<asio::steady_timer> signal;
  ConsoleHandlerRegistration registration;
};

}  // namespace

#else

namespace {

// Listens for Ctrl-C (SIGINT) and the platform's ordinary stop request (SIGTERM).
struct ConsoleStopListener {
  explicit ConsoleStopListener(const asio::any_io_executor& ex) : signals(ex, SIGINT, SIGTERM) {}
  Task<void> wait() { co_await signals.async_wait(asio::use_awaitable); }

  asio::signal_set signals;
};

}  // namespace

#endif

namespace {

// Once listened for, the console stop stays caught until the runtime ends: a second Ctrl-C
// during the shutdown steps is absorbed instead of ending the process before the log is
// flushed and "quillon exiting cleanly" is written.
class ConsoleStopService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ConsoleStopService(asio::execution_context& ctx) : service(ctx) {}
  ConsoleStopListener& listener(const asio::any_io_executor& ex) {
    if (!listener_) listener_.emplace(ex);
    return *listener_;
  }

 private:
  void shutdown() override { listener_.reset(); }
  std::optional<ConsoleStopListener> listener_;
};

}  // namespace

Task<void> wait_console_stop() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::use_service<ConsoleStopService>(ex.context()).listener(ex).wait();
}

std::string file_step_text(const std::error_code& ec) {
  if (ec == std::make_error_code(std::errc::io_error) && ec.category() == std::generic_category())
    return "background task failed";
  return os_error_text(ec);
}

}  // namespace quillon
