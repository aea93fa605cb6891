#include "tcp_connect.hpp"

#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include "error.hpp"

namespace quillon {

using asio::ip::tcp;

namespace {

std::vector<tcp::endpoint> resolve(const std::string& host, uint16_t port) {
  // The resolver would stop at the NUL and look up another name than the one configured.
  if (host.find('\0') != std::string::npos) throw Error("host name holds a NUL byte");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
#ifndef _WIN32
    if (rc == EAI_SYSTEM) throw Error("failed to lookup address information: " + os_error_text(errno));
#endif
    throw Error(std::string("failed to lookup address information: ") + gai_strerror(rc));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

Task<void> open_tcp(tcp::socket& socket, std::string host, uint16_t port) {
  // A named job, not a temporary inside the co_await: g++ 12 copies such a capturing
  // temporary bytewise and then frees its strings twice.
  auto lookup = [host, port] { return resolve(host, port); };
  auto endpoints = co_await run_blocking(std::move(lookup));
  if (endpoints.empty()) throw Error("could not resolve to any addresses");
  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    boost::system::error_code ignored;
    if (socket.is_open()) socket.close(ignored);
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return;
    last = ec;
  }
  throw Error(io_error_text(last));
}

}  // namespace quillon
