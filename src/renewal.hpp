// Renewal: one domain renewed end to end (`renew_domain`: settings over the CLI,
// eligible names, issuance with one fallback, installation with read-back, row update and
// "renew-ok"), the split of a CA's chain into leaf and rest, and the scheduler task that
// renews due domains on an interval.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme.hpp"
#include "app_state.hpp"
#include "dns.hpp"
#include "dns_cloudflare.hpp"
#include "notify.hpp"
#include "runtime.hpp"

namespace quillon {

// A successful renewal: the fingerprint the mail server holds now, the names issued
// (after a fallback: the survivors), and the names that failed validation.
struct RenewOutcome {
  std::string fingerprint;
  std::vector<std::string> sans;
  std::vector<acme::FailedName> dropped;
};

// "fp={} sans={}", plus " dropped={}" when names failed validation (names joined by ","):
// the part of a renewal's report that the helper and the dashboard share; each puts its
// own words before it.
std::string renew_summary(const RenewOutcome& outcome);

// The peers of a renewal that tests and benchmarks replace; the defaults are the program's.
struct RenewOptions {
  NameResolver resolver = system_resolver();
  acme::Issuer issuer = acme::issue_certificate;
  // How a DNS-01 provider reaches the API and how long it waits.
  CloudflareOptions cloudflare;
};

// Renews one domain end to end (CLI settings, eligibility, issuance, installation,
// row update and "renew-ok"). Throws quillon::Error on failure; sends no mail. Renewals
// of one domain (letter case folded) run one after another, in the order they asked.
Task<RenewOutcome> renew_domain(AppState state, std::string domain, RenewOptions options);
// With the production resolver, issuer and Cloudflare options. Not a default argument: g++ 12
// destroys a default argument's temporary twice when the call stands in a co_await.
Task<RenewOutcome> renew_domain(AppState state, std::string domain);

// A CA's chain text as the leaf's PEM and the rest (none without a second certificate).
// Every block ends at an "-----END" line; its lines end with LF, whatever they ended with.
struct SplitChain {
  std::string leaf;
  std::optional<std::string> chain;
  bool operator==(const SplitChain&) const = default;
};
SplitChain split_pem_chain(std::string_view pem);

// ---- The scheduler: passes over the due domains on a fixed period.

// What the scheduler works through; empty members mean the real ones (renew_domain,
// send_notification, the system clock). One clock decides the cutoff, the back-off and the ticks.
struct SchedulerEnvironment {
  std::function<Task<RenewOutcome>(AppState, std::string)> renew;
  NotifySender notify;
  std::shared_ptr<Clock> clock;
};

// Attempts after which a domain is no longer renewed by the scheduler (it is "failed").
inline constexpr int64_t kAttemptLimit = 5;
// The wait after the Nth consecutive failure, in seconds (the last entry from the 4th on).
inline constexpr std::array<int64_t, 4> kBackoffSeconds = {3600, 21600, 86400, 86400};

// One pass: renews every due domain outside its back-off window, records failures and
// mails them, mails a renewal that lost names. Throws when the due query fails.
Task<void> renewal_pass(AppState state, SchedulerEnvironment env = {});

// The scheduler task's body: a pass at once, then one on every tick of
// renewal.interval_seconds, ticks missed by a long pass following back to back. Never
// returns unless renewal is disabled or the interval is 0.
Task<void> run_scheduler(AppState state);
Task<void> run_scheduler(AppState state, SchedulerEnvironment env);

}  // namespace quillon
