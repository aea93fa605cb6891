#include "renewal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "error.hpp"
#include "logging.hpp"

namespace quillon {

namespace {
constexpr const char* kTarget = "quillon::renewal";

// One pass over the due domains; the body comes with issuance.
Task<void> renewal_pass(const AppState&) { co_return; }
}  // namespace

std::string renew_summary(const RenewOutcome& outcome) {
  std::string text = fmt::format("fp={} sans={}", outcome.fingerprint, fmt::join(outcome.sans, ","));
  if (!outcome.dropped.empty()) {
    text += " dropped=";
    for (std::size_t i = 0; i < outcome.dropped.size(); ++i) {
      if (i > 0) text += ',';
      text += outcome.dropped[i].name;
    }
  }
  return text;
}

Task<RenewOutcome> renew_domain(AppState, std::string domain) {
  throw Error(fmt::format("renew {}: renewal is not built yet", domain));
  co_return RenewOutcome{};
}

Task<void> run_scheduler(AppState state) {
  const auto& renewal = state.config->renewal;
  if (!renewal.enabled) {
    LOG_INFO(kTarget, "renewal scheduler disabled in config");
    co_return;
  }
  if (renewal.interval_seconds == 0) {
    // A zero interval would spin: refuse it and leave the other tasks running.
    LOG_ERROR(kTarget, "renewal scheduler not started: renewal.interval_seconds must be at least 1",
              logging::plain("interval_secs", renewal.interval_seconds));
    co_return;
  }
  LOG_INFO(kTarget, "renewal scheduler started", logging::plain("interval_secs", renewal.interval_seconds),
           logging::plain("threshold_days", renewal.threshold_days));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks are spaced from the first pass's start; a pass longer than the interval
  // delays the next tick rather than bunching them.
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  while (true) {
    try {
      co_await renewal_pass(state);
    } catch (...) {
      LOG_ERROR(kTarget, "renewal pass aborted", logging::plain("error", current_error().render()));
    }
    // An interval longer than the clock can count (counted in whole seconds, so the
    // comparison itself cannot overflow) means no further tick; an overflowing sum would
    // wrap into the past and run passes back to back.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - next);
    if (renewal.interval_seconds >= static_cast<uint64_t>(headroom.count()))
      next = Clock::time_point::max();
    else
      next += std::chrono::seconds(static_cast<int64_t>(renewal.interval_seconds));
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillon
