// Host-name resolution for eligibility and for the mail server's own addresses.
//
// `resolve_host` draws one line: a name that does not exist is an ordinary answer (an
// empty list), a lookup that failed is an error. It uses the system resolver
// (getaddrinfo) on the blocking pool, never Asio's resolver: Asio words a temporary
// failure as "Host not found (non-authoritative), try again later", which would read as
// a missing name and turn a passing DNS outage into "no-dns".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipaddr.hpp"
#include "runtime.hpp"

namespace quillon {

inline constexpr std::chrono::seconds kResolveDeadline{5};

// The addresses of `host` in the resolver's order (duplicates kept); empty when the name
// does not exist. Throws "resolve {host}" around the resolver's error, or
// "dns resolve {host} timed out" after 5 seconds.
Task<std::vector<IpAddr>> resolve_host(std::string host);

// Stands for `resolve_host` where a caller wants to choose the resolver (tests, benchmarks).
// An implementation must not keep the borrowed name past the call: it copies it first.
using NameResolver = std::function<Task<std::vector<IpAddr>>(std::string_view host)>;

// The resolver the control interfaces hand to discovery: one `resolve_host` per name.
NameResolver system_resolver();

namespace dns_detail {

// What one blocking lookup gave: addresses, or a failure with the platform's code.
struct LookupOutcome {
  std::vector<IpAddr> addresses;
  bool failed = false;
  bool not_found_kind = false;  // EAI_NONAME / WSAHOST_NOT_FOUND
  std::string message;          // the platform's text for the failure
};
using Lookup = std::function<LookupOutcome(const std::string& host)>;

// getaddrinfo(host, "0") with AF_UNSPEC and SOCK_STREAM.
LookupOutcome system_lookup(const std::string& host);

// True when a failure message says the name does not exist (one of the five phrases,
// ASCII letters compared without case).
bool message_means_missing(std::string_view message);

// `resolve_host` over any lookup and deadline.
Task<std::vector<IpAddr>> resolve_with(std::string host, Lookup lookup,
                                       std::chrono::steady_clock::duration deadline);

}  // namespace dns_detail

}  // namespace quillon
