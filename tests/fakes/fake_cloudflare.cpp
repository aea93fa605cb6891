/*
 * Runs a fake Cloudflare API over HTTPS for tests. The constructor sets up TLS with a certificate
 * from a test CA, opens the API port (and a plain proxy port when asked), then starts an acceptor
 * thread that spawns one thread per connection. Each connection thread may first complete a
 * CONNECT tunnel, then does the TLS handshake, reads one request and asks Impl::handle for the
 * answer. That answer comes from the first matching script or from a small router over the zone's
 * DNS records. Recorded requests, scripts, records, the pending id and the log path live in Impl
 * under one mutex, and the destructor's stop flag ends every poll loop.
 */
#include "fakes/fake_cloudflare.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http_client.hpp"
#include "test_support.hpp"

namespace quillon::test {

namespace bj = boost::json;

namespace {

// kApiHost names the certificate and is the only CONNECT target the proxy accepts, as host:443;
// kPrefix is stripped before routing and appended by api_base().
constexpr std::string_view kApiHost = "api.cloudflare.com";
constexpr std::string_view kPrefix = "/client/v4";

// ASCII comparison that ignores letter case, used for header names; lengths must match exactly, so
// no trimming happens here.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns a listening loopback socket and writes the port actually bound into `bound`; port 0 lets
// the system choose, and getsockname reads the choice back for port() and proxy_port(). Any failed
// step closes the socket and throws.
int listen_on(uint16_t port, uint16_t& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("fake cloudflare: cannot listen");
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

// Decodes %XX escapes, so "a%2Fb" becomes "a/b"; a '%' that is not followed by two hex digits is
// copied unchanged, so "%zz" stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Builds the error envelope used by every normal failure answer: success false, one error carrying
// the code and message, and a null result.
std::string envelope_error(int code, std::string_view message) {
  return bj::serialize(bj::object{{"success", false},
                                  {"errors", bj::array{bj::object{{"code", code}, {"message", message}}}},
                                  {"messages", bj::array{}},
                                  {"result", nullptr}});
}

std::string envelope_ok(bj::value result) {
  return bj::serialize(bj::object{
      {"result", std::move(result)}, {"success", true}, {"errors", bj::array{}}, {"messages", bj::array{}}});
}

// One connection's byte stream, plain or TLS, on a non-blocking socket: every wait is a
// short poll that gives up once the fake stops or the deadline passes.
class Stream {
 public:
  // Takes ownership of the accepted socket and makes it non-blocking, so a call returns EAGAIN
  // instead of blocking and the loops below can poll while watching the stop flag.
  Stream(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  // Sends a TLS close_notify when TLS was started and then closes the socket; serve never closes
  // the descriptor itself and relies on this destructor.
  ~Stream() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Wraps the socket in a server-side SSL object on the shared context and runs the handshake,
  // retrying through WANT_READ and WANT_WRITE; a handshake that fails or stalls for a minute
  // returns false.
  bool start_tls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    return ssl_loop([&] { return SSL_accept(ssl_); }) > 0;
  }

  // Appends what arrives; false when the peer left (or the fake stops, or a minute passed).
  bool read_more(std::string& into) {
    // At most 16 KiB arrive per call, so callers loop until they have what they need.
    char buf[16384];
    long n;
    if (ssl_) {
      n = ssl_loop([&] { return SSL_read(ssl_, buf, sizeof buf); });
    } else {
      n = plain_loop(POLLIN, [&] { return ::recv(fd_, buf, sizeof buf, 0); });
    }
    if (n <= 0) return false;
    into.append(buf, std::size_t(n));
    return true;
  }

  // Loops because send and SSL_write may accept only part of the data; MSG_NOSIGNAL turns a
  // vanished peer into an error instead of SIGPIPE.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_) {
        n = ssl_loop([&] { return SSL_write(ssl_, data.data(), int(data.size())); });
      } else {
        n = plain_loop(POLLOUT, [&] { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); });
      }
      if (n <= 0) return false;
      data.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Holds the connection without a word until the peer leaves or the fake stops.
  void hold() {
    // Each chunk is discarded; only the end of the stream matters.
    std::string ignored;
    while (read_more(ignored)) ignored.clear();
  }

