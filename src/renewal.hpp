// Renewal: the scheduler task that renews due domains on an interval.
#pragma once

#include <string>
#include <vector>

#include "acme.hpp"
#include "app_state.hpp"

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

// Renews one domain end to end (CLI settings, eligibility, issuance, installation,
// row update and "renew-ok"). Throws quillon::Error on failure; sends no mail.
Task<RenewOutcome> renew_domain(AppState state, std::string domain);

// The scheduler task's body: a pass at once, then one every renewal.interval_seconds.
Task<void> run_scheduler(AppState state);

}  // namespace quillon
