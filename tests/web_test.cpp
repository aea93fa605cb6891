// The dashboard server as a browser, curl or a hostile page meets it: raw HTTP against the
// real binary.
#include "web.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "db.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/fake_web.hpp"
#include "test_support.hpp"
#include "web_page.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::RawHttpConnection;

// The binary with its dashboard on a free loopback port, in a directory of its own.
class Dashboard {
 public:
  // `pipe_stdout`: the helper's replies come back to the test.
  explicit Dashboard(const std::string& config_toml = "", const std::string& ip = "127.0.0.1",
                     const std::map<std::string, std::string>& env = {}, bool pipe_stdout = false) {
    // With an empty string no file is written, yet the command line below still passes "--config
    // quillon.toml".
    if (!config_toml.empty()) test::write_file(dir_ / "quillon.toml", config_toml);
    // A port free when chosen may be taken by a test alongside before the daemon binds it.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      // A fresh port is drawn on each attempt, so a port lost to another test is not tried again.
      port_ = test::free_tcp_port();
      // Drops the previous attempt's process before a new one is started in the same directory.
      daemon_.reset();
      // Removes the previous attempt's log so that has() below judges only this attempt's lines;
      // otherwise an old "Address already in use" would cause another retry, or an old listening
      // line would count as success.
      std::filesystem::remove(dir_ / "quillon.log");
      const std::string addr = ip.find(':') == std::string::npos ? fmt::format("{}:{}", ip, port_)
                                                                 : fmt::format("[{}]:{}", ip, port_);
      daemon_.emplace(std::vector<std::string>{test::quillon_binary().string(), "--config", "quillon.toml",
                                               "--web", addr},
                      dir_.path(), env, pipe_stdout);
      // Stops at whichever line appears first; the exit line ends the wait early when the bind
      // fails.
      test::wait_until([&] { return has("web ui listening") || has("web dashboard exited"); }, 10s);
      // Only a bind collision retries; any other outcome, success or another failure, keeps this
      // attempt.
      if (!has("Address already in use")) break;
    }
    // After five collisions or any other failure the test is marked failed with the log attached,
    // but the object is still built, so the destructor still stops the process.
    if (!has("web ui listening")) ADD_FAILURE() << log();
  }
  ~Dashboard() {
    // daemon_ is always engaged here, because the retry loop runs at least once; SIGINT asks for
    // an orderly exit, and the wait is capped at 10 s.
    daemon_->signal(SIGINT);
    daemon_->wait(10s);
  }
  int port() const { return port_; }
  int pid() const { return daemon_->pid(); }
  test::ChildProcess& process() { return *daemon_; }
  const test::TempDir& dir() const { return dir_; }
  // The daemon writes its log into its working directory, which is dir_.
  std::string log() const { return test::read_file(dir_ / "quillon.log"); }
  // Rereads the whole log on every call, so polling through wait_until sees lines as they arrive.
  bool has(const std::string& text) const { return log().find(text) != std::string::npos; }
  // `head` tells the reader that the reply to a HEAD request carries no body, even when it has a
  // Content-Length.
  std::optional<HttpReply> exchange(const std::string& request, bool head = false) const {
    return test::raw_http_exchange(port_, request, head);
  }

 private:
  // The daemon's working directory, holding its config, log and SQLite store.
  test::TempDir dir_;
  int port_ = 0;
  // Optional so that the retry loop can reset and re-emplace the process.
  std::optional<test::ChildProcess> daemon_;
};

// Each extra header must end in CRLF; they go between Content-Type and Content-Length, and the
// length is taken from the body, so a body of "{}" gives "Content-Length: 2".
std::string post_config_request(const std::string& extra_headers, const std::string& body,
                                 const std::string& content_type = "application/json") {
  return fmt::format("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\n{}Content-Length: {}\r\n\r\n{}",
                     content_type, extra_headers, body.size(), body);
}