 private:
  // Polls in 50 ms slices so a stop is noticed quickly. It returns true on any event, error and
  // hang-up included, so that the retried call reports them. EINTR retries; stop, a minute passing
  // or a poll failure give false.
  bool wait(short events) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Runs a non-blocking socket call and returns its byte count, where 0 means the peer closed.
  // EAGAIN, EWOULDBLOCK and EINTR wait for `events` and retry, while any other errno or a failed
  // wait gives -1.
  template <class F>
  long plain_loop(short events, F&& op) {
    while (true) {
      long n = long(op());
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!wait(events)) return -1;
    }
  }

  // The same retry for OpenSSL calls. The error queue is cleared first so SSL_get_error judges
  // only this call, and WANT_READ or WANT_WRITE waits for the matching readiness. Every other
  // outcome, a clean TLS close included, gives -1.
  template <class F>
  long ssl_loop(F&& op) {
    while (true) {
      ERR_clear_error();
      int n = op();
      if (n > 0) return n;
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) {
        if (!wait(POLLIN)) return -1;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!wait(POLLOUT)) return -1;
      } else {
        return -1;
      }
    }
  }

  int fd_;
  // Refers to Impl::stop; Impl joins every connection thread before it is destroyed, so the flag
  // outlives each Stream.
  const std::atomic<bool>& stop_;
  SSL* ssl_ = nullptr;
};

// One queued override: the method must match exactly and the target must start with `prefix`.
// `times` counts remaining uses, and a value of 0 or below never runs out.
struct Script {
  std::string method;
  std::string prefix;
  CfAnswer answer;
  int times;
};

// Reads one request (headers and a Content-Length body); false when none came whole.
bool read_request(Stream& s, std::string& buffer, CfRequest& req) {
  // Reads until the blank line; a header section that grows past 1 MiB, or a stream that ends,
  // gives false.
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > (1 << 20) || !s.read_more(buffer)) return false;
  }
  std::string_view head(buffer.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // Method runs up to the first space and target lies between the first and last space, so "GET /a
  // b HTTP/1.1" gives target "/a b"; a line with fewer than two spaces is rejected.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t length = 0;
  // Headers start after the request line; when head holds no CRLF there are no headers.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = line.find(':');
    // Lines without a colon are skipped; every other header is kept in order, duplicates included,
    // with surrounding spaces and tabs trimmed from its value.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    // The last Content-Length wins; without one the body is empty, since no chunked body is
    // decoded.
    if (iequals(line.substr(0, colon), "content-length")) length = std::stoul(std::string(value));
  }
  // Bytes read past the blank line are already the start of the body, so only the head and its
  // separator are dropped.
  buffer.erase(0, end + 4);
  while (buffer.size() < length)
    if (!s.read_more(buffer)) return false;
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

// Content-Length comes from the caller so HeadersOnly can overstate it; scripted headers follow
// the standard ones, and Connection: close matches serving one request per connection.
std::string response_head(const CfAnswer& answer, std::size_t length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                 answer.status, http::reason_phrase(answer.status), length);
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  return head + "Connection: close\r\n\r\n";
}

}  // namespace

