// The single-threaded runtime: one io_context driven by the calling thread, a pool of
// blocking threads reached through `run_blocking`, detached tasks with handles that can
// be let go without cancelling, a first-come-first-served async mutex and semaphore, a
// time-out helper and a yield for long walks on the runtime thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"

namespace quillon {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Threads for work that blocks (name resolution, libcurl, standard input, file writes).
// Grows on demand up to its limit and lets threads go after a while idle. Lives for the
// whole process: a job still blocked at exit (a read of standard input) never holds it up.
class BlockingPool {
 public:
  static BlockingPool& instance();
  static constexpr std::size_t kMaxThreads = 512;

  // Runs job on a pool thread. Throws Error when no thread can be started.
  void submit(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  BlockingPool() = default;
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

namespace detail {

// A runtime's liveness, shared with blocking jobs so a job that ends after the runtime
// is gone does not touch it.
struct RuntimeLife {
  std::mutex mutex;
  bool alive = true;
};
std::shared_ptr<RuntimeLife> current_runtime_life();

template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

template <class R>
struct BlockingOp {
  using Handler = asio::any_completion_handler<void(std::exception_ptr, Slot<R>)>;
  std::mutex mutex;
  std::optional<Handler> handler;
  asio::any_io_executor executor;  // where the waiting coroutine resumes
  std::shared_ptr<RuntimeLife> life;

  // Hands the result to the waiting coroutine once; a second completion is dropped.
  void complete(std::exception_ptr error, Slot<R> value) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.swap(handler);
    }
    std::lock_guard life_lock(life->mutex);
    if (!life->alive) {
      // The runtime is gone: the handler refers to it, so it is neither run nor destroyed.
      new Handler(std::move(*h));
      return;
    }
    asio::post(executor, [h = std::move(*h), error, value = std::move(value)]() mutable {
      std::move(h)(error, std::move(value));
    });
  }
};

}  // namespace detail

// Runs f on the blocking pool and resumes the caller on the runtime with its result (or
// its exception). Cancellation (a time-out) resumes the caller at once with
// operation_aborted; the job runs to its end and its result is dropped.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Sig = void(std::exception_ptr, detail::Slot<R>);
  // The initiation is a named local, not a temporary inside the co_await: g++ 12 destroys
  // such temporaries twice, which frees whatever the job captured twice.
  auto initiation = [f = std::move(f)](auto handler) mutable {
        auto op = std::make_shared<detail::BlockingOp<R>>();
        op->life = detail::current_runtime_life();
        auto cancel = asio::get_associated_cancellation_slot(handler);
        op->executor = asio::get_associated_executor(handler);
        op->handler.emplace(std::move(handler));
        if (cancel.is_connected()) {
          cancel.assign([weak = std::weak_ptr(op)](asio::cancellation_type) {
            if (auto op = weak.lock())
              op->complete(std::make_exception_ptr(
                               boost::system::system_error(asio::error::operation_aborted)),
                           {});
          });
        }
        try {
          BlockingPool::instance().submit([op, f = std::move(f)]() mutable {
            std::exception_ptr error;
            detail::Slot<R> value{};
            try {
              if constexpr (std::is_void_v<R>)
                f();
              else
                value.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            op->complete(error, std::move(value));
          });
        } catch (...) {
          op->complete(std::current_exception(), {});
        }
      };
  auto slot = co_await asio::async_initiate<decltype(asio::use_awaitable), Sig>(std::move(initiation),
                                                                                asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// A file step (create, write, remove) on the blocking pool, reported as its error code; a
// job the pool cannot run reads as the generic io_error that `file_step_text` words.
template <class F>
Task<std::error_code> run_file_step(F f) {
  std::optional<std::error_code> ec;
  try {
    ec = co_await run_blocking(std::move(f));
  } catch (...) {
  }
  if (!ec) co_return std::make_error_code(std::errc::io_error);
  co_return *ec;
}
// The text of a `run_file_step` result: "background task failed" when the pool could not
// run it, else the system's message.
std::string file_step_text(const std::error_code& ec);

namespace detail {
// `||` waits for the first branch that *succeeds*: a failing op would lose the race to the
// timer and come out as a time-out. The op's failure is therefore carried out as a value.
template <class T>
Task<std::pair<std::exception_ptr, Slot<T>>> capture_failure(Task<T> op) {
  std::exception_ptr error;
  Slot<T> value{};
  try {
    if constexpr (std::is_void_v<T>)
      co_await std::move(op);
    else
      value.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  co_return std::pair<std::exception_ptr, Slot<T>>(error, std::move(value));
}
}  // namespace detail

// Races op against a timer. Returns the op's value, or nullopt when `limit` ran out first
// (the op is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (detail::capture_failure(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return std::nullopt;
  auto& [error, value] = std::get<0>(result);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// True when op finished within `limit`.
Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> op);

// Lets every task of the runtime that is ready to run take its turn, then goes on: a long
// walk on the runtime thread calls it every few hundred steps, so that it holds no one up.
Task<void> yield_to_others();

// Time as the waiting code sees it: the runtime's steady time, the wall time, and a wait
// until a steady instant. Code that waits on schedules takes one, so tests run hours of
// schedule on a virtual clock without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual Task<void> sleep_until(std::chrono::steady_clock::time_point when) = 0;
};
// The system's clocks and a steady timer of the runtime.
std::shared_ptr<Clock> real_clock();

// A spawned task. Letting go of the handle neither cancels the task nor waits for it.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool finished() const { return state_ && state_->finished; }
  void release() { state_.reset(); }

 private:
  friend TaskHandle spawn(asio::io_context&, Task<void>);
  struct State {
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

TaskHandle spawn(asio::io_context& ctx, Task<void> task);

// First come, first served; the holder may suspend while holding it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  Task<Guard> lock();
  // Taken at once or not at all.
  std::optional<Guard> try_lock();

 private:
  void unlock();
  bool locked_ = false;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
};

// At most `count` holders at once; the others wait, first come, first served. A permit
// keeps the semaphore alive, so it may outlive every other owner of it.
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> s) : owner_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  explicit AsyncSemaphore(std::size_t count) : free_(count) {}
  Task<Permit> acquire();

 private:
  void release();
  std::size_t free_;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  std::deque<Waiter> waiters_;
};

// The runtime of one run: constructed by the thread that will drive it.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }

  // Runs `main` to completion on the calling thread, then stops the runtime: every task
  // still alive is dropped where it stands. Rethrows what `main` threw.
  template <class T>
  T block_on(Task<T> main);

 private:
  asio::io_context ctx_{1};
  std::shared_ptr<detail::RuntimeLife> life_;
};

template <class T>
T block_on_impl(asio::io_context& ctx, Task<T> main) {
  std::exception_ptr error;
  detail::Slot<T> value{};
  bool done = false;
  ctx.restart();  // a runtime may drive several mains, one after the other
  asio::co_spawn(ctx, std::move(main), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) value.emplace(std::move(v)...);
    }
    done = true;
    ctx.stop();
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  if (!done) throw Error("runtime stopped before the main task ended");
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

template <class T>
T Runtime::block_on(Task<T> main) {
  return block_on_impl(ctx_, std::move(main));
}

// Waits for the console's stop request: Ctrl-C, and on POSIX also SIGTERM.
Task<void> wait_console_stop();

}  // namespace quillon
