/*
 * Turns a domain's settings into the list of names to certify, applies the operator's allow/deny
 * list to the domain itself, and then resolves each remaining name in turn. A name is kept when
 * any of its addresses is one of the policy's local addresses; otherwise it is dropped with a
 * reason. Every candidate list starts with the lower-cased domain, so it is never empty.
 */
#include "policy.hpp"

#include <algorithm>
#include <utility>

#include "utf8.hpp"

namespace quillon {

namespace {

// Only A to Z change, so the bytes of a UTF-8 sequence (all 0x80 or above) pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void lower_in_place(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

// The host part of a preferred URL: between the first "://" and the next one (or the
// end), cut at the first "/", then at the first ":".
std::string_view url_host(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find("://"));
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(0, rest.find(':'));
}

constexpr std::string_view kUrlKeys[] = {"Preferred URL for HTTP", "PreferredURLforHTTP", "PreferredHTTPURL"};

// Every candidate is resolved one after another, under the store lock during discovery:
// the aliases a domain may bring are bounded by what is kept, so repeats cost nothing.
constexpr ParseLimit kAliasesLimit{1'000, "distinct aliases"};

}  // namespace

std::string_view to_text(IneligibleReason reason) {
  switch (reason) {
    case IneligibleReason::Policy:
      return "policy";
    case IneligibleReason::NoDns:
      return "no-dns";
    case IneligibleReason::NotLocal:
      return "not-local";
    case IneligibleReason::DnsError:
      return "dns-error";
  }
  // Reached only by a value outside the four enumerators.
  return "policy";
}

bool push_unique_lower(UniqueNames& names, std::string name) {
  lower_in_place(name);
  // Lower-casing comes first, so "A.Example" and "a.example" count as one name.
  if (name.empty() || names.seen.contains(name)) return false;
  names.list.push_back(std::move(name));
  // The view is taken from the element now in the deque, never from `name`, which has just been
  // moved from.
  names.seen.insert(names.list.back());
  return true;
}

std::vector<std::string> candidate_names(std::string_view domain, const SettingsDict& settings) {
  UniqueNames names;
  names.list.emplace_back(domain);
  lower_in_place(names.list.back());
  // The domain goes in without the empty check of push_unique_lower, so it is always the first
  // entry.
  names.seen.insert(names.list.back());

  if (auto it = settings.find("DomainAliases"); it != settings.end()) {
    // Remembers where the aliases begin, so a refused list can be undone back to this size.
    const std::size_t before = names.list.size();
    std::size_t added = 0;
    try {
      parse_array_each(it->second, kAliasesLimit, [&](std::string_view alias) {
        if (!push_unique_lower(names, unquote(alias))) return false;
        ++added;
        return true;
      });
    } catch (const Error& e) {
      // Only when more than the limit's count were really appended is the error the limit's own,
      // and it propagates; any other grammar error is swallowed below.
      if (added > kAliasesLimit.most) throw Error("DomainAliases", e);
      // An alias list the grammar refuses adds nothing, not even the aliases before the fault.
      while (names.list.size() > before) {
        // The view must leave `seen` before its string is popped, or it would point at freed text.
        names.seen.erase(names.list.back());
        names.list.pop_back();
      }
    }
  }

  // Each of the three keys is read if present; a host already gathered or an empty one adds
  // nothing.
  for (std::string_view key : kUrlKeys) {
    auto it = settings.find(std::string(key));
    if (it == settings.end()) continue;
    std::string url = unquote(it->second);
    push_unique_lower(names, std::string(url_host(url)));
  }
  return {std::make_move_iterator(names.list.begin()), std::make_move_iterator(names.list.end())};
}

bool policy_allows(std::string_view domain, const PolicyConfig& policy) {
  bool listed = std::any_of(policy.list.begin(), policy.list.end(),
                            [&](const std::string& entry) { return ascii_iequals(entry, domain); });
  // DenyAllExcept allows only listed domains; AllowAllExcept allows all but the listed ones.
  return policy.mode == PolicyMode::DenyAllExcept ? listed : !listed;
}

Task<Eligibility> evaluate_eligibility(std::string domain, const SettingsDict& settings,
                                       const PolicyConfig& policy, const NameResolver& resolver) {
  std::vector<std::string> names = candidate_names(domain, settings);
  Eligibility result;
  // A refused domain drops every candidate as Policy without resolving any of them.
  if (!policy_allows(domain, policy)) {
    result.dropped.reserve(names.size());
    for (auto& name : names)
      result.dropped.push_back(DroppedName{std::move(name), IneligibleReason::Policy, {}});
    co_return result;
  }
  for (auto& name : names) {
    std::vector<IpAddr> addresses;
    std::optional<std::string> failure;
    try {
      addresses = co_await resolver(name);
    } catch (...) {
      // Any exception from the resolver becomes a DnsError detail holding its message.
      failure = current_error().message();
    }
    if (failure) {
      result.dropped.push_back(DroppedName{std::move(name), IneligibleReason::DnsError, std::move(*failure)});
    } else if (addresses.empty()) {
      result.dropped.push_back(DroppedName{std::move(name), IneligibleReason::NoDns, {}});
    } else if (std::any_of(addresses.begin(), addresses.end(), [&](const IpAddr& ip) {
                 return std::find(policy.local_ips.begin(), policy.local_ips.end(), ip) !=
                        policy.local_ips.end();
               })) {
      result.eligible_names.push_back(std::move(name));
    } else {
      result.dropped.push_back(
          DroppedName{std::move(name), IneligibleReason::NotLocal, std::move(addresses)});
    }
  }
  co_return result;
}

PolicyConfig eligibility_context(const PolicyConfig& policy, const std::vector<IpAddr>& auto_ips) {
  PolicyConfig context;
  context.mode = policy.mode;
  context.list = policy.list;
  context.auto_disable = policy.auto_disable;
  context.local_ips = policy.local_ips;
  // Only auto addresses not already present are appended; repeats already inside the configured
  // list stay as they are.
  for (const auto& ip : auto_ips) {
    if (std::find(context.local_ips.begin(), context.local_ips.end(), ip) == context.local_ips.end())
      context.local_ips.push_back(ip);
  }
  return context;
}

std::string_view policy_mode_name(PolicyMode mode) {
  // Any mode other than AllowAllExcept reads as "DenyAllExcept".
  return mode == PolicyMode::AllowAllExcept ? "AllowAllExcept" : "DenyAllExcept";
}

}  // namespace quillon