CfAnswer CfAnswer::reply(int status, std::string body) {
  CfAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
// Silence carries no status or body; serve only holds the connection.
CfAnswer CfAnswer::silence() {
  CfAnswer a;
  a.kind = Kind::Silence;
  return a;
}
// Built on reply so status and body are filled in; only the kind changes.
CfAnswer CfAnswer::headers_only(int status, std::string body) {
  CfAnswer a = reply(status, std::move(body));
  a.kind = Kind::HeadersOnly;
  return a;
}
CfAnswer CfAnswer::close() {
  CfAnswer a;
  a.kind = Kind::Close;
  return a;
}
// Returns a modified copy, so calls chain: CfAnswer::reply(500,
// "{}").after(200ms).with_header("Retry-After", "1").
CfAnswer CfAnswer::after(std::chrono::milliseconds d) const {
  CfAnswer a = *this;
  a.delay = d;
  return a;
}
CfAnswer CfAnswer::with_header(std::string name, std::string value) const {
  CfAnswer a = *this;
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

// Scans every header and keeps the last match, so with two Authorization headers the second one is
// checked.
std::optional<std::string> CfRequest::header(const std::string& name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) found = v;
  return found;
}

struct FakeCloudflare::Impl {
  Options options;
  TempDir dir;
  std::filesystem::path ca_file;
  // Shared by all connection threads and freed only after they are joined.
  SSL_CTX* ctx = nullptr;
  int api_fd = -1;
  int proxy_fd = -1;
  uint16_t api_port = 0;
  uint16_t proxy_port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  // Guards the fields below; it is mutable so the const accessors can lock it. The acceptor
  // appends to `connections` while the destructor swaps them out, so that list is guarded too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Threads are joined only at destruction, so the list grows by one per accepted connection.
  std::list<std::thread> connections;
  std::vector<CfRequest> requests;
  std::deque<Script> scripts;
  std::vector<CfRecord> records;
  // One-shot id override, taken and cleared by the next create.
  std::optional<std::string> next_id;
  uint64_t id_counter = 0;
  std::filesystem::path log_path;

  explicit Impl(Options o) : options(std::move(o)) {
    http::http_global_init();
    const TestCa* ca = &TestCa::instance();
    std::optional<TestCa> own;
    if (!options.ca_dir.empty()) ca = &own.emplace(options.ca_dir);
    ca_file = ca->ca_file();
    auto cert = ca->issue(dir.path(), "api", {std::string(kApiHost), "localhost"}, {"127.0.0.1"});

    // The listeners open only after TLS is ready, and the acceptor starts last, so it never sees
    // unset descriptors.
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("fake cloudflare: TLS set-up failed");
    }
    api_fd = listen_on(options.port, api_port);
    // Without proxy mode proxy_fd stays -1 and proxy_port stays 0.
    if (options.proxy) proxy_fd = listen_on(options.proxy_port, proxy_port);
    acceptor = std::thread([this] { accept_loop(); });
  }

  // Setting stop first makes the acceptor and every Stream wait return within about 50 ms. The
  // acceptor is joined before the swap, so no thread is added afterwards. The joins run outside
  // the lock because handle() takes it, and the sockets and ctx are released only once no thread
  // can use them.
  ~Impl() {
    stop = true;
    acceptor.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
    ::close(api_fd);
    if (proxy_fd >= 0) ::close(proxy_fd);
    SSL_CTX_free(ctx);
  }

  void accept_loop() {
    while (!stop) {
      pollfd fds[2] = {{api_fd, POLLIN, 0}, {proxy_fd, POLLIN, 0}};
      // Passing a count of 1 leaves out the unused proxy entry; a timeout or EINTR just loops to
      // check stop again.
      int n = ::poll(fds, proxy_fd >= 0 ? 2 : 1, 50);
      if (n <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
        int c = ::accept(fds[i].fd, nullptr, nullptr);
        if (c < 0) continue;
        // Entry 1 is always the proxy listener.
        bool via_proxy = i == 1;
        std::lock_guard lock(mutex);
        connections.emplace_back([this, c, via_proxy] { serve(c, via_proxy); });
      }
    }
  }

  // On the proxy path the first request must be CONNECT to exactly api.cloudflare.com:443, or it
  // gets a 403 and the connection closes. After the 200 the plain-text buffer is cleared, because
  // the request that follows is read through TLS.
  void serve(int fd, bool via_proxy) {
    Stream s(fd, stop);
    std::string buffer;
    if (via_proxy) {
      CfRequest connect;
      if (!read_request(s, buffer, connect)) return;
      std::string authority = std::string(kApiHost) + ":443";
      if (connect.method != "CONNECT" || connect.target != authority) {
        s.write_all("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (!s.write_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      buffer.clear();
    }
    if (!s.start_tls(ctx)) return;
    CfRequest req;
    if (!read_request(s, buffer, req)) return;
    req.through_proxy = via_proxy;
    // handle records the request before any delay, so wait_for_requests sees even delayed or
    // silent ones.
    CfAnswer answer = handle(req);
    // Sleeps in 10 ms steps so a stop cuts the delay short.
    if (answer.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + answer.delay;
      while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    switch (answer.kind) {
      case CfAnswer::Kind::Reply:
        s.write_all(response_head(answer, answer.body.size()) + answer.body);
        break;
      case CfAnswer::Kind::HeadersOnly:
        // Announces one byte more than it sends: body "{}" gives Content-Length 3 with two bytes
        // written, then the connection is held so the client waits for a byte that never comes.
        if (s.write_all(response_head(answer, answer.body.size() + 1) + answer.body)) s.hold();
        break;
      case CfAnswer::Kind::Silence:
        s.hold();
        break;
      // Nothing is written; returning destroys the Stream, which closes the connection.
      case CfAnswer::Kind::Close:
        break;
    }
  }

  // Records the request and decides its answer (carrying out a normal one).
  CfAnswer handle(const CfRequest& req) {
    // A unique_lock because create and remove release it before calling the bridge.
    std::unique_lock lock(mutex);
    requests.push_back(req);
    // The file is opened in append mode for each request, one JSON object per line; headers become
    // an object, so a repeated name keeps only its last value.
    if (!log_path.empty()) {
      bj::object headers;
      for (const auto& [n, v] : req.headers) headers[n] = v;
      std::ofstream(log_path, std::ios::app)
          << bj::serialize(bj::object{{"method", req.method},
                                      {"target", req.target},
                                      {"headers", std::move(headers)},
                                      {"body", req.body},
                                      {"through_proxy", req.through_proxy}})
          << "\n";
    }
    // The notify follows the recording, so waiters wake even when the answer is scripted.
    changed.notify_all();
    // Scripts are tried in order and the first match wins, ahead of the token check, so scripted
    // answers apply without a valid token; erasing is fine because the loop returns at once.
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->method != req.method || !req.target.starts_with(it->prefix)) continue;
      CfAnswer a = it->answer;
      if (it->times > 0 && --it->times == 0) scripts.erase(it);
      return a;
    }
    // A missing header yields an empty optional, which never matches; token "tok" requires exactly
    // "Bearer tok".
    if (!options.token.empty() && req.header("Authorization") != "Bearer " + options.token)
      return CfAnswer::reply(403, envelope_error(10000, "Authentication error"));

    std::string_view target = req.target;
    if (!target.starts_with(kPrefix))
      return CfAnswer::reply(404, envelope_error(7000, "No route for that URI"));
    // "/client/v4/zones/z1/dns_records" is routed as "/zones/z1/dns_records".
    target.remove_prefix(kPrefix.size());
    if (req.method == "GET" && target == "/user/tokens/verify")
      return CfAnswer::reply(200, envelope_ok(bj::object{{"id", "fake-token"}, {"status", "active"}}));
    const std::string zone = "/zones/" + options.zone_id;
    // The zone must be followed by "/" or end the target, so "/zones/z10" is not taken for zone
    // z1.
    if (!target.starts_with(zone + "/") && target != zone)
      return CfAnswer::reply(404,
                             envelope_error(7003, fmt::format("Could not route to {}, perhaps your object "
                                                              "identifier is invalid?",
                                                              target)));
    target.remove_prefix(zone.size());
    if (req.method == "GET" && target.empty())
      return CfAnswer::reply(200, envelope_ok(bj::object{{"id", options.zone_id}, {"name", "quillon.test"}}));
    if (req.method == "POST" && target == "/dns_records") return create(req, lock);
    // The id is the rest of the target, percent-decoded, so "/dns_records/a%2Fb" deletes "a/b".
    if (req.method == "DELETE" && target.starts_with("/dns_records/"))
      return remove(percent_decode(target.substr(std::string_view("/dns_records/").size())), lock);
    return CfAnswer::reply(405, envelope_error(10405, "Method not allowed for this route"));
  }

  // The body must be a JSON object with string type, name and content; anything missing, of the
  // wrong type or unparsable gives 400 with code 9207. Only name and content are stored; type is
  // echoed back and ttl is always 60.
  CfAnswer create(const CfRequest& req, std::unique_lock<std::mutex>& lock) {
    boost::system::error_code ec;
    bj::value v = bj::parse(req.body, ec);
    const bj::object* o = ec ? nullptr : v.if_object();
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!o) return std::nullopt;
      auto it = o->find(key);
      if (it == o->end() || !it->value().is_string()) return std::nullopt;
      return std::string(it->value().get_string());
    };
    auto type = text("type"), name = text("name"), content = text("content");
    if (!type || !name || !content)
      return CfAnswer::reply(400, envelope_error(9207, "Request body is invalid."));
    CfRecord record{
        next_id ? *std::exchange(next_id, std::nullopt) : fmt::format("{:032x}", ++id_counter + 0xcf00),
        *name, *content};
    records.push_back(record);
    bj::object result{{"id", record.id},     {"zone_id", options.zone_id}, {"type", *type},
                      {"name", record.name}, {"content", record.content},  {"ttl", 60}};
    // The URL is copied before unlocking, so the bridge call, which may take up to 10 s, holds up
    // neither other connections nor the accessors; the name gets a trailing dot for challtestsrv.
    std::string bridge = options.bridge_url;
    lock.unlock();
    if (!bridge.empty())
      bridge_post(bridge + "/set-txt",
                  bj::serialize(bj::object{{"host", record.name + "."}, {"value", record.content}}));
    return CfAnswer::reply(200, envelope_ok(std::move(result)));
  }

  CfAnswer remove(const std::string& id, std::unique_lock<std::mutex>& lock) {
    auto it = std::find_if(records.begin(), records.end(), [&](const CfRecord& r) { return r.id == id; });
    // An unknown id gives 404 with code 81044; the name is copied before the erase, which
    // invalidates `it`.
    if (it == records.end()) return CfAnswer::reply(404, envelope_error(81044, "Record does not exist."));
    std::string name = it->name;
    records.erase(it);
    std::string bridge = options.bridge_url;
    lock.unlock();
    if (!bridge.empty()) bridge_post(bridge + "/clear-txt", bj::serialize(bj::object{{"host", name + "."}}));
    return CfAnswer::reply(200, envelope_ok(bj::object{{"id", id}}));
  }

  // POSTs with a 10 s timeout and swallows every exception, so the API client still sees success.
  static void bridge_post(const std::string& url, std::string body) {
    http::Request r;
    r.method = http::Method::Post;
    r.url = url;
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(10);
    try {
      http::perform(r);
    } catch (const std::exception&) {
      // The validation that needed the record fails and says so.
    }
  }
};

