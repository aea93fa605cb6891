#include "policy.hpp"

#include <algorithm>
#include <utility>

namespace quillon {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void lower_in_place(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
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
  return "policy";
}

void push_unique_lower(std::vector<std::string>& names, std::string name) {
  lower_in_place(name);
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(std::move(name));
}

std::vector<std::string> candidate_names(std::string_view domain, const SettingsDict& settings) {
  std::vector<std::string> names;
  names.emplace_back(domain);
  lower_in_place(names.back());

  if (auto it = settings.find("DomainAliases"); it != settings.end()) {
    std::vector<std::string> aliases;
    try {
      aliases = parse_array(it->second);
    } catch (const Error&) {
      aliases.clear();  // an alias list the grammar refuses adds nothing
    }
    for (const auto& alias : aliases) push_unique_lower(names, unquote(alias));
  }

  for (std::string_view key : kUrlKeys) {
    auto it = settings.find(std::string(key));
    if (it == settings.end()) continue;
    std::string url = unquote(it->second);
    push_unique_lower(names, std::string(url_host(url)));
  }
  return names;
}

bool policy_allows(std::string_view domain, const PolicyConfig& policy) {
  bool listed = std::any_of(policy.list.begin(), policy.list.end(),
                            [&](const std::string& entry) { return equal_ascii_nocase(entry, domain); });
  return policy.mode == PolicyMode::DenyAllExcept ? listed : !listed;
}

Task<Eligibility> evaluate_eligibility(std::string domain, const SettingsDict& settings,
                                       const PolicyConfig& policy, const NameResolver& resolver) {
  std::vector<std::string> names = candidate_names(domain, settings);
  Eligibility result;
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
  for (const auto& ip : auto_ips) {
    if (std::find(context.local_ips.begin(), context.local_ips.end(), ip) == context.local_ips.end())
      context.local_ips.push_back(ip);
  }
  return context;
}

std::string_view policy_mode_name(PolicyMode mode) {
  return mode == PolicyMode::AllowAllExcept ? "AllowAllExcept" : "DenyAllExcept";
}

}  // namespace quillon
