// Which names of a domain may be certified: the names the domain answers to (itself, its
// aliases, the host of its preferred HTTP URL), the operator's allow/deny list, and name
// resolution against the mail server's own addresses. Name comparisons here fold ASCII
// letters only; addresses are equal only by family and bytes.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cgp_parser.hpp"
#include "config.hpp"
#include "dns.hpp"
#include "ipaddr.hpp"
#include "runtime.hpp"

namespace quillon {

enum class IneligibleReason { Policy, NoDns, NotLocal, DnsError };

// "policy", "no-dns", "not-local", "dns-error".
std::string_view to_text(IneligibleReason reason);

struct DroppedName {
  std::string name;
  IneligibleReason reason = IneligibleReason::Policy;
  // NotLocal: the addresses the name resolved to; DnsError: the outermost message of the
  // resolution error; nothing otherwise.
  std::variant<std::monostate, std::vector<IpAddr>, std::string> detail;

  bool operator==(const DroppedName&) const = default;
};

struct Eligibility {
  std::vector<std::string> eligible_names;  // candidate order
  std::vector<DroppedName> dropped;         // candidate order
  bool operator==(const Eligibility&) const = default;
};

// Appends `name` lower-cased (ASCII) unless it is empty or already present.
void push_unique_lower(std::vector<std::string>& names, std::string name);

// The domain (lower-cased), its DomainAliases, then the hosts of the preferred HTTP URL
// keys, each once. Never fails: a malformed alias list is ignored.
std::vector<std::string> candidate_names(std::string_view domain, const SettingsDict& settings);

// The list holds the exceptions to the mode; entries match the domain exactly up to
// ASCII letter case.
bool policy_allows(std::string_view domain, const PolicyConfig& policy);

// Never fails: resolution errors become dropped names. A refused domain resolves nothing.
// Names are resolved one after another.
Task<Eligibility> evaluate_eligibility(std::string domain, const SettingsDict& settings,
                                       const PolicyConfig& policy, const NameResolver& resolver);

// The policy with the auto-discovered addresses appended to `local_ips` (each once).
PolicyConfig eligibility_context(const PolicyConfig& policy, const std::vector<IpAddr>& auto_ips);

// "AllowAllExcept" or "DenyAllExcept".
std::string_view policy_mode_name(PolicyMode mode);

}  // namespace quillon
