// Which names of a domain may be certified: the names the domain answers to (itself, its
// aliases, the host of its preferred HTTP URL), the operator's allow/deny list, and name
// resolution against the mail server's own addresses. Name comparisons here fold ASCII
// letters only; addresses are equal only by family and bytes.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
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

// Names gathered each once, in the order first given. `seen` views the names of `list`
// (a deque: growing it moves no name), so a repeat is found without walking the list and
// no name is held twice.
struct UniqueNames {
  std::deque<std::string> list;
  std::unordered_set<std::string_view> seen;
};

// Appends `name` lower-cased (ASCII) unless it is empty or already present; true when
// it was appended.
bool push_unique_lower(UniqueNames& names, std::string name);

// The domain (lower-cased), its DomainAliases, then the hosts of the preferred HTTP URL
// keys, each once. A malformed alias list is ignored; an alias list that brings more than
// 1,000 distinct names fails ("DomainAliases: parse array: more than 1000 distinct aliases
// at byte N"), as it is read.
std::vector<std::string> candidate_names(std::string_view domain, const SettingsDict& settings);

// The list holds the exceptions to the mode; entries match the domain exactly up to
// ASCII letter case.
bool policy_allows(std::string_view domain, const PolicyConfig& policy);

// Resolution errors become dropped names; the only failure is that of `candidate_names`.
// A refused domain resolves nothing. Names are resolved one after another.
Task<Eligibility> evaluate_eligibility(std::string domain, const SettingsDict& settings,
                                       const PolicyConfig& policy, const NameResolver& resolver);

// The policy with the auto-discovered addresses appended to `local_ips` (each once).
PolicyConfig eligibility_context(const PolicyConfig& policy, const std::vector<IpAddr>& auto_ips);

// "AllowAllExcept" or "DenyAllExcept".
std::string_view policy_mode_name(PolicyMode mode);

}  // namespace quillon
