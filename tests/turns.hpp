// How many turns the calling task gets while another task runs on the same one-thread
// runtime: the measure of whether a long answer lets other work run while it is built.
#pragma once

#include <memory>

#include "runtime.hpp"

namespace quillon::test {

// Spawns `work` and yields until it has finished; each yield that found it unfinished is a
// turn. A task that never lets others run gives one turn.
inline Task<int> turns_while(Task<void> work) {
  auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  auto done = std::make_shared<bool>(false);
  spawn(ctx,
        [](Task<void> work, std::shared_ptr<bool> done) -> Task<void> {
          co_await std::move(work);
          *done = true;
        }(std::move(work), done))
      .release();
  int turns = 0;
  while (!*done) {
    ++turns;
    co_await yield_to_others();
  }
  co_return turns;
}

}  // namespace quillon::test
