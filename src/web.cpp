#include "web.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logging.hpp"

namespace quillon {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (addr.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(addr.ip.bytes.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), addr.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(addr.ip.bytes.begin(), 16, b.begin());
  return {asio::ip::address_v6(b), addr.port};
}

Task<void> serve_connection(AppState state, tcp::socket socket) {
  beast::flat_buffer buffer;
  try {
    while (true) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
      if (!res.keep_alive()) break;
    }
  } catch (...) {
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

tcp::acceptor bind_listener(asio::any_io_executor ex, const SocketAddr& addr) {
  auto endpoint = to_endpoint(addr);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // Lets a restart bind while old connections linger in TIME_WAIT (on Windows the same
  // option would let another process take the port).
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) throw Error(fmt::format("bind {}", addr.to_string()), os_error_text(ec));
  return acceptor;
}

}  // namespace

Task<void> serve_dashboard(AppState state, SocketAddr addr) {
  try {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, addr);
    LOG_INFO("quillon::web", "web ui listening", logging::plain("addr", addr.to_string()));
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) throw Error("serve dashboard", os_error_text(ec));
      asio::co_spawn(ex, serve_connection(state, std::move(socket)), asio::detached);
    }
  } catch (...) {
    LOG_ERROR("quillon", "web dashboard exited", logging::plain("error", current_error().render()));
  }
}

}  // namespace quillon
