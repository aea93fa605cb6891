#include "renewal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "certinfo.hpp"
#include "db.hpp"
#include "error.hpp"
#include "logging.hpp"

namespace quillon {

Task<RenewOutcome> renew_domain(AppState, std::string domain) {
  throw Error(fmt::format("renew {}: renewal is not built yet", domain));
  co_return RenewOutcome{};
}

// ---- The scheduler

namespace {

constexpr const char* kSchedulerTarget = "quillon::renewal";

SchedulerEnvironment complete(SchedulerEnvironment env) {
  if (!env.renew) env.renew = [](AppState state, std::string domain) { return renew_domain(std::move(state), std::move(domain)); };
  if (!env.notify) env.notify = [](const SmtpConfig& smtp, NotifyEvent event) { return send_notification(smtp, std::move(event)); };
  if (!env.clock) env.clock = real_clock();
  return env;
}

UtcSeconds wall_seconds(Clock& clock) { return std::chrono::floor<std::chrono::seconds>(clock.wall_now()); }

// True while a row's last failure is too recent for another attempt.
bool in_backoff(const DomainRecord& row, UtcSeconds now) {
  if (row.attempt_count < 1 || !row.last_attempt) return false;
  const auto index = static_cast<std::size_t>(std::min<int64_t>(row.attempt_count - 1, kBackoffSeconds.size() - 1));
  const int64_t elapsed = (now - *row.last_attempt).count();
  // A last attempt in the future (the clock was set back) holds nothing up.
  return elapsed >= 0 && elapsed < kBackoffSeconds[index];
}

// The DNS names of the stored certificate; none when there is none or it does not parse.
std::vector<std::string> previous_names(const DomainRecord& row) {
  if (!row.cert_pem) return {};
  try {
    return parse_cert_pem(*row.cert_pem).sans;
  } catch (...) {
    return {};
  }
}

std::vector<std::string> lost_names(const std::vector<std::string>& previous, const std::vector<std::string>& issued) {
  std::vector<std::string> lost;
  for (const auto& name : previous) {
    if (std::find(issued.begin(), issued.end(), name) == issued.end() &&
        std::find(lost.begin(), lost.end(), name) == lost.end())
      lost.push_back(name);
  }
  return lost;
}

// The mail's outcome is nobody's business here: a failed notification is dropped.
Task<void> notify_quietly(const SchedulerEnvironment& env, std::shared_ptr<const SmtpConfig> smtp, NotifyEvent event) {
  try {
    co_await env.notify(*smtp, std::move(event));
  } catch (...) {
  }
}

}  // namespace

Task<void> renewal_pass(AppState state, SchedulerEnvironment env) {
  env = complete(std::move(env));
  std::vector<DomainRecord> due;
  {
    auto db = co_await state.db->lock();
    due = renewal_candidates(db.conn(), state.config->renewal.threshold_days, wall_seconds(*env.clock));
  }
  LOG_INFO(kSchedulerTarget, "renewal pass: candidates", logging::plain("count", due.size()));

  // Every decision below uses the snapshot: other tasks may change the rows meanwhile.
  for (const auto& row : due) {
    if (row.attempt_count >= kAttemptLimit) continue;
    if (in_backoff(row, wall_seconds(*env.clock))) {
      LOG_DEBUG(kSchedulerTarget, "in backoff window — skipping", logging::plain("domain", row.domain));
      continue;
    }
    const std::vector<std::string> previous = previous_names(row);

    std::optional<RenewOutcome> outcome;
    std::string error;
    try {
      outcome = co_await env.renew(state, row.domain);
    } catch (...) {
      error = current_error().render();
    }

    if (outcome) {
      if (previous.empty()) continue;
      auto lost = lost_names(previous, outcome->sans);
      if (lost.empty()) continue;
      NotifyEvent event = SansShrunk{row.domain, std::move(lost), outcome->sans};
      co_await notify_quietly(env, state.smtp, std::move(event));
      continue;
    }

    const int64_t new_count = row.attempt_count + 1;
    {
      auto db = co_await state.db->lock();
      const UtcSeconds now = wall_seconds(*env.clock);
      // A row deleted meanwhile changes nothing; the attempt is still reported below.
      ignore_failure([&] { record_attempt_failure(db.conn(), row.domain, error, now); });
      if (new_count >= kAttemptLimit) {
        ignore_failure([&] { set_status(db.conn(), row.domain, DomainStatus::Failed); });
        ignore_failure([&] {
          log_event(db.conn(), row.domain, "renew-exhausted", fmt::format("status=failed after {} attempts", new_count));
        });
      }
    }
    NotifyEvent event = IssuanceFailed{row.domain, error};
    co_await notify_quietly(env, state.smtp, std::move(event));
  }
}

Task<void> run_scheduler(AppState state) { co_await run_scheduler(std::move(state), SchedulerEnvironment{}); }

Task<void> run_scheduler(AppState state, SchedulerEnvironment env) {
  env = complete(std::move(env));
  const auto& renewal = state.config->renewal;
  if (!renewal.enabled) {
    LOG_INFO(kSchedulerTarget, "renewal scheduler disabled in config");
    co_return;
  }
  if (renewal.interval_seconds == 0) {
    // A zero interval would spin: refuse it and leave the other tasks running.
    LOG_ERROR(kSchedulerTarget, "renewal scheduler not started: renewal.interval_seconds must be at least 1",
              logging::plain("interval_secs", renewal.interval_seconds));
    co_return;
  }
  LOG_INFO(kSchedulerTarget, "renewal scheduler started", logging::plain("interval_secs", renewal.interval_seconds),
           logging::plain("threshold_days", renewal.threshold_days));
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Ticks lie on the first pass's start plus whole periods. A pass longer than the period
  // leaves ticks in the past: they fire at once, one after another, until the schedule is
  // caught up.
  SteadyTime next = env.clock->now();
  while (true) {
    co_await env.clock->sleep_until(next);
    try {
      co_await renewal_pass(state, env);
    } catch (...) {
      LOG_ERROR(kSchedulerTarget, "renewal pass aborted", logging::plain("error", current_error().render()));
    }
    // An interval longer than the clock can count (counted in whole seconds, so the
    // comparison itself cannot overflow) means no further tick; an overflowing sum would
    // wrap into the past and run passes back to back.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - next);
    if (renewal.interval_seconds >= static_cast<uint64_t>(headroom.count()))
      next = SteadyTime::max();
    else
      next += std::chrono::seconds(static_cast<int64_t>(renewal.interval_seconds));
  }
}

}  // namespace quillon
