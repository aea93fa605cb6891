// Brings the store in line with the mail server. `record_from_settings` turns one
// domain's effective settings into its row and the state of its installed certificate;
// `discover_domain` refreshes one domain on request; `discover_all` walks every domain the
// server lists: it learns the server's own addresses, judges each domain's names,
// optionally switches the certificate off where no name may be certified, writes one
// "discover" log row per domain, prunes rows of vanished domains and writes a summary row.
//
// Callers open the CLI session and hold the store lock (`Store::Locked`) for the whole
// call, CLI and resolution waits included; the session stays open afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "config.hpp"
#include "db.hpp"
#include "dns.hpp"
#include "ipaddr.hpp"
#include "policy.hpp"
#include "runtime.hpp"

namespace quillon {

// The certificate a domain has on the mail server, judged by its DNS names.
enum class CertState { Active, Mismatched, NoCert };

// "Active", "Mismatched", "NoCert".
std::string_view cert_state_name(CertState state);

// True when `name` (a certificate DNS name) covers `domain`: equal up to ASCII letter
// case, or a "*." wildcard standing for exactly the domain's first label.
bool name_covers(std::string_view name, std::string_view domain);

// PEM armour around `body`, cut into lines of at most 64 bytes; a cut never splits a
// UTF-8 character. The body is copied as it is, not decoded or cleaned.
std::string pem_wrap(std::string_view label, std::string_view body);

// The row to store for `domain` and its certificate state, from its settings and its
// stored row (none: a new row). Pure except for the clock read of a new row.
// Throws "base64 decode SecureCertificate for {}" or "parse cert for {}".
std::pair<DomainRecord, CertState> record_from_settings(const std::string& domain,
                                                        const SettingsDict& settings,
                                                        const std::optional<DomainRecord>& stored);

// Reads the domain's settings, stores its refreshed row and a "discover" log row. No
// eligibility, no server change, no prune.
Task<CertState> discover_domain(CliSession& session, const Store::Locked& store, std::string domain);

struct DomainOutcome {
  std::string domain;  // as listed
  std::vector<std::string> eligible_names;
  std::vector<DroppedName> dropped;
  bool eligible = false;
  bool operator==(const DomainOutcome&) const = default;
};

struct DiscoverySummary {
  std::vector<std::pair<std::string, std::string>> errors;  // (domain as listed, chain text)
  std::vector<IpAddr> auto_local_ips;                       // as the resolver gave them
  uint64_t total = 0;
  uint64_t active = 0;
  uint64_t mismatched = 0;
  uint64_t no_cert = 0;
  std::vector<DomainOutcome> outcomes;
};

// The whole pass. Fails only when the listing, the prune's read of all rows or the
// summary row fails; everything written before a failure stays.
Task<DiscoverySummary> discover_all(CliSession& session, const Store::Locked& store,
                                    const PolicyConfig& policy, const NameResolver& resolver);

// The one-line report of a full discovery that the helper and the dashboard give:
// "total={} active={} mismatched={} no_cert={} ineligible={} sans_dropped={} errors={}".
std::string discovery_summary_text(const DiscoverySummary& summary);

// Takes a domain's certificate out of service: the store marks it "disabled" (log row
// "disable"), then the mail server's CertificateType is set to Disabled and read back (log
// row "disable-cgp" or "disable-cgp-error", QUIT after the push either way). The store
// lock is never held across a CLI exchange. The outcome says how far it got, with the
// chain of the step that failed; each front end words it. Callers refuse unsafe names
// (`is_safe_cli_name`) before calling.
struct DisableOutcome {
  enum class Kind {
    StoreRefused,  // the status could not be set (no such row): nothing else happened
    PushSkipped,   // the CLI session could not be opened
    PushFailed,    // the push or its read-back failed
    Done,          // pushed and verified
  };
  Kind kind = Kind::Done;
  std::string error;  // the rendered chain; empty when Done
};
Task<DisableOutcome> disable_domain(AppState state, std::string domain);

// The names LISTDOMAINS gives, unquoted and trimmed, blanks skipped, in server order.
Task<std::vector<std::string>> list_server_domains(CliSession& session);

// The addresses of the server's own host name (the DomainName server setting). Never
// fails: a failure is logged and gives an empty list.
Task<std::vector<IpAddr>> auto_discover_local_ips(CliSession& session, const NameResolver& resolver);

// One listed domain of `discover_all`: settings, row, eligibility against `context`,
// auto-disable, "discover" row. Throws when the domain fails.
Task<std::pair<CertState, DomainOutcome>> discover_listed_domain(CliSession& session, db::Connection& conn,
                                                                 const PolicyConfig& context,
                                                                 const NameResolver& resolver,
                                                                 std::string domain);

}  // namespace quillon