// Exercises the route table directly, without a server: matching works on the raw target, and
// {name} is percent-decoded only after a route is found.
TEST(DashboardRoutes, PathsMatchRawAndTheNameIsDecodedAfterwards) {
  const auto routes = web::dashboard_routes();
  struct Case {
    std::string method;
    std::string target;
    std::string pattern;  // the route reached, or "" for the framework's answer
    std::string name;     // the decoded {name}, or the expected status as text
  };
  // "a%2Fb" matches as one segment and decodes to "a/b"; "%64omain" is not decoded before
  // matching, so it finds no route; a malformed escape such as "%zz" stays literal; "+" stays "+"
  // while "%20" becomes a space; the query string is not part of the name.
  const std::vector<Case> cases = {
      {"POST", "/api/domain/mail.example.com/renew", "/api/domain/{name}/renew", "mail.example.com"},
      {"POST", "/api/domain/a%2Fb/disable", "/api/domain/{name}/disable", "a/b"},
      {"POST", "/api/domain/a%zz%2/enable", "/api/domain/{name}/enable", "a%zz%2"},
      {"POST", "/api/domain/a+b%20c/discover", "/api/domain/{name}/discover", "a+b c"},
      {"POST", "/api/domain/%C3%A9t%C3%A9.example/test-renewal", "/api/domain/{name}/test-renewal",
       "\xC3\xA9t\xC3\xA9.example"},
      {"POST", "/api/domain/x/renew?y=%ff", "/api/domain/{name}/renew", "x"},
      {"GET", "/api/state?x=1", "/api/state", ""},
      {"HEAD", "/", "/", ""},
      {"POST", "/api/config", "/api/config", ""},
      {"POST", "/api/domain/%ff/renew", "", "400"},
      {"POST", "/api/domain/a%2Fb/unknown", "", "404"},
      {"POST", "/api/%64omain/x/renew", "", "404"},
      {"POST", "/api/domain/x/renew/", "", "404"},
      {"POST", "http://localhost/api/state", "", "404"},
      {"PUT", "/api/config", "", "405"},
  };
  for (const auto& c : cases) {
    const auto label = c.method + " " + c.target;
    const auto match = web::find_route(routes, c.method, c.target);
    // An empty pattern means the framework answered by itself, and `name` then holds its status as
    // text, such as "405".
    if (c.pattern.empty()) {
      ASSERT_TRUE(match.answer) << label;
      EXPECT_EQ(std::to_string(match.answer->status), c.name) << label;
    } else {
      EXPECT_FALSE(match.answer) << label;
      ASSERT_NE(match.route, nullptr) << label;
      EXPECT_EQ(match.route->pattern, c.pattern) << label;
      EXPECT_EQ(match.name, c.name) << label;
    }
  }
}

