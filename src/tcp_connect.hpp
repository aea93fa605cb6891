// Opening a TCP connection to a configured host: the system resolver (getaddrinfo on the
// blocking pool, never Asio's resolver, so a temporary DNS failure reads as what it is), then
// each address in the resolver's order until one accepts. Shared by the mail-server CLI
// session and the notification mail.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "runtime.hpp"

namespace quillon {

// Connects `socket` to host:port. Throws "could not resolve to any addresses", the resolver's
// "failed to lookup address information: {}", or the last address's connect error. Set no
// time limit here: callers race the whole attempt against their own.
Task<void> open_tcp(asio::ip::tcp::socket& socket, std::string host, uint16_t port);

// The text of a socket error: the system's message with its code for system errors
// ("Connection refused (os error 111)"), Asio's message otherwise.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace quillon