FakeCloudflare::FakeCloudflare(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeCloudflare::~FakeCloudflare() = default;

uint16_t FakeCloudflare::port() const { return impl_->api_port; }
std::string FakeCloudflare::api_base() const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->api_port, kPrefix);
}
uint16_t FakeCloudflare::proxy_port() const { return impl_->proxy_port; }
std::string FakeCloudflare::proxy_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->proxy_port);
}
std::filesystem::path FakeCloudflare::ca_file() const { return impl_->ca_file; }

void FakeCloudflare::script(const std::string& method, CfAnswer answer, int times,
                            const std::string& target_prefix) {
  std::lock_guard lock(impl_->mutex);
  // Appended at the back, so scripts added earlier take precedence.
  impl_->scripts.push_back({method, target_prefix, std::move(answer), times});
}

std::vector<CfRequest> FakeCloudflare::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeCloudflare::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts every request since the start, not only new ones; the predicate is checked under the
  // lock, and false means fewer than n had arrived by `limit`.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

std::vector<CfRecord> FakeCloudflare::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

void FakeCloudflare::next_record_id(std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->next_id = std::move(id);
}

void FakeCloudflare::log_to_file(const std::filesystem::path& path) {
  std::lock_guard lock(impl_->mutex);
  // Only requests handled after this call are logged.
  impl_->log_path = path;
}

}  // namespace quillon::test