// Each case is sent on its own connection to the running binary, and the reply must match status,
// body, Content-Type and Allow exactly.
TEST(DashboardServer, FrameworkAnswersRoutesAndRefusals) {
  Dashboard dash;
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> allow;
    bool head = false;
  };
  // The header line is 10 + 8200 + 2 = 8212 bytes, large enough to draw 431.
  const std::string big_header = "X-Filler: " + std::string(8200, 'a') + "\r\n";
  // 2097153 is one byte over the 2 MiB limit; a missing Content-Type counts as a wrong one (415);
  // JSON syntax errors give 400, while valid JSON of the wrong shape gives 422; HTTP/2.0 and
  // HTTP/1.2 are refused as 400.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, std::string(web::index_page()), html, {}},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405, "", {}, "GET,HEAD"},
      {"GET /api/discover HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", {}, "POST"},
      {"DELETE /api/config HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", {}, "GET,HEAD,POST"},
      {"BREW /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", {}, "GET,HEAD"},
      {"GET /api/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "", {}, {}},
      {"GET /api/state/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "", {}, {}},
      {"GET /API/state HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "", {}, {}},
      {"POST /api/domain/a/b/renew HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "", {}, {}},
      {"POST /api/domain//renew HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "", {}, {}},
      {"GET /api/domain/x/renew HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", {}, "POST"},
      {"POST /api/domain/a%ff/renew HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
       "Invalid URL: Invalid UTF-8 in `name`", text, {}},
      {"POST /api/domain/%C3%28/enable HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
       "Invalid URL: Invalid UTF-8 in `name`", text, {}},
      {post_config_request("", "{}", "text/plain"), 415, "Expected request with `Content-Type: application/json`",
       text, {}},
      {"POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}", 415,
       "Expected request with `Content-Type: application/json`", text, {}},
      {post_config_request("", "{\"config\":"), 400,
       "Failed to parse the request body as JSON: config: EOF while parsing a value at line 1 column 10", text, {}},
      {post_config_request("", "{\"config\":{}} x"), 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 15", text, {}},
      {post_config_request("", "\"x\""), 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct "
       "ConfigPostReq at line 1 column 3",
       text, {}},
      {post_config_request("", "{\"config\":{\"policy\":{\"mode\":\"DenyAllExcept\"}}}"), 422,
       "Failed to deserialize the JSON body into the target type: config.policy.mode: unknown variant "
       "`DenyAllExcept`, expected `allow_all_except` or `deny_all_except` at line 1 column 43",
       text, {}},
      {"POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
       "2097153\r\n\r\n",
       413, "Failed to buffer the request body: length limit exceeded", text, {}},
      // The media type is judged before the size.
      {"POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: "
       "2097153\r\n\r\n",
       415, "Expected request with `Content-Type: application/json`", text, {}},
      {"POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n",
       400, "Failed to buffer the request body: bad chunk", text, {}},
      {"GARBAGE\r\n\r\n", 400, "", {}, {}},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + big_header + "\r\n", 431, "", {}, {}},
      {"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", 400, "", {}, {}},
      {"GET / HTTP/1.2\r\nHost: localhost\r\n\r\n", 400, "", {}, {}},
  };
  // The first 80 bytes of the request serve as the label, enough to tell the cases apart.
  for (const auto& c : cases) {
    auto label = c.request.substr(0, 80);
    auto reply = dash.exchange(c.request, c.head);
    ASSERT_TRUE(reply) << label;
    EXPECT_EQ(reply->status, c.status) << label;
    EXPECT_EQ(reply->body, c.body) << label;
    EXPECT_EQ(reply->header("Content-Type"), c.content_type) << label;
    EXPECT_EQ(reply->header("Allow"), c.allow) << label;
    // Empty bodies must still carry "Content-Length: 0".
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size())) << label;
  }
  EXPECT_TRUE(dash.has("web ui listening")) << "the dashboard outlived every refusal";
}

TEST(DashboardServer, HeadSendsTheGetHeadersWithoutBody) {
  Dashboard dash;
  // Covers the page and both GET API routes.
  for (const std::string path : {"/", "/api/state", "/api/config"}) {
    RawHttpConnection conn(dash.port());
    // Three requests are pipelined in one write: GET, HEAD of the same path, then a request for an
    // unknown path.
    ASSERT_TRUE(conn.send(fmt::format("GET {0} HTTP/1.1\r\nHost: localhost\r\n\r\nHEAD {0} HTTP/1.1\r\nHost: "
                                      "localhost\r\n\r\nGET /api/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                      path)));
    auto get = conn.read_reply();
    // The flag makes the reader expect no body after the HEAD headers.
    auto head = conn.read_reply(true);
    // Nothing of a body came after the HEAD headers: the next reply follows at once.
    auto next = conn.read_reply();
    ASSERT_TRUE(get && head && next) << path;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type")) << path;
    // Only "/" compares lengths, because its body is the fixed index page; the API replies can
    // differ between the two requests, as the state reply carries server_time.
    if (path == "/") {
      EXPECT_EQ(head->header("Content-Length"), get->header("Content-Length")) << path;
    }
    // Had the HEAD reply been followed by body bytes, this read would have met them instead of the
    // 404 status line.
    EXPECT_EQ(next->status, 404) << path;
  }
}

TEST(DashboardServer, KeepAliveDropsIgnoredBodiesAndClosesAfterRefusals) {
  Dashboard dash;
  {
    // A body an ignoring route gets is read and dropped; the connection goes on.
    RawHttpConnection conn(dash.port());
    // 100000 bytes: well under the 2 MiB limit but more than fits in one small read.
    const std::string body(100000, 'x');
    // The renew route ignores its body; the GET that follows on the same connection must still be
    // parsed once the 100000 bytes have been skipped.
    ASSERT_TRUE(conn.send(fmt::format("POST /api/domain/a.com/renew HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                                      "{}\r\n\r\n{}GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                      body.size(), body)));
    auto first = conn.read_reply();
    auto second = conn.read_reply();
    ASSERT_TRUE(first && second);
    // The first reply's status is not checked; only that the body was skipped matters.
    EXPECT_EQ(second->status, 200);
  }
  {
    // Past 2 MiB the body is refused and the connection closed.
    RawHttpConnection conn(dash.port());
    // 2097153 = 2 MiB + 1, and the body is never sent: the refusal comes from the declared length
    // alone.
    ASSERT_TRUE(conn.send("POST /api/domain/a.com/renew HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097153\r\n\r\n"));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(conn.closed_by_peer());
  }
  // A malformed request line and a 9000-byte header each get an answer, after which the server
  // closes the connection.
  for (const std::string& request : {std::string("GARBAGE\r\n\r\n"),
                                    "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"}) {
    RawHttpConnection conn(dash.port());
    ASSERT_TRUE(conn.send(request));
    ASSERT_TRUE(conn.read_reply());
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

TEST(DashboardServer, ExpectContinueComesOnlyAfterTheMediaTypeIsAccepted) {
  Dashboard dash;
  {
    RawHttpConnection conn(dash.port());
    // The wrong media type is refused at once, before any 100 Continue, so the client never has to
    // send its body.
    ASSERT_TRUE(conn.send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                          "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 415);
  }
  RawHttpConnection conn(dash.port());
  // Content-Length 4 matches the "null" sent after the interim reply.
  ASSERT_TRUE(conn.send("POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The 100 Continue is read as a reply of its own before the final one.
  auto cont = conn.read_reply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(conn.send("null"));
  auto reply = conn.read_reply();
  ASSERT_TRUE(reply);
  // "null" is valid JSON but not the request struct, so it draws 422, not 400.
  EXPECT_EQ(reply->status, 422);
}

TEST(DashboardServer, ABodyOfExactlyTwoMebibytesIsRead) {
  Dashboard dash;
  // A valid request padded with an ignored member to the limit.
  const std::string head = "{\"config\":{},\"pad\":\"";
  const std::string tail = "\"}";
  const std::string body = head + std::string(2097152 - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(body.size(), 2097152u);
  auto reply = dash.exchange(post_config_request("", body));
  ASSERT_TRUE(reply);
  // The body is printed on failure to show which limit or parse step refused it.
  EXPECT_EQ(reply->status, 200) << reply->body;
  // A 200 for this route means the posted config was written out as quillon.toml.
  EXPECT_TRUE(std::filesystem::exists(dash.dir() / "quillon.toml"));
}

TEST(DashboardServer, ASecondConnectionIsServedWhileTheFirstStallsMidHeader) {
  Dashboard dash;
  RawHttpConnection stalled(dash.port());
  // The header is cut mid-word, so the server holds a partial request on this connection.
  ASSERT_TRUE(stalled.send("GET /api/state HTTP/1.1\r\nHost: loc"));
  // A second connection must be served while the first is still incomplete.
  auto reply = dash.exchange("GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The stalled one still completes when its header does.
  ASSERT_TRUE(stalled.send("alhost\r\n\r\n"));
  auto late = stalled.read_reply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

// The scheduler off, so that nothing but the test changes the store.
const std::string kStillStore = "[renewal]\nenabled = false\ninterval_seconds = 86400\nthreshold_days = 30\n";

// `count` rows d0000.example, ... in the running daemon's store, each with a last error of
// `error_bytes` bytes (to make the state reply as large as a test needs).
void seed_rows(const Dashboard& dash, int count, int error_bytes) {
  // Opens the same SQLite file the daemon uses, writing rows behind its back.
  auto conn = open_store((dash.dir() / "quillon.sqlite").string());
  // The recursive CTE yields i from 0 to count-1, so count=3 gives d0000.example, d0001.example
  // and d0002.example; hex(zeroblob(n)) yields 2n '0' characters, which become 'e' and are cut to
  // n bytes; every row is 'failed', and attempt_count is i.
  conn.execute_batch(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
      "INSERT INTO domains (domain, status, last_error, attempt_count, created_at, updated_at) "
      "SELECT printf('d%04d.example', i), 'failed', substr(replace(hex(zeroblob({})), '0', 'e'), 1, {}), i, "
      "'2026-01-01 00:00:00', '2026-12-01 10:00:00' FROM n;",
      count, error_bytes, error_bytes));
}

const std::string kGetState = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string without_server_time(const std::string& body) {
  // Matches the quoted server_time value up to its closing quote; the value is assumed to contain
  // no escaped quote.
  static const std::regex time(R"("server_time":"[^"]*")");
  return std::regex_replace(body, time, R"("server_time":"")");
}

TEST(DashboardServer, StateRepliesToManyClientsAtOnceAreWholeWithTheirLength) {
  Dashboard dash(kStillStore);
  seed_rows(dash, 1000, 100);
  // Three times as many clients as state replies may be built at once, so most requests have to
  // wait for a place.
  constexpr int kClients = 3 * static_cast<int>(kStateRepliesAtOnce);
  struct Seen {
    std::vector<test::HttpReply> gets;
    std::optional<test::HttpReply> head;
  };
  std::vector<Seen> seen(kClients);
  {
    std::vector<std::thread> clients;
    for (auto& s : seen)
      clients.emplace_back([&dash, &s] {
        RawHttpConnection conn(dash.port());
        const std::string head = "HEAD /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // GET, HEAD and GET pipelined on one connection; on any failure the thread returns early,
        // leaving a short record that the checks below catch.
        if (!conn.send(kGetState + head + kGetState)) return;
        for (int i = 0; i < 3; ++i) {
          // The second reply (i == 1) is the HEAD; each read may wait up to 60 s, since the
          // clients queue for places.
          auto reply = conn.read_reply(i == 1, 60s);
          if (!reply) return;
          if (i == 1)
            s.head = std::move(reply);
          else
            s.gets.push_back(std::move(*reply));
        }
      });
    for (auto& t : clients) t.join();
  }
  ASSERT_FALSE(seen[0].gets.empty());
  // The first client's first GET is the reference every other body must equal, once its clock
  // reading is blanked.
  const std::string reference = without_server_time(seen[0].gets[0].body);
  EXPECT_NE(reference.find(R"("counts":{"total":1000,"active":0,"pending":0,"failed":1000,)"),
            std::string::npos);
  // A HEAD reply's length is that of a GET body whose server_time has 0, 3, 6 or 9
  // digits of fraction.
  const size_t without_time = reference.size();
  // With server_time blanked the reference holds "" as its value; a reading with no fraction adds
  // 25 bytes, a fraction of '.' plus 3 digits adds 4 more (29), and each further 3 digits add 3
  // (32, 35).
  const std::set<size_t> head_lengths{without_time + 25, without_time + 29, without_time + 32,
                                      without_time + 35};
  for (size_t c = 0; c < seen.size(); ++c) {
    ASSERT_EQ(seen[c].gets.size(), 2u) << c;
    for (const auto& get : seen[c].gets) {
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(get.header("Content-Type"), "application/json");
      EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));
      EXPECT_EQ(without_server_time(get.body), reference) << c;
    }
    ASSERT_TRUE(seen[c].head) << c;
    EXPECT_EQ(seen[c].head->status, 200);
    EXPECT_EQ(seen[c].head->header("Content-Type"), "application/json");
    // A missing Content-Length becomes "0", which is never in the set, so the check fails.
    EXPECT_TRUE(head_lengths.count(std::stoul(seen[c].head->header("Content-Length").value_or("0"))))
        << seen[c].head->header("Content-Length").value_or("none");
  }
}

TEST(DashboardServer, ClientsThatStopReadingTheStateHoldUpNoOneElse) {
  // stdout is piped so that the test can read the helper's replies to the lines it writes below.
  Dashboard dash(kStillStore, "127.0.0.1", {}, true);
  // About 9 MB per reply: more than the sockets take in while nobody reads.
  seed_rows(dash, 2000, 4000);
  // All places but one are held by clients that read nothing; in the second round too,
  // which finds the places of the first round's clients free again once they went.
  for (int round = 1; round <= 2; ++round) {
    std::vector<std::unique_ptr<RawHttpConnection>> stalled;
    // One place short of kStateRepliesAtOnce, so exactly one remains for the test's own request.
    for (size_t i = 0; i + 1 < kStateRepliesAtOnce; ++i) {
      stalled.push_back(std::make_unique<RawHttpConnection>(dash.port()));
      ASSERT_TRUE(stalled.back()->send(kGetState));
    }
    // Gives the stalled requests time to take their places before the test's own request arrives.
    std::this_thread::sleep_for(1500ms);
    auto state = dash.exchange(kGetState);
    ASSERT_TRUE(state) << round;
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->header("Content-Length"), std::to_string(state->body.size()));
    EXPECT_NE(state->body.find(R"("counts":{"total":2000,)"), std::string::npos);
    // The page is served while those places stay held.
    auto page = dash.exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(page) << round;
    EXPECT_EQ(page->status, 200);
    // Writes the round number and "INTF" to the daemon's stdin; the only check is that the same
    // line comes back with " 1" and CRLF within 20 s.
    dash.process().write_stdin(fmt::format("{} INTF\n", round));
    EXPECT_EQ(dash.process().read_line(20s), fmt::format("{} INTF 1\r\n", round));
  }
}

TEST(DashboardServer, ClientsThatStopReadingLoseTheirAnswersPlacesAfterTheWriteLimit) {
  Dashboard dash(kStillStore);
  seed_rows(dash, 2000, 4000);
  // Every place is held by a client that reads nothing: the next state reply waits until
  // the write limit (30 s between pieces) ends those connections.
  std::vector<std::unique_ptr<RawHttpConnection>> stalled;
  // Unlike the previous test, every place is taken, so the next state request has to wait.
  for (size_t i = 0; i < kStateRepliesAtOnce; ++i) {
    stalled.push_back(std::make_unique<RawHttpConnection>(dash.port()));
    ASSERT_TRUE(stalled.back()->send(kGetState));
  }
  // Lets the stalled requests take their places first; should one still come after the
  // waiting request, it holds its place a write limit longer, which the closing wait allows.
  std::this_thread::sleep_for(1500ms);
  // Opened after the sleep so that, normally, it queues behind all the stalled requests.
  RawHttpConnection waiting(dash.port());
  ASSERT_TRUE(waiting.send(kGetState));
  // 60 s leaves room for the 30 s write limit to expire, plus one more limit for a late stalled
  // request.
  auto state = waiting.read_reply(false, 60s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->header("Content-Length"), std::to_string(state->body.size()));
  // Each stalled client must be cut off by the server within 45 s, not merely outlived.
  for (auto& c : stalled) EXPECT_TRUE(c->closed_by_peer(45s));
}

TEST(DashboardServer, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
  Dashboard dash;
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // One successful exchange first, so the daemon has opened whatever descriptors serving needs
  // before they are counted.
  ASSERT_TRUE(dash.exchange(get));
  // Room for two more descriptors, then more connections than that.
  size_t open_fds = 0;
  // Each entry in /proc/<pid>/fd is one open descriptor of the daemon; the entry itself is not
  // used.
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", dash.pid()))) {
    (void)entry;
    ++open_fds;
  }
  // "--nofile=N:" sets only the soft limit and leaves the hard limit as it is; N = current count +
  // 2.
  auto limit = test::run_process(
      {"/usr/bin/prlimit", fmt::format("--pid={}", dash.pid()), fmt::format("--nofile={}:", open_fds + 2)}, dash.dir().path());
  ASSERT_EQ(limit.exit_code, 0) << limit.err;
  {
    std::vector<std::unique_ptr<RawHttpConnection>> crowd;
    // Eight connections exceed the two free descriptors, so accept fails for some of them.
    for (int i = 0; i < 8; ++i) {
      crowd.push_back(std::make_unique<RawHttpConnection>(dash.port()));
      // The result is not checked: with accept failing, a send may still land in the listen queue.
      crowd.back()->send(get);
    }
    // Some are served; the others wait in the listen queue while accept fails.
    EXPECT_TRUE(crowd.front()->read_reply());
  }
  // Raises the soft limit to 1024 again, so the queued and new connections can be accepted.
  auto restore = test::run_process({"/usr/bin/prlimit", fmt::format("--pid={}", dash.pid()), "--nofile=1024:"},
                                   dash.dir().path());
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  auto reply = dash.exchange(get);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The log must not contain the exit line: the accept loop must have paused rather than stopped.
  EXPECT_FALSE(dash.has("web dashboard exited")) << dash.log();
}

// The state reply without its clock reading: what a refused request must leave unchanged.
std::string state_without_time(const Dashboard& dash) {
  auto reply = dash.exchange("GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // A fixed string instead of a body, so that a missing reply also shows up as a changed state.
  if (!reply) return "no reply";
  // Cuts the body at the server_time key; if the key were missing, find gives npos and the whole
  // body is kept.
  return reply->body.substr(0, reply->body.find("\"server_time\""));
}

// Each case either draws 403 and must leave neither a config file nor a changed state, or passes
// and, for POST, writes the config.
TEST(DashboardServer, HostAndCrossOriginGuards) {
  Dashboard dash;
  const auto config_file = dash.dir() / "quillon.toml";
  const std::string forbidden_host = "Forbidden: unexpected Host header";
  const std::string forbidden_origin = "Forbidden: cross-origin request";
  const std::string self = fmt::format("127.0.0.1:{}", dash.port());
  struct Case {
    std::string method;
    std::string headers;  // every header but Content-Type and Content-Length
    int status;
    std::string body;     // for a 403
    std::string version = "1.1";
  };
  // A duplicate Host fails if any copy is foreign; localhost is matched case-insensitively on any
  // port; with no Host at all (in HTTP/1.0 and 1.1) the request passes; Sec-Fetch-Site same-origin
  // or none passes whatever Origin says, while cross-site fails even with a matching Origin; an
  // Origin must agree in scheme, host and port; in the last case a GET passes despite cross-site
  // markers.
  const std::vector<Case> cases = {
      {"GET", "Host: evil.example\r\n", 403, forbidden_host},
      {"POST", "Host: evil.example\r\n", 403, forbidden_host},
      {"POST", "Host: localhost.evil.example\r\n", 403, forbidden_host},
      {"POST", "Host: 127.0.0.2\r\n", 403, forbidden_host},
      {"POST", "Host: [::2]:80\r\n", 403, forbidden_host},
      {"POST", "Host: localhost\r\nHost: evil.example\r\n", 403, forbidden_host},
      {"POST", "Host: localhost\r\nAccept: */*\r\nHost: evil.example\r\n", 403, forbidden_host},
      {"GET", "Host: LocalHost:1\r\n", 200, ""},
      {"GET", "Host: [::1]\r\n", 200, ""},
      {"GET", "Host: 127.0.0.1\r\n", 200, ""},
      {"POST", "", 200, "", "1.0"},
      {"POST", "", 200, ""},
      {"POST", "Host: localhost\r\n", 200, ""},
      {"POST", "Host: localhost\r\nSec-Fetch-Site: cross-site\r\n", 403, forbidden_origin},
      {"POST", "Host: localhost\r\nSec-Fetch-Site: same-site\r\n", 403, forbidden_origin},
      {"POST", "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://" + self + "\r\n", 403,
       forbidden_origin},
      {"POST", "Host: localhost\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", 200, ""},
      {"POST", "Host: localhost\r\nSec-Fetch-Site: none\r\n", 200, ""},
      {"POST", "Host: localhost\r\nOrigin: null\r\n", 403, forbidden_origin},
      {"POST", "Host: " + self + "\r\nOrigin: http://evil.example\r\n", 403, forbidden_origin},
      {"POST", "Host: " + self + "\r\nOrigin: https://" + self + "\r\n", 403, forbidden_origin},
      {"POST", "Host: localhost:1\r\nOrigin: http://localhost:2\r\n", 403, forbidden_origin},
      {"POST", "Host: " + self + "\r\nOrigin: http://" + self + "\r\n", 200, ""},
      {"GET", "Host: localhost\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    auto label = c.method + " " + c.headers;
    // Removed before each case, so that its existence afterwards shows what this case alone did.
    std::filesystem::remove(config_file);
    // Taken before the request, to prove that a refused request changes nothing.
    const std::string before = state_without_time(dash);
    std::string request;
    if (c.method == "GET") {
      // The GET cases go to the state route, which changes nothing, so only the status is judged
      // for them.
      request = fmt::format("GET /api/state HTTP/{}\r\n{}\r\n", c.version, c.headers);
    } else {
      const std::string body = "{\"config\":{}}";
      request = fmt::format("POST /api/config HTTP/{}\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            c.version, c.headers, body.size(), body);
    }
    auto reply = dash.exchange(request);
    ASSERT_TRUE(reply) << label;
    EXPECT_EQ(reply->status, c.status) << label << reply->body;
    if (c.status == 403) {
      EXPECT_EQ(reply->body, c.body) << label;
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << label;
      // A refused POST must not have written the config file.
      EXPECT_FALSE(std::filesystem::exists(config_file)) << label;
      EXPECT_EQ(state_without_time(dash), before) << label;
    } else if (c.method == "POST") {
      EXPECT_TRUE(std::filesystem::exists(config_file)) << label;
    }
  }
}

TEST(DashboardServer, IPv6LoopbackAcceptsItsOwnBracketedHost) {
  // Binds the IPv6 loopback, which the constructor brackets as "[::1]:port".
  Dashboard dash("", "::1");
  // The client connects over IPv6 as well.
  RawHttpConnection conn(dash.port(), "::1");
  ASSERT_TRUE(conn.send(fmt::format("GET /api/state HTTP/1.1\r\nHost: [::1]:{}\r\n\r\n", dash.port())));
  auto reply = conn.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(DashboardServer, AnAddressOffLoopbackIsRefusedBeforeBindingAndTheRestRunsOn) {
  for (const std::string addr : {"0.0.0.0:0", "[::]:0", "192.0.2.1:8765", "[::ffff:127.0.0.1]:0"}) {
    test::TempDir dir;
    // No --config is given; the daemon runs with its defaults in a fresh directory.
    test::ChildProcess daemon({test::quillon_binary().string(), "--web", addr}, dir.path());
    auto log = [&] { return test::read_file(dir / "quillon.log"); };
    ASSERT_TRUE(test::wait_until([&] { return log().find("web dashboard exited") != std::string::npos; }, 10s))
        << log();
    // The exact error line, including its level and the address as given, must appear in the log.
    EXPECT_NE(log().find(fmt::format(
                  " ERROR quillon: web dashboard exited error=refuse dashboard address {}: the dashboard has no "
                  "authentication; bind it to 127.0.0.1 or [::1] and reach it through an SSH tunnel or an "
                  "authenticating reverse proxy\n",
                  addr)),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("web ui listening"), std::string::npos);
    // The scheduler still starts after the dashboard refuses to bind, so the daemon stays useful.
    EXPECT_TRUE(test::wait_until([&] { return log().find("renewal scheduler started") != std::string::npos; }, 10s));
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGINT);
    // Exit status 0 shows the refusal did not make the daemon fail as a whole.
    EXPECT_EQ(daemon.wait(10s), 0);
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The reply's elapsed_ms checked as an integer, then written as 0.
std::string pin_elapsed(const std::string& json) {
  // Captures only digits, so a negative, fractional or quoted value fails the search.
  static const std::regex elapsed(R"("elapsed_ms":([0-9]+))");
  // The search is checked so that a reply without elapsed_ms cannot pass once the value is pinned.
  EXPECT_TRUE(std::regex_search(json, elapsed)) << json;
  // Every match is rewritten, so the expected strings can use a fixed 0.
  return std::regex_replace(json, elapsed, R"("elapsed_ms":0)");
}

TEST(DashboardActions, RoutesReachTheActionsWithTheDecodedName) {
  // The fake CGP server knows one domain, whose mixed case must survive decoding and reach the
  // action unchanged.
  test::FakeCgpServer fake;
  fake.add_domain("Mixed.Example");
  const CgpConfig cgp = fake.config();
  // The dashboard's only config is the [cgp] section pointing at the fake.
  Dashboard dash(fmt::format("[cgp]\nhost = \"{}\"\nport = {}\nadmin_user = \"{}\"\nadmin_pass = \"{}\"\n", cgp.host,
                             cgp.port, cgp.admin_user, cgp.admin_pass));
  auto post = [&](const std::string& path) {
    auto reply = dash.exchange(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", path));
    EXPECT_TRUE(reply);
    // Returns an empty string after a failed exchange, so the caller's comparison also fails.
    if (!reply) return std::string();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    return pin_elapsed(reply->body);
  };
  // The common tail of the errors for names rejected before any CLI command is built.
  const std::string unsafe = " is not safe to put into a CLI command\"}";
  struct Case {
    std::string path, body;
  };
  // Refused names: disable checks the store and finds no row for "a/b"; discover, renew and enable
  // reject CR LF, a space and '{'; test-renewal rejects the host "h:1". Each is still a 200 with
  // ok false.
  const Case refused[] = {
      {"/api/domain/a%2Fb/disable",
       R"({"ok":false,"domain":"a/b","summary":"","elapsed_ms":0,"error":"db set_status: no such domain: a/b"})"},
      {"/api/domain/%0D%0A/discover",
       R"({"ok":false,"domain":"\r\n","summary":"","elapsed_ms":0,"error":"domain name \"\\r\\n\")" + unsafe},
      {"/api/domain/a%20b/renew",
       R"({"ok":false,"domain":"a b","summary":"","elapsed_ms":0,"error":"domain name \"a b\")" + unsafe},
      {"/api/domain/%7B/enable",
       R"({"ok":false,"domain":"{","summary":"","elapsed_ms":0,"error":"domain name \"{\")" + unsafe},
      {"/api/domain/h%3A1/test-renewal",
       R"({"ok":false,"domain":"h:1","summary":"","elapsed_ms":0,"error":"http-01: invalid host name \"h:1\""})"},
  };
  for (const auto& c : refused) EXPECT_EQ(post(c.path), c.body) << c.path;
  // None of the refused names may have caused a connection to the fake server.
  EXPECT_EQ(fake.connections_accepted(), 0);

  EXPECT_EQ(post("/api/domain/Mixed.Example/discover"),
            R"({"ok":true,"domain":"Mixed.Example","summary":"NoCert","elapsed_ms":0,"error":null})");
  // A full discovery lists every domain of the fake; its summary counts the one domain as no_cert.
  EXPECT_EQ(post("/api/discover"),
            R"({"ok":true,"summary":"total=1 active=0 mismatched=0 no_cert=1 ineligible=1 sans_dropped=1 errors=0",)"
            R"("elapsed_ms":0,"error":null})");
  // The two actions that reached the fake sent QUIT twice between them.
  EXPECT_EQ(fake.received("QUIT").size(), 2u);
}

std::string toml_for(const test::FakeCgpServer& fake, const std::string& extra = "") {
  const CgpConfig cgp = fake.config();
  return fmt::format("[cgp]\nhost = \"{}\"\nport = {}\nadmin_user = \"{}\"\nadmin_pass = \"{}\"\n{}", cgp.host,
                     cgp.port, cgp.admin_user, cgp.admin_pass, extra);
}

std::string post_request(const std::string& path) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", path);
}

TEST(DashboardActions, TheProbeFetchesThroughTheProxyOfTheDaemonOnly) {
  test::TempDir web_root;
  const auto challenge = web_root.path() / "challenge";
  // Serves a file from the challenge directory named by the last segment of the target, or a 404
  // when there is none.
  test::FakeWeb web([&](boost::asio::ip::tcp::socket& s, const std::string& target) {
    const auto file = challenge / target.substr(target.rfind('/') + 1);
    test::send_all(s, std::filesystem::exists(file) ? test::answer("200 OK", test::read_file(file))
                                                     : test::answer("404 Not Found", ""));
  });
  test::FakeCgpServer fake;
  const std::string toml = toml_for(fake, fmt::format("[acme]\ndirectory_url = \"https://127.0.0.1:1/dir\"\n"
                                                  "contact_email = \"a@example.com\"\nhttp01_dir = \"{}\"\n",
                                                  challenge.string()));
  // HTTP_PROXY points the daemon at the fake server; http_proxy and NO_PROXY are set empty so that
  // neither can change the route the request takes.
  Dashboard dash(toml, "127.0.0.1", {{"HTTP_PROXY", web.proxy_url()}, {"http_proxy", ""}, {"NO_PROXY", ""}});
  auto reply = dash.exchange(post_request("/api/domain/Probe.Example/test-renewal"));
  ASSERT_TRUE(reply);
  // Exactly one fetch reached the fake, and it came through the proxy, so the target is an
  // absolute URL.
  ASSERT_EQ(web.targets().size(), 1u);
  const std::string url = web.targets()[0];
  // The URL keeps the domain's case as given.
  EXPECT_TRUE(url.starts_with("http://Probe.Example/.well-known/acme-challenge/quillon-probe-")) << url;
  EXPECT_EQ(pin_elapsed(reply->body),
            R"({"ok":true,"domain":"Probe.Example","summary":"http-01 )" "\xC2\xB7" R"( HTTP-01 path verified end-to-end via )" +
                url + R"(","elapsed_ms":0,"error":null})");
  // The probe file is removed once the check is done.
  EXPECT_TRUE(std::filesystem::is_empty(challenge));
  // The probe never touches the CGP server.
  EXPECT_EQ(fake.connections_accepted(), 0);
}

TEST(DashboardActions, AFullDiscoveryHoldsTheStoreWhileOtherRequestsGoOn) {
  test::FakeCgpServer fake;
  fake.add_domain("a.example");
  // Both discoveries' listings are slow.
  fake.fault("LISTDOMAINS", test::CgpFault::delayed(1500ms), 2);
  Dashboard dash(toml_for(fake));
  using Clock = std::chrono::steady_clock;
  struct Timed {
    std::optional<test::HttpReply> reply;
    Clock::time_point at;
  };
  // Sends the request, then reads the reply on its own thread, noting when it arrived; the
  // connection is captured by reference and outlives the future, because get() is called before
  // the connections go out of scope.
  auto start = [&](test::RawHttpConnection& c, const std::string& request) {
    EXPECT_TRUE(c.send(request));
    return std::async(std::launch::async, [&c] {
      auto r = c.read_reply(false, 20s);
      return Timed{std::move(r), Clock::now()};
    });
  };
  test::RawHttpConnection first(dash.port()), second(dash.port()), state(dash.port()), probe(dash.port());
  auto first_done = start(first, post_request("/api/discover"));
  // When the first LISTDOMAINS has arrived, the first discovery is under way and holds the store.
  ASSERT_TRUE(test::wait_until([&] { return fake.received("LISTDOMAINS").size() == 1; }, 10s));
  auto second_done = start(second, post_request("/api/discover"));
  // The second logs in at once, while the first still holds the store.
  ASSERT_TRUE(test::wait_until([&] { return fake.received("PASS").size() == 2; }, 10s));
  auto state_done = start(state, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // "h%3A1" is refused before the store or the fake is reached, so its reply must not wait for
  // either discovery.
  auto probe_done = start(probe, post_request("/api/domain/h%3A1/test-renewal"));
  Timed p = probe_done.get();
  // Still one LISTDOMAINS when the probe is answered: the second discovery is waiting for the
  // store, not listing.
  EXPECT_EQ(fake.received("LISTDOMAINS").size(), 1u);
  Timed a = first_done.get(), b = second_done.get(), s = state_done.get();
  ASSERT_TRUE(a.reply && b.reply && s.reply && p.reply);
  // The probe finished before the first discovery.
  EXPECT_LT(p.at, a.at);
  // The discoveries finish one after the other, in the order they started.
  EXPECT_LT(a.at, b.at);
  const std::string done =
      R"({"ok":true,"summary":"total=1 active=0 mismatched=0 no_cert=1 ineligible=1 sans_dropped=1 errors=0",)"
      R"("elapsed_ms":0,"error":null})";
  EXPECT_EQ(pin_elapsed(a.reply->body), done);
  EXPECT_EQ(pin_elapsed(b.reply->body), done);
  // The state waited for the discovery: it shows the row the discovery wrote. (Which reader
  // thread wakes first is the scheduler's choice, so the arrival times cannot tell.)
  EXPECT_NE(s.reply->body.find(R"("domain":"a.example")"), std::string::npos) << s.reply->body;
  // Each discovery ended its session once, two QUIT commands in all.
  EXPECT_EQ(fake.received("QUIT").size(), 2u);
}

}  // namespace
}  // namespace quillon
