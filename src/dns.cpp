#include "dns.hpp"

#include <cstring>
#include <exception>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#endif

#include <fmt/format.h>

#include "utf8.hpp"

namespace quillon {

namespace dns_detail {

namespace {

// The phrases by which resolvers on the various platforms say a name does not exist.
constexpr std::string_view kMissingPhrases[] = {
    "no such host", "name or service not known", "nodename nor servname", "host not found", "unknown host",
};

std::optional<IpAddr> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddr ip;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    ip.family = IpAddr::Family::V4;
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    ip.family = IpAddr::Family::V6;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

#ifdef _WIN32
std::string windows_error_text(int code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ' ||
                     buffer[n - 1] == L'.'))
      --n;
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<std::size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), size, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "unknown resolver error";
  return fmt::format("{} (os error {})", text, code);
}
#endif

}  // namespace

LookupOutcome system_lookup(const std::string& host) {
  LookupOutcome out;
  // A NUL would cut the name short for the C resolver and look up another name.
  if (host.find('\0') != std::string::npos) {
    out.failed = true;
    out.message = "data provided contains a nul byte";
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &result);
  if (rc != 0) {
    out.failed = true;
#ifdef _WIN32
    out.not_found_kind = rc == WSAHOST_NOT_FOUND;
    out.message = windows_error_text(rc);
#else
    out.not_found_kind = rc == EAI_NONAME;
    if (rc == EAI_SYSTEM) {
      out.message = os_error_text(errno);
    } else {
      out.message = ::gai_strerror(rc);
    }
#endif
    return out;
  }
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (auto ip = from_sockaddr(ai->ai_addr)) out.addresses.push_back(*ip);
  }
  ::freeaddrinfo(result);
  return out;
}

bool message_means_missing(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view phrase : kMissingPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The lookup as a task that never throws: a failure of its own (no pool thread, a lookup
// that throws) becomes an outcome and is reported like a resolver error, as "resolve {}".
Task<LookupOutcome> guarded_lookup(std::string host, Lookup lookup) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [host = std::move(host), lookup = std::move(lookup)]() -> LookupOutcome {
    try {
      return lookup(host);
    } catch (...) {
      LookupOutcome out;
      out.failed = true;
      out.message = current_error().render();
      return out;
    }
  };
  LookupOutcome outcome;
  try {
    outcome = co_await run_blocking(std::move(job));
  } catch (...) {
    outcome.failed = true;
    outcome.message = current_error().render();
  }
  co_return outcome;
}

}  // namespace

Task<std::vector<IpAddr>> resolve_with(std::string host, Lookup lookup,
                                       std::chrono::steady_clock::duration deadline) {
  // A literal IPv4 socket address needs no lookup.
  if (auto literal = parse_socket_addr(host + ":0")) co_return std::vector<IpAddr>{literal->ip};
  Task<LookupOutcome> lookup_task = guarded_lookup(host, std::move(lookup));
  auto outcome = co_await with_timeout(deadline, std::move(lookup_task));
  // The name may be a peer's text of any length (a listed alias, say): its texts hold it cut.
  if (!outcome) throw Error(fmt::format("dns resolve {} timed out", cut_body_text(host)));
  if (!outcome->failed) co_return std::move(outcome->addresses);
  if (outcome->not_found_kind || message_means_missing(outcome->message)) co_return std::vector<IpAddr>{};
  throw Error(fmt::format("resolve {}", cut_body_text(host)), outcome->message);
}

}  // namespace dns_detail

Task<std::vector<IpAddr>> resolve_host(std::string host) {
  return dns_detail::resolve_with(std::move(host), dns_detail::system_lookup, kResolveDeadline);
}

NameResolver system_resolver() {
  return [](std::string_view host) { return resolve_host(std::string(host)); };
}

}  // namespace quillon
