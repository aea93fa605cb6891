// How many turns the calling task gets while another task runs on the same one-thread
// runtime: the measure of whether a long answer lets other work run while it is built.
#pragma once

#include <exception>
#include <memory>

#include "runtime.hpp"

namespace quillon::test {

// Spawns `work` and yields until it has finished; each yield that found it unfinished is a
// turn. A task that never lets others run gives one turn. What `work` throws is thrown here
// once the loop has ended: a spawned task's exception is dropped, and the loop would go on.
inline Task<int> turns_while(Task<void> work) {
  auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  spawn(ctx,
        [](Task<void> work, std::shared_ptr<Outcome> outcome) -> Task<void> {
          try {
            co_await std::move(work);
          } catch (...) {
            outcome->error = std::current_exception();
          }
          outcome->done = true;
        }(std::move(work), outcome))
      .release();
  int turns = 0;
  while (!outcome->done) {
    ++turns;
    co_await yield_to_others();
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return turns;
}

}  // namespace quillon::test
