#include "web.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logging.hpp"
#include "utf8.hpp"
#include "web_api.hpp"

#ifndef _WIN32
#include <cerrno>
#endif

namespace quillon {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A client gets this long for a whole request header (and to start the next one on a kept
// connection) and between two pieces of a body; never while its handler runs.
constexpr auto kReadTimeLimit = 30s;
// And this long to take each piece of an answer. One that stops reading lets go of its
// connection, and with it the answer's memory and its place among the few large answers
// held at once, instead of keeping them from everyone else for as long as it stays.
constexpr auto kWriteTimeLimit = 30s;
constexpr uint32_t kHeaderLimit = 8 * 1024;
constexpr auto kAcceptBackoff = 1s;

constexpr std::string_view kRefuseAddress =
    "refuse dashboard address {}: the dashboard has no authentication; bind it to 127.0.0.1 or [::1] and reach "
    "it through an SSH tunnel or an authenticating reverse proxy";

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

bool is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  return ip == *parse_ip("::1");
}


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a '%' not followed by two hex digits stays as it is, and so does '+'.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path matches the pattern segment by segment; "{name}" takes one non-empty segment.
bool match_pattern(std::string_view pattern, std::string_view path, std::string_view& name) {
  size_t p = 0, q = 0;
  while (true) {
    const size_t pe = pattern.find('/', p);
    const size_t qe = path.find('/', q);
    const std::string_view pseg = pattern.substr(p, pe == std::string_view::npos ? pe : pe - p);
    const std::string_view qseg = path.substr(q, qe == std::string_view::npos ? qe : qe - q);
    if (pseg == "{name}") {
      if (qseg.empty()) return false;
      name = qseg;
    } else if (pseg != qseg) {
      return false;
    }
    if (pe == std::string_view::npos || qe == std::string_view::npos) return pe == qe;
    p = pe + 1;
    q = qe + 1;
  }
}

}  // namespace

web::RouteMatch web::find_route(const std::vector<Route>& routes, std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string allow;
  bool path_known = false;
  for (const auto& route : routes) {
    std::string_view raw_name;
    if (!match_pattern(route.pattern, path, raw_name)) continue;
    path_known = true;
    const bool is_get = route.method == "GET";
    if (method == route.method || (is_get && method == "HEAD")) {
      RouteMatch found{&route, {}, {}};
      if (!raw_name.empty()) {
        found.name = percent_decode(raw_name);
        if (!is_valid_utf8(found.name))
          found.answer = text_response(400, "Invalid URL: Invalid UTF-8 in `name`");
      }
      return found;
    }
    if (!allow.empty()) allow += ',';
    allow += is_get ? "GET,HEAD" : route.method;
  }
  RouteMatch none;
  none.answer = empty_response(path_known ? 405 : 404);
  if (path_known) none.answer->headers.emplace_back("Allow", allow);
  return none;
}

namespace {

// The host name of a Host header, without port: "[::1]:8765" gives "[::1]".
std::string_view host_name(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

struct Server {
  AppState state;
  std::vector<web::Route> routes;
  std::string bound_host;  // the bound address as a Host header names it
};

using Parser = http::request_parser<http::string_body>;

// Only names that point at this machine may reach the dashboard: a page on another site
// that rebinds its own name to 127.0.0.1 sends that name as Host and is refused.
bool host_allowed(const Server& server, const http::request<http::string_body>& req) {
  for (const auto& field : req) {
    if (field.name() != http::field::host) continue;
    const std::string_view name = host_name(field.value());
    if (!ascii_iequals(name, "localhost") && !ascii_iequals(name, "127.0.0.1") && !ascii_iequals(name, "[::1]") &&
        !ascii_iequals(name, server.bound_host))
      return false;
  }
  return true;
}

// Changes are refused from pages of other sites. Browsers say where a request comes from
// in Sec-Fetch-Site, older ones only in Origin; scripts and curl send neither and pass.
bool cross_origin(const http::request<http::string_body>& req) {
  if (req.method() == http::verb::get || req.method() == http::verb::head) return false;
  if (auto site = req.find("Sec-Fetch-Site"); site != req.end())
    return !ascii_iequals(site->value(), "same-origin") && !ascii_iequals(site->value(), "none");
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    if (origin->value() == "null") return true;
    return !ascii_iequals(origin->value(), "http://" + std::string(req[http::field::host]));
  }
  return false;
}

Task<void> send(beast::tcp_stream& stream, unsigned version, bool keep_alive, bool head, web::Response r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  http::response_serializer<http::string_body> serializer(res);
  auto done = [&] { return head ? serializer.is_header_done() : serializer.is_done(); };
  while (!done()) {
    stream.expires_after(kWriteTimeLimit);
    if (head)
      co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    else
      co_await http::async_write_some(stream, serializer, asio::use_awaitable);
  }
  stream.expires_never();
}

// Reads the rest of the body into the parser, with the time limit between pieces. Empty
// when it was read whole; else the reason it was not.
Task<boost::system::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  parser.body_limit(web::kBodyLimit);
  while (!parser.is_done()) {
    stream.expires_after(kReadTimeLimit);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      stream.expires_never();
      co_return ec;
    }
  }
  stream.expires_never();
  co_return boost::system::error_code{};
}

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Serves one request; false when the connection is to be closed.
Task<bool> serve_request(const Server& server, beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  Parser parser;
  parser.header_limit(kHeaderLimit);
  // The body's size is judged after the route and its content type are.
  parser.body_limit(boost::none);
  stream.expires_after(kReadTimeLimit);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await send(stream, 11, false, false, web::empty_response(431));
    } else if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await send(stream, 11, false, false, web::empty_response(400));
    }
    co_return false;
  }

  auto& req = parser.get();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  bool keep_alive = req.keep_alive();
  const auto declared_length = parser.content_length();
  const bool has_body = declared_length ? *declared_length > 0 : parser.chunked();
  const bool expects_continue = version >= 11 && ascii_iequals(req[http::field::expect], "100-continue");

  web::RouteMatch lookup;
  if (!host_allowed(server, req)) {
    lookup.answer = web::text_response(403, std::string(web::kForbiddenHost));
  } else if (cross_origin(req)) {
    lookup.answer = web::text_response(403, std::string(web::kForbiddenCrossOrigin));
  } else {
    lookup = web::find_route(server.routes, req.method_string(), req.target());
    if (!lookup.answer && lookup.route->body == web::BodyUse::Json &&
        !web::is_json_content_type(req[http::field::content_type]))
      lookup.answer = web::text_response(415, std::string(web::kUnsupportedMediaType));
  }

  if (lookup.answer) {
    // Answered without the body: a small one is dropped to keep the connection; one the
    // client waits to send, or one too large, ends it.
    if (has_body) {
      if (expects_continue || (declared_length && *declared_length > web::kBodyLimit) ||
          co_await read_body(stream, buffer, parser))
        keep_alive = false;
    }
    co_await send(stream, version, keep_alive, head, std::move(*lookup.answer));
    co_return keep_alive;
  }

  if (has_body) {
    if (declared_length && *declared_length > web::kBodyLimit) {
      co_await send(stream, version, false, head,
                    web::text_response(413, fmt::format("{}: {}", web::kBufferBody, web::kLengthLimit)));
      co_return false;
    }
    if (expects_continue) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      co_await http::async_write(stream, cont, asio::use_awaitable);
    }
    if (auto body_ec = co_await read_body(stream, buffer, parser)) {
      const bool too_large = body_ec == http::error::body_limit;
      const unsigned status = too_large ? 413 : 400;
      const std::string reason = too_large ? std::string(web::kLengthLimit) : body_ec.message();
      co_await send(stream, version, false, head,
                    web::text_response(status, fmt::format("{}: {}", web::kBufferBody, reason)));
      co_return false;
    }
  }

  web::Request request{std::move(lookup.name), {}};
  if (lookup.route->body == web::BodyUse::Json) request.body = std::move(req.body());
  web::Response response;
  try {
    response = co_await lookup.route->handler(server.state, std::move(request));
  } catch (...) {
    // Handlers answer their own failures; this is the last resort for one that threw.
    response = web::text_response(500, current_error().render());
  }
  co_await send(stream, version, keep_alive, head, std::move(response));
  co_return keep_alive;
}

