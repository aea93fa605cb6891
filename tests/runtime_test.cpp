// The runtime's promises: blocking jobs resume on the runtime thread, time-outs cancel,
// the async mutex serves in arrival order, and letting go of a task handle never cancels.
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Polls on the runtime until `done` holds, for 10 s at most: a loaded machine may give a
// spawned task its turn late, so a fixed wait would be a guess.
template <class Pred>
Task<void> wait_for(Pred done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !done() && std::chrono::steady_clock::now() < until;) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(RunBlocking, ResumesOnTheRuntimeThreadWithTheValueOrTheException) {
  Runtime rt;
  auto runtime_thread = std::this_thread::get_id();
  rt.block_on([&]() -> Task<void> {
    std::thread::id job_thread;
    auto job = [&] {
      job_thread = std::this_thread::get_id();
      return 42;
    };
    int value = co_await run_blocking(job);
    EXPECT_EQ(value, 42);
    EXPECT_NE(job_thread, runtime_thread);
    EXPECT_EQ(std::this_thread::get_id(), runtime_thread);

    co_await run_blocking([] {});
    try {
      auto failing = []() -> int { throw Error("outer", "inner"); };
      co_await run_blocking(failing);
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), "outer: inner");
    }
  }());
}

TEST(RunBlocking, ManyJobsRunAtOnce) {
  // Jobs that wait for each other deadlock unless the pool grows beyond one thread.
  Runtime rt;
  rt.block_on([&]() -> Task<void> {
    std::atomic<int> arrived{0};
    constexpr int kJobs = 16;
    auto job = [&] {
      ++arrived;
      while (arrived.load() < kJobs) std::this_thread::sleep_for(1ms);
    };
    std::vector<TaskHandle> handles;
    auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    std::atomic<int> done{0};
    // Coroutine lambdas take what they use as parameters: a closure's captures would die
    // with the temporary closure while the task runs on.
    auto run_job = [](decltype(job)* j, std::atomic<int>* d) -> Task<void> {
      co_await run_blocking(*j);
      ++*d;
    };
    for (int i = 0; i < kJobs; ++i) handles.push_back(spawn(ctx, run_job(&job, &done)));
    asio::steady_timer timer(ctx);
    while (done.load() < kJobs) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(BlockingPool::instance().thread_count(), static_cast<size_t>(kJobs));
  }());
}

TEST(WithTimeout, CancelsABlockingJobAndResumesAtOnce) {
  Runtime rt;
  rt.block_on([&]() -> Task<void> {
    // The abandoned job keeps running after the wait gives up, possibly past this frame's end,
    // so it owns its flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto start = std::chrono::steady_clock::now();
    auto slow = [release] {
      while (!*release) std::this_thread::sleep_for(1ms);
      return 1;
    };
    auto result = co_await with_timeout(50ms, run_blocking(slow));
    EXPECT_FALSE(result.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    *release = true;

    auto fast = [] { return 7; };
    auto quick = co_await with_timeout(5s, run_blocking(fast));
    EXPECT_EQ(quick, std::optional<int>(7));
  }());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAcrossSuspensions) {
  Runtime rt;
  std::vector<int> order;
  rt.block_on([&]() -> Task<void> {
    auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    AsyncMutex mutex;
    auto holder = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    int finished = 0;
    auto contender = [](AsyncMutex* m, std::vector<int>* out, int* fin, int i) -> Task<void> {
      auto guard = co_await m->lock();
      out->push_back(i);
      // Suspend while holding: nobody else may enter.
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      out->push_back(i);
      ++*fin;
    };
    for (int i = 0; i < 5; ++i) spawn(ctx, contender(&mutex, &order, &finished, i)).release();
    asio::steady_timer t(ctx, 5ms);
    co_await t.async_wait(asio::use_awaitable);
    holder.unlock();
    while (finished < 5) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

TEST(TaskHandle, ReleasingNeitherCancelsNorWaits) {
  Runtime rt;
  bool ran_to_end = false;
  rt.block_on([&]() -> Task<void> {
    auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto later = [](asio::io_context* c, bool* flag) -> Task<void> {
      asio::steady_timer t(*c, 10ms);
      co_await t.async_wait(asio::use_awaitable);
      *flag = true;
    };
    auto handle = spawn(ctx, later(&ctx, &ran_to_end));
    handle.release();
    co_await wait_for([&] { return ran_to_end; });
  }());
  EXPECT_TRUE(ran_to_end);
}

TEST(Runtime, StopsWithTasksStillSuspendedAndRethrowsTheMainError) {
  Runtime rt;
  EXPECT_THROW(rt.block_on([&]() -> Task<void> {
    auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto forever = [](asio::io_context* c) -> Task<void> {
      asio::steady_timer t(*c, 1h);
      co_await t.async_wait(asio::use_awaitable);
    };
    spawn(ctx, forever(&ctx)).release();
    throw Error("main failed");
  }()),
               Error);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(Spawn, TheTaskGetsItsFirstTurnOnlyWhenTheSpawnerYields) {
  Runtime rt;
  std::vector<std::string> events;
  rt.block_on([&]() -> Task<void> {
    auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    auto task = [](std::vector<std::string>* out) -> Task<void> {
      out->push_back("task");
      co_return;
    };
    spawn(ctx, task(&events)).release();
    events.push_back("spawner");
    // The main outlives the task's turn, however late it comes.
    co_await wait_for([&] { return events.size() >= 2; });
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"spawner", "task"}));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(Runtime, DrivesOneMainAfterAnother) {
  Runtime rt;
  auto answer = [](int v) -> Task<int> { co_return v; };
  EXPECT_EQ(rt.block_on(answer(1)), 1);
  EXPECT_EQ(rt.block_on(answer(2)), 2);
}

#ifndef _WIN32
TEST(ConsoleStop, ASecondStopDuringTheShutdownIsAbsorbed) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [] { std::raise(SIGINT); });
    co_await wait_console_stop();
    // The shutdown steps run after the wait; an impatient second Ctrl-C or a SIGTERM must
    // not end the process there.
    std::raise(SIGINT);
    std::raise(SIGTERM);
    asio::steady_timer settle(ex, 20ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
}
#endif

}  // namespace
}  // namespace quillon
