// Renewal: one domain renewed end to end (`renew_domain`: settings over the CLI,
// eligible names, issuance with one fallback, installation with read-back, row update and
// "renew-ok"), the split of a CA's chain into leaf and rest, and the scheduler task that
// renews due domains on an interval.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme.hpp"
#include "app_state.hpp"
#include "dns.hpp"
#include "dns_cloudflare.hpp"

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
Task<RenewOutcome> renew_domain(AppState state, std::string domain, RenewOptions options = {});

// A CA's chain text as the leaf's PEM and the rest (none without a second certificate).
// Every block ends at an "-----END" line; its lines end with LF, whatever they ended with.
struct SplitChain {
  std::string leaf;
  std::optional<std::string> chain;
  bool operator==(const SplitChain&) const = default;
};
SplitChain split_pem_chain(std::string_view pem);

// The scheduler task's body: a pass at once, then one every renewal.interval_seconds.
Task<void> run_scheduler(AppState state);

}  // namespace quillon