// Lets the client read the last answer before the connection goes: closing with unread
// input would reset it and could throw the answer away.
Task<void> close_gently(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink;
  size_t drained = 0;
  stream.expires_after(1s);
  while (!ec && drained < 4 * web::kBodyLimit) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
    drained += n;
  }
  stream.expires_never();
  stream.socket().close(ec);
}

Task<void> serve_connection(std::shared_ptr<const Server> server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    while (co_await serve_request(*server, stream, buffer)) {
    }
    co_await close_gently(stream);
  } catch (...) {
    // The client went away mid-answer: nothing to tell anyone.
  }
}

tcp::acceptor bind_listener(asio::any_io_executor ex, const SocketAddr& addr) {
  auto endpoint = to_endpoint(addr);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
  // Without it another process could bind the same port beside the dashboard and take its
  // connections.
  using exclusive_address = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor.set_option(exclusive_address(true), ec);
#else
  // Lets a restart bind while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) throw Error(fmt::format("bind {}", addr.to_string()), os_error_text(ec));
  return acceptor;
}

// Errors of accept that concern one connection, not the listener.
bool connection_failure(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::connection_aborted || ec == e::connection_reset || ec == e::network_down ||
      ec == e::network_unreachable || ec == e::host_unreachable || ec == e::timed_out || ec == e::interrupted ||
      ec == e::try_again || ec == e::would_block || ec == e::no_protocol_option ||
      ec == e::operation_not_supported || ec == e::no_permission)
    return true;
#ifndef _WIN32
  if (ec.category() == boost::system::system_category() && (ec.value() == EPROTO || ec.value() == EHOSTDOWN))
    return true;
#endif
  return false;
}

// Out of descriptors or memory: others may free some soon.
bool resource_shortage(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory) return true;
#ifndef _WIN32
  if (ec.category() == boost::system::system_category() && ec.value() == ENFILE) return true;
#endif
  return false;
}

}  // namespace

Task<void> serve_dashboard(AppState state, SocketAddr addr) {
  try {
    if (!is_loopback(addr.ip)) throw Error(fmt::format(fmt::runtime(kRefuseAddress), addr.to_string()));
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, addr);
    LOG_INFO("quillon::web", "web ui listening", logging::plain("addr", addr.to_string()));
    auto server = std::make_shared<Server>();
    server->state = std::move(state);
    server->routes = web::dashboard_routes();
    server->bound_host = addr.ip.is_v4() ? addr.ip.to_string() : "[" + addr.ip.to_string() + "]";
    asio::steady_timer backoff(ex);
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        asio::co_spawn(ex, serve_connection(server, std::move(socket)), asio::detached);
      } else if (resource_shortage(ec)) {
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      } else if (!connection_failure(ec)) {
        throw Error("serve dashboard", Error("accept connection", os_error_text(ec)));
      }
    }
  } catch (...) {
    LOG_ERROR("quillon", "web dashboard exited", logging::plain("error", current_error().render()));
  }
}

}  // namespace quillon
