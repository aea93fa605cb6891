/*
 * Tests the HTTP client against a loopback HTTP/1.1 server thread that records each raw request
 * and answers with a scripted string, and against a pebble fake for TLS trust. Most tests first
 * wipe the proxy and certificate variables with EnvGuard, so the client sees only what a case
 * sets. They then check the status, headers, body and error flags the client reports, and the
 * exact bytes that reached the server. The coroutine `send` is driven through `run`, while
 * `perform` is called directly. Cases are tables looped over, with the case name streamed into
 * each failure message.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/pebble.hpp"
#include "test_support.hpp"

namespace quillon::http {
namespace {

using namespace std::chrono_literals;

// A plain HTTP/1.1 server on 127.0.0.1 that answers each request with what `reply` makes
// of it (an empty reply: hold the connection open without answering).
class LoopbackServer {
 public:
  using Reply = std::function<std::string(const std::string& request)>;
  // The socket and port are set before the thread starts, so loop() reads them without a lock. The
  // thread captures `this`, so the server must stay where it was built.
  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    auto [fd, port] = test::listen_on_loopback("loopback server");
    fd_ = fd;
    port_ = port;
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is raised before join. loop() rechecks it every 20 ms, and the held-open wait every 10
  // ms, so join returns promptly. The listening socket is closed only once the thread can no
  // longer use it.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy under the lock, because the server thread may be appending at the same time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll timeout lets the loop notice stop_. Timeouts and poll errors both just go
      // round again.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Each connection carries one request and is closed after the reply, which matches the
      // `Connection: close` that answer() sends.
      std::string in = read_request(c);
      {
        // The request is recorded before reply_ runs, so a test sees it even when the reply is
        // held back.
        std::lock_guard lock(mutex_);
        requests_.push_back(in);
      }
      std::string out = reply_(in);
      // An empty reply keeps the connection open until the destructor sets stop_; the timeout test
      // relies on this.
      if (out.empty()) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else {
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  // Waits for the whole request as long as a loaded machine may take to send it, but
  // gives up at once when the server stops.
  std::string read_request(int c) const {
    std::string in;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      // Example: the head ends at offset 40 and carries `Content-Length: 7`, so the loop returns
      // once 40 + 4 + 7 = 51 bytes are in. A length header is only counted when it lies before the
      // blank line and is spelled exactly this way; 16 is the length of "Content-Length: ".
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + body) return in;
      }
      pollfd p{c, POLLIN, 0};
      int ready = ::poll(&p, 1, 20);
      // On a poll error, a stop or the deadline, the partial request is returned as it stands.
      if (ready < 0 || stop_ || std::chrono::steady_clock::now() >= deadline) return in;
      if (ready == 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A closed peer or a recv error ends the read with what has arrived.
      if (n <= 0) return in;
      in.append(buf, size_t(n));
    }
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while loop() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// `extra` must be whole header lines, each ending in CRLF; they go before the blank line.
// Content-Length counts bytes, so "réponse" gives 8. Example: answer(200, "OK", "hi") yields
// "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi".
std::string answer(int status, std::string_view reason, std::string body, std::string extra = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, reason,
                     body.size(), extra, body);
}

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  // All ten names are saved and unset before `vars` is applied, so a case's environment holds
  // exactly what it asks for. The destructor restores only those ten names, so the later setenv
  // calls in the tests use names from this list.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (auto [name, value] : vars) ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Builds a fresh Runtime for each call; block_on drives the task to completion and hands back its
// value.
template <class T>
T run(Task<T> task) {
  Runtime rt;
  return rt.block_on(std::move(task));
}

// Codes without a known phrase, such as 299 and 999, map to an empty string.
TEST(HttpClient, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {{200, "OK"},
                                                    {201, "Created"},
                                                    {204, "No Content"},
                                                    {302, "Found"},
                                                    {400, "Bad Request"},
                                                    {404, "Not Found"},
                                                    {429, "Too Many Requests"},
                                                    {503, "Service Unavailable"},
                                                    {299, ""},
                                                    {999, ""}};
  for (auto [code, phrase] : cases) EXPECT_EQ(reason_phrase(code), phrase) << code;
}

TEST(HttpClient, MethodsBodiesBearerAndStatusThroughTheRuntime) {
  EnvGuard env({});
  // The status line says "Whatever", yet the test expects "Created", so the reason comes from the
  // status code. The value "a b " must come back trimmed to "a b" and be found by a lower-case
  // name.
  LoopbackServer server(
      [](const std::string&) { return answer(201, "Whatever", "réponse", "X-Test: a b \r\n"); });
  struct Case {
    Method method;
    std::string body;
    std::string request_line;
  };
  const Case cases[] = {
      {Method::Get, "", "GET /p?q=1 HTTP/1.1"},
      {Method::Post, "{\"a\":1}", "POST /p?q=1 HTTP/1.1"},
      {Method::Delete, "", "DELETE /p?q=1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.url("/p?q=1");
    req.body = c.body;
    req.bearer = "tok3n";
    req.headers.push_back({"Content-Type", "application/json"});
    Response r = run(send(req));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.reason, "Created");
    EXPECT_EQ(r.body, "réponse");
    EXPECT_EQ(r.header("x-test"), "a b");
    std::string seen = server.requests().back();
    EXPECT_TRUE(seen.starts_with(c.request_line + "\r\n")) << seen;
    EXPECT_NE(seen.find("\r\nAuthorization: Bearer tok3n\r\n"), std::string::npos) << seen;
    // No Expect header is sent, even with a POST body.
    EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
    // The body follows the blank line byte for byte; GET and DELETE end right at the blank line.
    EXPECT_TRUE(seen.ends_with("\r\n\r\n" + c.body)) << seen;
  }
}

// A peer's body goes into error texts and from there into the store and the log, which
// hold UTF-8 only: the body keeps its bytes, its text form replaces what is not UTF-8.
TEST(HttpClient, TheBodyAsTextReplacesWhatIsNotUtf8) {
  EnvGuard env({});
  LoopbackServer server(
      [](const std::string&) { return answer(502, "Bad Gateway", "r\xC3\xA9ponse \xFF\xE2\x82 fin"); });
  Request req;
  req.url = server.url("/");
  Response r = run(send(req));
  EXPECT_EQ(r.body, "r\xC3\xA9ponse \xFF\xE2\x82 fin");
  // The stray \xFF and the cut-off sequence \xE2\x82 each become one U+FFFD, while the valid é is
  // kept.
  EXPECT_EQ(r.body_text(), "r\u00E9ponse \uFFFD\uFFFD fin");
}

TEST(HttpClient, FoldedAndRepeatedHeaders) {
  EnvGuard env({});
  LoopbackServer server([](const std::string&) {
    return answer(200, "OK", "",
                  "X-Fold: first\r\n  second: part\r\n\tthird\r\nReplay-Nonce: old\r\nreplay-nonce: new\r\n");
  });
  Request req;
  req.url = server.url("/");
  Response r = perform(req);
  // Lines starting with spaces or a tab continue the previous header and are joined with one
  // space, so "  second: part" is no header of its own. A repeated name in a different case
  // replaces the earlier value.
  EXPECT_EQ(r.header("X-Fold"), "first second: part third");
  EXPECT_EQ(r.header("second"), std::nullopt);
  EXPECT_EQ(r.header("  second"), std::nullopt);
  EXPECT_EQ(r.header("Replay-Nonce"), "new");
}

TEST(HttpClient, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  EnvGuard env({});
  LoopbackServer server([](const std::string&) { return answer(200, "OK", "fine"); });
  struct Case {
    std::string name;
    std::optional<std::string> bearer;
    std::vector<Header> headers;
  };
  const Case cases[] = {
      {"CR LF in the token", "tok\r\nX-Injected: 1", {}},
      {"LF in the token", "tok\nX-Injected: 1", {}},
      {"NUL in the token", std::string("tok\0rest", 8), {}},
      {"CR LF in a value", std::nullopt, {{"Content-Type", "a\r\nX-Injected: 1"}}},
      {"colon in a name", std::nullopt, {{"X-A: b\r\nX-Injected", "1"}}},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = server.url("/");
    req.bearer = c.bearer;
    req.headers = c.headers;
    // Each case must be refused with HttpError; the loop below checks that no injected line
    // reached the server, even if some request was sent.
    EXPECT_THROW(perform(req), HttpError) << c.name;
  }
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.find("X-Injected"), std::string::npos) << seen;
}

TEST(HttpClient, ABodyOverTheLimitFailsTheRequest) {
  EnvGuard env({});
  LoopbackServer server([](const std::string& req) {
    // Without a length the body runs until the connection closes.
    if (req.starts_with("GET /unsized "))
      return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") + std::string(11, 'x');
    // /ten gets exactly the limit and /eleven one byte more, both with a Content-Length.
    return answer(200, "OK", std::string(req.starts_with("GET /ten ") ? 10 : 11, 'x'));
  });
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {{"/ten", true}, {"/eleven", false}, {"/unsized", false}};
  for (const auto& c : cases) {
    Request req;
    req.url = server.url(c.path);
    // Exactly 10 bytes pass. Eleven fail, both with a stated length and with a body read until
    // close, and the message is the same fixed text.
    req.max_body = 10;
    try {
      // On success the body must be the ten x's and the case must be one marked ok.
      EXPECT_EQ(perform(req).body, std::string(10, 'x')) << c.path;
      EXPECT_TRUE(c.ok) << c.path;
    } catch (const HttpError& e) {
      EXPECT_FALSE(c.ok) << c.path;
      EXPECT_EQ(e.message(), "response body longer than 10 bytes") << c.path;
    }
  }
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  EnvGuard env({});
  LoopbackServer server([](const std::string& req) {
    if (req.starts_with("GET /from ")) return answer(302, "Found", "", "Location: /to\r\n");
    return answer(200, "OK", "arrived");
  });
  Request req;
  req.url = server.url("/from");
  // follow_redirects is off by default, so the 302 comes back as it is.
  Response r = perform(req);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/to");
  req.follow_redirects = true;
  r = perform(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
}

TEST(HttpClient, TotalTimeOutAndBadUrlsAreErrors) {
  EnvGuard env({});
  LoopbackServer silent([](const std::string&) { return std::string(); });
  Request req;
  req.url = silent.url("/");
  // The silent server never answers, so only this 300 ms total timeout can end the call; the 5 s
  // bound checks that it was honoured.
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  try {
    perform(req);
    FAIL() << "answered";
  } catch (const HttpError& e) {
    EXPECT_FALSE(e.invalid_url());
    EXPECT_NE(e.message().find("timed out"), std::string::npos) << e.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Malformed URLs must set invalid_url(). The file scheme below only has to throw.
  for (std::string url : {"https://[::1/x", "no scheme at all", ""}) {
    Request bad;
    bad.url = url;
    try {
      perform(bad);
      ADD_FAILURE() << url;
    } catch (const HttpError& e) {
      EXPECT_TRUE(e.invalid_url()) << url << ": " << e.message();
    }
  }
  Request other;
  other.url = "file:///etc/passwd";
  EXPECT_THROW(perform(other), HttpError);
}

TEST(HttpClient, AFailureTellsWhetherTheFinalResponseHadBegun) {
  EnvGuard env({});
  LoopbackServer server([](const std::string& req) {
    if (req.starts_with("GET /cut ")) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    if (req.starts_with("GET /cut-404 "))
      return std::string("HTTP/1.1 404 Nope\r\nContent-Length: 10\r\n\r\nab");
    if (req.starts_with("GET /moved ")) return answer(302, "Found", "", "Location: /cut\r\n");
    if (req.starts_with("GET /moved-away ")) return answer(302, "Found", "", "Location: /nothing\r\n");
    // Half a status line, followed by the close of the connection.
    if (req.starts_with("GET /nothing ")) return std::string("HTTP/1.1 20");
    if (req.starts_with("GET /moved-then-fine "))
      return answer(301, "Moved Permanently", "", "Location: /fine\r\n");
    if (req.starts_with("GET /fine ")) return answer(400, "Bad Request", "done");
    // /garbage falls through to this line, which has no status line at all.
    return std::string("garbage\r\n\r\n");
  });
  struct Case {
    std::string path;
    bool follow;
    bool status_received;
    int status;  // carried by the error when the status came
  };
  const Case cases[] = {
      {"/cut", false, true, 200},       // the body ends early
      {"/cut-404", false, true, 404},   // the same for a failure status
      {"/moved", true, true, 200},      // the same after a followed redirect
      {"/moved-away", true, false, 0},  // the redirect is no final response
      {"/nothing", false, false, 0},    // half a status line
      {"/garbage", false, false, 0},    // no status line at all
  };
  for (const auto& c : cases) {
    Request req;
    req.url = server.url(c.path);
    req.follow_redirects = c.follow;
    // A generous timeout, so that a hang fails the case instead of the whole run.
    req.timeout = 10s;
    // The callback fires once, for the final response's headers only.
    int headers_seen = 0;
    // on_headers must fire once exactly when status_received() is true, and never for a followed
    // redirect's own headers.
    req.on_headers = [&] { ++headers_seen; };
    try {
      perform(req);
      ADD_FAILURE() << c.path << " answered";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status_received(), c.status_received) << c.path << ": " << e.message();
      EXPECT_EQ(e.status(), c.status) << c.path;
    }
    EXPECT_EQ(headers_seen, c.status_received ? 1 : 0) << c.path;
  }

  // A whole answer after a redirect: once, too.
  Request req;
  req.url = server.url("/moved-then-fine");
  int headers_seen = 0;
  req.on_headers = [&] { ++headers_seen; };
  req.follow_redirects = true;
  // A 400 reached by a redirect is a normal response, not an error.
  EXPECT_EQ(perform(req).status, 400);
  EXPECT_EQ(headers_seen, 1);
}

TEST(HttpClient, ProxyVariablesUpperCaseHttpProxyIncluded) {
  LoopbackServer direct([](const std::string&) { return answer(200, "OK", "direct"); });
  LoopbackServer proxy([](const std::string&) { return answer(200, "OK", "proxied"); });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Nothing answers on port 9 here, so picking this proxy makes the request fail. The error
  // message then never equals `want`.
  const std::string unused = "http://127.0.0.1:9";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, "direct"},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, "proxied"},
      {"http_proxy", {{"http_proxy", proxy_url}}, "proxied"},
      {"lower case wins", {{"http_proxy", proxy_url}, {"HTTP_PROXY", unused}}, "proxied"},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, "proxied"},
      {"HTTP_PROXY before ALL_PROXY", {{"HTTP_PROXY", proxy_url}, {"ALL_PROXY", unused}}, "proxied"},
      {"NO_PROXY", {{"HTTP_PROXY", unused}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {"no_proxy", {{"ALL_PROXY", unused}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {"HTTPS_PROXY is not for plain HTTP", {{"HTTPS_PROXY", unused}}, "direct"},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case clears the variables set by the previous case.
    EnvGuard env({});
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    Request req;
    req.url = direct.url("/x");
    std::string got;
    try {
      got = perform(req).body;
    } catch (const HttpError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The proxy was asked in absolute form.
  EXPECT_TRUE(proxy.requests().front().starts_with("GET " + direct.url("/x") + " HTTP/1.1"))
      << proxy.requests().front();
}

// pebble serves TLS under its own CA, which is absent from the default bundle. Trust therefore
// only works when SSL_CERT_FILE or SSL_CERT_DIR points at that CA.
TEST(HttpClient, TrustComesFromSslCertFileOrDirElseTheDefaultBundle) {
  test::Pebble pebble;
  test::TempDir tmp;
  // A second CA that pebble's front certificate does not chain to, and a hashed directory
  // holding pebble's CA.
  ASSERT_EQ(
      std::system(("cd " + tmp.path().string() +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout o.key"
                   " -out other.pem -days 1 -subj /CN=other >/dev/null 2>&1 && mkdir capath && cp " +
                   pebble.ca_file().string() + " capath/ca.pem && openssl rehash capath >/dev/null 2>&1")
                      .c_str()),
      0);
  std::string other = (tmp / "other.pem").string(), capath = (tmp / "capath").string();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool ok;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE with the CA", {{"SSL_CERT_FILE", pebble.ca_file().string()}}, true},
      {"SSL_CERT_FILE with another CA", {{"SSL_CERT_FILE", other}}, false},
      {"SSL_CERT_DIR with the CA", {{"SSL_CERT_DIR", capath}}, true},
      {"default bundle", {}, false},
  };
  for (const auto& c : cases) {
    EnvGuard env({});
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    Request req;
    req.url = pebble.directory_url();
    // ok stays false when perform throws, but the failure must not be a URL error.
    bool ok = false;
    try {
      ok = perform(req).status == 200;
    } catch (const HttpError& e) {
      EXPECT_FALSE(e.invalid_url());
    }
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

}  // namespace
}  // namespace quillon::http
