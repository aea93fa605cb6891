/*
 * Tests for the Cloudflare dns-01 provider, in four groups. The first checks its pure helpers:
 * envelope parsing, record naming, the creation body and path-segment encoding. The second runs it
 * over HTTPS against FakeCloudflare and checks the exact requests sent, the rendered errors, and
 * that only a successful creation is remembered by challenge token for a later cleanup. The third
 * runs full issuance against Pebble, directly and through a proxy. The last starts the fake as a
 * standalone program. Environment variables are swapped per test through EnvGuard, and logging can
 * be set up only once per process.
 */
#include "dns_cloudflare.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "fakes/pebble.hpp"
#include "json_reader.hpp"
#include "logging.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::CfAnswer;
using test::FakeCloudflare;

// Each call builds a fresh Runtime and blocks until the task finishes, so a result or an exception
// reaches the caller directly.
template <class T>
T run(Task<T> task) {
  Runtime rt;
  return rt.block_on(std::move(task));
}

// Runs `task`; the rendered failure, or "" on success.
std::string outcome(Task<void> task) {
  // Only Error and its subclasses are caught; any other exception escapes and fails the test.
  // Because success maps to "", comparing with "" asserts that the call succeeded.
  try {
    run(std::move(task));
    return "";
  } catch (const Error& e) {
    return e.render();
  }
}

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The old value, or nullopt when the variable was unset, is captured before setenv overwrites
  // it. This lets the destructor tell an unset variable from an empty one.
  explicit EnvGuard(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  // A saved nullopt is unset rather than set to an empty string, so a variable that was absent
  // before the test is absent again afterwards.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // Names are stored as std::string copies, so restoring does not depend on the lifetime of the
  // caller's const char* values.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// This token is searched for in error texts and in the log file, to show that it never appears in
// either.
constexpr const char* kToken = "cf-tok-Zq8rT1x";
constexpr const char* kZone = "zone-7f3a";

// A provider aimed at the fake, with no propagation wait.
struct Rig {
  // Members are built in declaration order: the fake exists first, so its CA file and API base can
  // be read by the next two initialisers.
  FakeCloudflare fake;
  // Declared before dns, so SSL_CERT_FILE already points at the fake's CA when dns is built.
  // Because members are destroyed in reverse order, the variable also stays set until dns is gone.
  EnvGuard env;
  CloudflareDns dns;
  // The request limit defaults to 15s; the answer tables pass 2s so that a stalled body fails
  // quickly. The propagation wait is always zero here.
  explicit Rig(std::chrono::milliseconds limit = 15s)
      : fake(FakeCloudflare::Options{.zone_id = kZone, .token = kToken}),
        env({{"SSL_CERT_FILE", fake.ca_file().string()}}),
        dns(CloudflareConfig{kToken, kZone},
            CloudflareOptions{.api_base = fake.api_base(), .propagation_wait = 0ms, .request_limit = limit}) {
  }
  // Used to fill the "{url}" placeholder in expected transport errors, which name the full request
  // URL.
  std::string records_url() const { return fake.api_base() + "/zones/" + kZone + "/dns_records"; }
};

// ------------------------------------------------------------------ pure parts

TEST(ApiEnvelope, ReadsTheThreeMembersAndIgnoresTheRest) {
  // Members outside success, errors and result, such as "messages", are ignored rather than
  // refused.
  auto e = ApiEnvelope<RecordResult>::parse(
      R"({"messages":[],"result":{"id":"372e67954025e0ba6aaa6d586b9e0b59","type":"TXT"},"success":true,"errors":[]})");
  EXPECT_TRUE(e.success);
  EXPECT_TRUE(e.errors.empty());
  ASSERT_TRUE(e.result);
  EXPECT_EQ(e.result->id, "372e67954025e0ba6aaa6d586b9e0b59");

  // Error entries keep their order and values, including a negative code and an empty message. A
  // null result yields an empty optional.
  auto f = ApiEnvelope<RecordResult>::parse(
      R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"},{"code":-1,"message":""}],"result":null})");
  EXPECT_FALSE(f.success);
  EXPECT_EQ(f.errors, (std::vector<ApiError>{{9109, "Invalid access token"}, {-1, ""}}));
  EXPECT_FALSE(f.result);

  // AnyResult accepts any JSON value as the result. A body without an "errors" member yields an
  // empty list rather than an error.
  auto g = ApiEnvelope<AnyResult>::parse(R"({"success":true,"result":[1,{"x":null}]})");
  EXPECT_TRUE(g.success);
  EXPECT_TRUE(g.result);
  EXPECT_TRUE(ApiEnvelope<AnyResult>::parse(R"({"success":true})").errors.empty());
}

// Each body must be refused with exactly this rendered text: a field path, the message, then the
// line and column. In the last case the 1 MiB string is cut to 256 bytes plus "… (1048320 more
// bytes)". Its column, 13 + 1048576 = 1048589, is the closing quote: it follows the 12 characters
// of {"success":" and the string itself.
TEST(ApiEnvelope, ShapesItRefuses) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>502 Bad Gateway</html>", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct ApiEnvelope at line 1 column 0"},
      {R"({"errors":[]})", "missing field `success` at line 1 column 13"},
      {R"({"success":"true"})",
       "success: invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"success":true,"success":true})", "duplicate field `success` at line 1 column 25"},
      {R"({"success":false,"errors":null})",
       "errors: invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"success":false,"errors":[{"code":1.5,"message":"m"}]})",
       "errors[0].code: invalid type: floating point `1.5`, expected i64 at line 1 column 38"},
      {R"({"success":false,"errors":[{"code":1}]})",
       "errors[0]: missing field `message` at line 1 column 37"},
      {R"({"success":true,"result":{"name":"x"}})", "result: missing field `id` at line 1 column 37"},
      {R"({"success":true,"result":{"id":5}})",
       "result.id: invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"success":true} x)", "trailing characters at line 1 column 18"},
      {R"({"success":")" + std::string(1 << 20, 't') + R"("})",
       "success: invalid type: string \"" + std::string(256, 't') + "\"\u2026 (" +
           std::to_string((1 << 20) - 256) + " more bytes), expected a boolean at line 1 column " +
           std::to_string(13 + (1 << 20))},
  };
  // Returning from parse counts as a failure; only json::ReadError is treated as the expected
  // outcome.
  for (const auto& c : cases) {
    try {
      ApiEnvelope<RecordResult>::parse(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.render(), c.text) << c.body;
    }
  }
}

// Only trailing dots are stripped. Leading and doubled dots, spaces and case are kept, and an
// empty domain still yields the prefix and its dot.
TEST(CloudflareDns, RecordNameBodyAndPathSegment) {
  EXPECT_EQ(CloudflareDns::record_name("example.com"), "_acme-challenge.example.com");
  EXPECT_EQ(CloudflareDns::record_name("example.com..."), "_acme-challenge.example.com");
  EXPECT_EQ(CloudflareDns::record_name(".Ex ample..com."), "_acme-challenge..Ex ample..com");
  EXPECT_EQ(CloudflareDns::record_name(""), "_acme-challenge.");
  // Content is JSON-escaped, the member order is fixed and the TTL is always 60.
  EXPECT_EQ(CloudflareDns::creation_body("_acme-challenge.a.test", "v\"al"),
            R"({"type":"TXT","name":"_acme-challenge.a.test","content":"v\"al","ttl":60})");
  EXPECT_EQ(CloudflareDns::path_segment("372e67954025e0ba6aaa6d586b9e0b59"),
            "372e67954025e0ba6aaa6d586b9e0b59");
  // Everything but letters, digits and - . _ ~ is percent-encoded with uppercase hex. A multi-byte
  // UTF-8 character is encoded byte by byte, so é becomes %C3%A9.
  EXPECT_EQ(CloudflareDns::path_segment("a/b?c#d e%f.g_h~i-j\xc3\xa9"),
            "a%2Fb%3Fc%23d%20e%25f.g_h~i-j%C3%A9");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // Built with default options, it reports dns-01 without any request being made.
  EXPECT_EQ(CloudflareDns(CloudflareConfig{"tok", "zone"}).challenge_type(), "dns-01");
}

// ------------------------------------------------------------------ against the fake API

TEST(CloudflareDns, OnePostWithTheExactBodyAndOneDeleteOfTheReturnedId) {
  // One fresh rig, so the request list holds exactly what this test sends.
  Rig rig;
  rig.fake.next_record_id("372e67954025e0ba6aaa6d586b9e0b59");
  // The domain ends with a dot, and the record name in the POST body below carries no trailing
  // dot.
  EXPECT_EQ(outcome(rig.dns.present("a.quillon.test.", "tok-1", "dGhlIHZhbHVl_-")), "");
  EXPECT_EQ(outcome(rig.dns.cleanup("a.quillon.test.", "tok-1")), "");
  // The entry is gone with the first cleanup.
  EXPECT_EQ(outcome(rig.dns.cleanup("a.quillon.test.", "tok-1")), "");

  // The fake records requests in arrival order. Two entries also show that the second cleanup sent
  // nothing.
  auto requests = rig.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, std::string("/client/v4/zones/") + kZone + "/dns_records");
  EXPECT_EQ(post.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.body,
            R"({"type":"TXT","name":"_acme-challenge.a.quillon.test","content":"dGhlIHZhbHVl_-","ttl":60})");
  const auto& del = requests[1];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target,
            std::string("/client/v4/zones/") + kZone + "/dns_records/372e67954025e0ba6aaa6d586b9e0b59");
  EXPECT_EQ(del.header("Authorization"), std::string("Bearer ") + kToken);
  // The DELETE carries no body at all, not even an empty JSON object.
  EXPECT_EQ(del.body, "");
  EXPECT_TRUE(rig.fake.records().empty());
}

// The id returned by the fake is checked before it is remembered. Ids with reserved characters,
// the dot segments, the empty id and a 65-character id are refused; a 32-character hex id and
// "rec-1" are kept. Refusal messages omit the record name, unlike API errors.
TEST(CloudflareDns, ARecordIdArrivesAsOnePathSegment) {
  struct Case {
    std::string id;
    std::string error;  // "" when the id is used
  };
  const std::string hex(32, 'f');
  const std::string long_id(65, 'a');
  const Case cases[] = {
      {"a/b?c#d %e", R"(create TXT: unusable record id "a/b?c#d %e")"},
      {".", R"(create TXT: unusable record id ".")"},
      {"..", R"(create TXT: unusable record id "..")"},
      {"", R"(create TXT: unusable record id "")"},
      {long_id, "create TXT: unusable record id \"" + long_id + "\""},
      {hex, ""},
      {"rec-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new rig for each case, so no request or record carries over between ids.
    Rig rig;
    rig.fake.next_record_id(c.id);
    EXPECT_EQ(outcome(rig.dns.present("b.quillon.test", "t", "v")), c.error);
    EXPECT_EQ(outcome(rig.dns.cleanup("b.quillon.test", "t")), "");
    auto requests = rig.fake.requests();
    // A refused id still leaves the created record on the fake, because nothing was stored for
    // cleanup to delete.
    if (!c.error.empty()) {
      // Nothing kept for the cleanup: no DELETE, and the record stays where it was made.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(rig.fake.records().size(), 1u);
    } else {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].method, "DELETE");
      EXPECT_EQ(requests[1].target, std::string("/client/v4/zones/") + kZone + "/dns_records/" + c.id);
      EXPECT_TRUE(rig.fake.records().empty()) << "the fake did not find the record the id names";
    }
  }
}

// Ids are kept per token: the second present replaces "first" with "second", so cleanup deletes
// only the newer record and the older one is left on the fake.
TEST(CloudflareDns, ASecondPresentForOneTokenKeepsOnlyTheNewerId) {
  Rig rig;
  rig.fake.next_record_id("first");
  EXPECT_EQ(outcome(rig.dns.present("c.quillon.test", "t", "v1")), "");
  rig.fake.next_record_id("second");
  EXPECT_EQ(outcome(rig.dns.present("c.quillon.test", "t", "v2")), "");
  EXPECT_EQ(outcome(rig.dns.cleanup("c.quillon.test", "t")), "");
  auto requests = rig.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[2].target.ends_with("/dns_records/second")) << requests[2].target;
  auto left = rig.fake.records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "first");
}

// The success member decides the outcome, not the HTTP status: a 400 with success true is
// accepted. Failures render as "create TXT <name>: " followed by the kind. In the 4 KiB case the
// joined text is "1:" plus 1048576 bytes plus "; 2:second", which is 1048588 bytes. The first 4096
// bytes are kept ("1:" plus 4094 m) and 1044492 are reported as remaining. The long page gives
// 5000 - 4096 = 904.
TEST(CloudflareDns, CreationAnswersTable) {
  const std::string name = "_acme-challenge.d.quillon.test";
  const std::string context = "create TXT " + name + ": ";
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  const std::string long_page = std::string(5000, 'x');
  const std::string huge_message(1 << 20, 'm');
  struct Case {
    std::string what;
    CfAnswer answer;
    std::string error;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"error status, success true", CfAnswer::reply(400, R"({"success":true,"result":{"id":"r1"}})"), ""},
      {"success false without errors", CfAnswer::reply(200, R"({"success":false})"),
       context + "cloudflare API error (HTTP 200 OK): "},
      {"two error entries",
       CfAnswer::reply(403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"},)"
                            R"({"code":1003,"message":"Invalid or missing zone id."}],"result":null})"),
       context + "cloudflare API error (HTTP 403 Forbidden): 9109:Invalid access token; 1003:Invalid or "
                 "missing zone id."},
      {"messages joined, then cut at 4 KiB",
       CfAnswer::reply(400, R"({"success":false,"errors":[{"code":1,"message":")" + huge_message +
                                R"("},{"code":2,"message":"second"}]})"),
       context + "cloudflare API error (HTTP 400 Bad Request): 1:" + std::string(4094, 'm') + "\u2026 (" +
           std::to_string(huge_message.size() + 2 + 10 - 4096) + " more bytes)"},
      {"code without a reason phrase",
       CfAnswer::reply(599, R"({"success":false,"errors":[{"code":1,"message":"m"}]})"),
       context + "cloudflare API error (HTTP 599 <unknown status code>): 1:m"},
      {"HTML page", CfAnswer::reply(502, html),
       context +
           "cloudflare returned non-JSON or unexpected shape (HTTP 502 Bad Gateway): expected value at line "
           "1 "
           "column 1 \u2014 body: " +
           html},
      {"empty body", CfAnswer::reply(200, ""),
       context + "cloudflare returned non-JSON or unexpected shape (HTTP 200 OK): EOF while parsing a value "
                 "at line 1 "
                 "column 0 \u2014 body: "},
      {"success missing", CfAnswer::reply(200, R"({"result":{"id":"x"}})"),
       context + "cloudflare returned non-JSON or unexpected shape (HTTP 200 OK): missing field `success` at "
                 "line 1 "
                 "column 21 \u2014 body: {\"result\":{\"id\":\"x\"}}"},
      {"long page cut at 4 KiB", CfAnswer::reply(500, long_page),
       context +
           "cloudflare returned non-JSON or unexpected shape (HTTP 500 Internal Server Error): expected "
           "value at "
           "line 1 column 1 \u2014 body: " +
           std::string(4096, 'x') + "\u2026 (904 more bytes)"},
      {"null result", CfAnswer::reply(200, R"({"success":true,"errors":[],"result":null})"),
       "create TXT: no result"},
      {"no result", CfAnswer::reply(200, R"({"success":true})"), "create TXT: no result"},
      {"connection closed unanswered", CfAnswer::close(), "POST " + std::string("{url}") + ": ..."},
      {"headers, then the body stalls", CfAnswer::headers_only(200, R"({"success":true)"),
       context + "read response body: ..."},
  };
  for (const auto& c : cases) {
    // A 2s limit ends the stalled-body case quickly. DELETE is scripted so that a remembered id
    // can be cleaned up.
    Rig rig(2s);
    rig.fake.script("POST", c.answer);
    rig.fake.script("DELETE", CfAnswer::reply(200, R"({"success":true,"result":{"id":"r1"}})"));
    std::string error = outcome(rig.dns.present("d.quillon.test", "tok", "val"));
    std::string want = c.error;
    // The value 5 is the length of "{url}".
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, rig.records_url());
    // A trailing "..." marks a prefix match, and some detail must follow the prefix.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(error.starts_with(want) && error.size() > want.size()) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, want) << c.what;
    }
    // The API token must not appear in any rendered creation error.
    EXPECT_EQ(error.find(kToken), std::string::npos) << c.what;
    // Only a success is remembered: a cleanup then deletes, else it sends nothing.
    EXPECT_EQ(outcome(rig.dns.cleanup("d.quillon.test", "tok")), "") << c.what;
    auto requests = rig.fake.requests();
    // Two requests only when creation succeeded; otherwise cleanup sent nothing.
    ASSERT_EQ(requests.size(), c.error.empty() ? 2u : 1u) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(requests[1].target.ends_with("/dns_records/r1")) << c.what;
    }
  }
}

// A 300ms limit against a fake that never answers. The error must name the POST URL and say "timed
// out", well within the loose 10s bound.
TEST(CloudflareDns, AnUnansweredRequestEndsAtTheLimit) {
  Rig rig(300ms);
  rig.fake.script("POST", CfAnswer::silence());
  auto start = std::chrono::steady_clock::now();
  std::string error = outcome(rig.dns.present("e.quillon.test", "tok", "val"));
  EXPECT_TRUE(error.starts_with("POST " + rig.records_url() + ": ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Deletion errors carry no "create TXT" context. Any result counts as a successful deletion,
// whatever its shape.
TEST(CloudflareDns, DeletionAnswersTableAndNoRetry) {
  const std::string html = "<h1>oops</h1>";
  struct Case {
    std::string what;
    CfAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {"deleted", CfAnswer::reply(200, R"({"success":true,"result":{"id":"r"}})"), ""},
      {"deleted, any result", CfAnswer::reply(200, R"({"success":true,"result":"gone"})"), ""},
      {"API error",
       CfAnswer::reply(404,
                       R"({"success":false,"errors":[{"code":81044,"message":"Record does not exist."}]})"),
       "cloudflare API error (HTTP 404 Not Found): 81044:Record does not exist."},
      {"HTML page", CfAnswer::reply(500, html),
       "cloudflare returned non-JSON or unexpected shape (HTTP 500 Internal Server Error): expected value at "
       "line 1 "
       "column 1 \u2014 body: " +
           html},
      {"closed unanswered", CfAnswer::close(), "DELETE {url}: ..."},
      {"body stalls", CfAnswer::headers_only(200, "{"), "read response body: ..."},
  };
  for (const auto& c : cases) {
    Rig rig(2s);
    // A fixed id, so "{url}" expands to the records URL plus "/rec-1".
    rig.fake.next_record_id("rec-1");
    ASSERT_EQ(outcome(rig.dns.present("f.quillon.test", "tok", "val")), "") << c.what;
    rig.fake.script("DELETE", c.answer);
    std::string error = outcome(rig.dns.cleanup("f.quillon.test", "tok"));
    std::string want = c.error;
    if (auto at = want.find("{url}"); at != std::string::npos)
      want.replace(at, 5, rig.records_url() + "/rec-1");
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(error.starts_with(want) && error.size() > want.size()) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, want) << c.what;
    }
    // Not retried, and not put back: a second cleanup sends nothing.
    EXPECT_EQ(outcome(rig.dns.cleanup("f.quillon.test", "tok")), "") << c.what;
    // Exactly the POST and one DELETE: a failed delete is neither retried nor kept for the next
    // cleanup.
    EXPECT_EQ(rig.fake.requests().size(), 2u) << c.what;
  }
}

// Redirects are followed, and the token goes only to the host first asked.
TEST(CloudflareDns, RedirectsAreFollowedWithoutTakingTheTokenElsewhere) {
  Rig rig;
  const std::string path = std::string("/client/v4/zones/") + kZone + "/dns_records";
  // A relative Location on the same host. It is followed with the token and the same body, which
  // is checked in requests[1] below.
  rig.fake.script("POST", CfAnswer::reply(307, "").with_header("Location", path));
  EXPECT_EQ(outcome(rig.dns.present("r.quillon.test", "t", "v")), "");
  // The same fake under another host name.
  rig.fake.script("POST", CfAnswer::reply(307, "").with_header(
                              "Location", fmt::format("https://localhost:{}{}", rig.fake.port(), path)));
  // The second redirect names another host, so the followed request carries no Authorization and
  // the fake answers 403 with code 10000.
  EXPECT_EQ(outcome(rig.dns.present("r.quillon.test", "t2", "v")),
            "create TXT _acme-challenge.r.quillon.test: cloudflare API error (HTTP 403 Forbidden): "
            "10000:Authentication error");
  auto requests = rig.fake.requests();
  // The four requests are the two original POSTs, each followed by its redirected request. Only
  // the first pair created a record.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[3].header("Host"), fmt::format("localhost:{}", rig.fake.port()));
  EXPECT_FALSE(requests[3].header("Authorization"));
  EXPECT_EQ(rig.fake.records().size(), 1u);
}

TEST(CloudflareDns, CleanupOfATokenNeverPresentedSendsNothing) {
  Rig rig;
  // No id is stored for this token, so cleanup succeeds without any request.
  EXPECT_EQ(outcome(rig.dns.cleanup("g.quillon.test", "never")), "");
  EXPECT_TRUE(rig.fake.requests().empty());
}

// The fake is built without a token option, and the wait is 400ms; present must take at least that
// long and the record must already exist.
TEST(CloudflareDns, PresentWaitsThePropagationTimeAfterTheRecordExists) {
  FakeCloudflare fake({.zone_id = kZone});
  EnvGuard env({{"SSL_CERT_FILE", fake.ca_file().string()}});
  CloudflareDns dns(CloudflareConfig{kToken, kZone},
                    {.api_base = fake.api_base(), .propagation_wait = 400ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(dns.present("h.quillon.test", "t", "v")), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(fake.records().size(), 1u);
}

// The three events, with every target at TRACE: the token shows in none of them. One test,
// since logging is set up once per process.
TEST(CloudflareDns, EventsAndTheTokenKeptOutOfTheLog) {
  test::TempDir dir;
  ::unsetenv("QUILLON_LOG");
  auto guard = logging::init_logging(dir.path().string(), "t.log", "trace", std::chrono::system_clock::now());
  if (!logging::enabled(logging::Level::Trace, "quillon::dns_cloudflare"))
    GTEST_SKIP() << "trace filter not active";
  Rig rig;
  EXPECT_EQ(outcome(rig.dns.present("Mixed.Quillon.test..", "tok-a", "v")), "");
  EXPECT_EQ(outcome(rig.dns.cleanup("Mixed.Quillon.test..", "tok-a")), "");
  EXPECT_EQ(outcome(rig.dns.cleanup("x", "tok-unknown")), "");
  rig.fake.script("POST",
                  CfAnswer::reply(401, R"({"success":false,"errors":[{"code":10000,"message":"bad"}]})"));
  EXPECT_NE(outcome(rig.dns.present("y.quillon.test", "tok-b", "v")), "");
  guard.release();

  std::string text = test::read_file(dir / "t.log");
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  std::vector<std::string> events;
  // Each line is split at "\n"; a last line without a newline is taken whole and ends the loop.
  // The level is the first non-space run after the first space, and 26 is the length of "
  // quillon::dns_cloudflare: ".
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto target = line.find(" quillon::dns_cloudflare: ");
    if (target == std::string::npos) continue;
    auto level = line.find_first_not_of(' ', line.find(' '));
    events.push_back(line.substr(level, target - level) + " " + line.substr(target + 26));
  }
  // The domain is logged as given and the name with its trailing dots stripped. The
  // unknown-cleanup event names the challenge token, not the API token. The successful cleanup and
  // the failed present add no line from this target.
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          "INFO cloudflare TXT created domain=Mixed.Quillon.test.. name=_acme-challenge.Mixed.Quillon.test",
          "INFO cloudflare TXT propagation wait complete domain=Mixed.Quillon.test.. "
          "name=_acme-challenge.Mixed.Quillon.test",
          "DEBUG no recorded TXT id for token; nothing to clean token=tok-unknown",
      }));
}

// ------------------------------------------------------------------ real peers

// Directly, and with the production base through the proxy (the modes combined, as the
// real binary meets them).
TEST(CloudflareDnsPebble, IssuesThroughDns01WithTheRecordsBridgedToTheCaDns) {
  // A fresh Pebble and fake for each mode, so request counts and records do not mix.
  for (bool via_proxy : {false, true}) {
    SCOPED_TRACE(via_proxy ? "through the proxy" : "direct");
    test::Pebble pebble;
    FakeCloudflare fake(
        {.zone_id = kZone, .token = kToken, .bridge_url = pebble.challtestsrv_url(), .proxy = via_proxy});
    // Set after the fixture, which clears the proxy variables.
    std::optional<EnvGuard> env;
    if (via_proxy)
      env.emplace(std::initializer_list<std::pair<const char*, std::string>>{
          {"HTTPS_PROXY", fake.proxy_url()}, {"NO_PROXY", "127.0.0.1,localhost"}});
    // Without api_base the provider uses its default base, which HTTPS_PROXY routes to the fake in
    // proxy mode.
    CloudflareOptions options{.propagation_wait = 0ms};
    if (!via_proxy) options.api_base = fake.api_base();
    // Held in a shared_ptr, the form issue_certificate takes its provider in.
    auto dns = std::make_shared<CloudflareDns>(CloudflareConfig{kToken, kZone}, options);
    test::TempDir tmp;
    auto conn = open_store((tmp / "q.sqlite").string());
    const std::vector<std::string> names = {"dns.quillon.test", "www.dns.quillon.test"};
    try {
      auto account = run(acme::load_or_create_account(conn, pebble.directory_url(), "admin@quillon.test"));
      auto cert = run(acme::issue_certificate(account, names, dns));
      EXPECT_EQ(cert.sans, names);
      EXPECT_TRUE(cert.failed.empty());
      EXPECT_NE(cert.chain_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    } catch (const Error& e) {
      ADD_FAILURE() << e.render() << "\n" << pebble.logs();
    }
    // Validated over DNS, not HTTP, and every record withdrawn again.
    EXPECT_TRUE(pebble.validation_requests().empty());
    EXPECT_TRUE(fake.records().empty());
    int posts = 0, deletes = 0;
    for (const auto& r : fake.requests()) {
      posts += r.method == "POST";
      deletes += r.method == "DELETE";
      EXPECT_EQ(r.through_proxy, via_proxy);
    }
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(deletes, 2);
  }
}

TEST(CloudflareDnsPebble, ARecordThatNeverReachesTheCaDnsFailsValidation) {
  test::Pebble pebble;
  // Without a bridge, the record never reaches the DNS the CA queries.
  FakeCloudflare fake({.zone_id = kZone});  // no bridge
  auto dns = std::make_shared<CloudflareDns>(
      CloudflareConfig{kToken, kZone},
      CloudflareOptions{.api_base = fake.api_base(), .propagation_wait = 0ms});
  test::TempDir tmp;
  auto conn = open_store((tmp / "q.sqlite").string());
  auto account = run(acme::load_or_create_account(conn, pebble.directory_url(), "admin@quillon.test"));
  try {
    run(acme::issue_certificate(account, {"nodns.quillon.test"}, dns));
    FAIL() << "issued";
  } catch (const acme::IssueError& e) {
    // Issuance must fail as ValidationFailed, listing the one name.
    ASSERT_EQ(e.kind(), acme::IssueError::Kind::ValidationFailed) << e.render();
    ASSERT_EQ(e.failed().size(), 1u);
    EXPECT_EQ(e.failed()[0].name, "nodns.quillon.test");
  }
  // The record is still deleted after the failed validation.
  EXPECT_TRUE(fake.records().empty());
}

// A provider that publishes through the fixture's own TXT calls.
struct FixtureTxt : acme::ChallengeProvider {
  const test::Pebble& pebble;
  explicit FixtureTxt(const test::Pebble& p) : pebble(p) {}
  std::string challenge_type() const override { return "dns-01"; }
  Task<void> present(std::string domain, std::string, std::string value) override {
    pebble.set_txt("_acme-challenge." + domain, value);
    co_return;
  }
  Task<void> cleanup(std::string domain, std::string) override {
    pebble.clear_txt("_acme-challenge." + domain + ".");
    co_return;
  }
};

// Checks that the Pebble fixture alone answers dns-01, independent of CloudflareDns.
TEST(CloudflareDnsPebble, TheFixturesTxtCallsAnswerDns01) {
  test::Pebble pebble;
  test::TempDir tmp;
  auto conn = open_store((tmp / "q.sqlite").string());
  try {
    auto account = run(acme::load_or_create_account(conn, pebble.directory_url(), "admin@quillon.test"));
    auto cert =
        run(acme::issue_certificate(account, {"txt.quillon.test"}, std::make_shared<FixtureTxt>(pebble)));
    EXPECT_EQ(cert.sans, std::vector<std::string>{"txt.quillon.test"});
  } catch (const Error& e) {
    FAIL() << e.render() << "\n" << pebble.logs();
  }
}

// The production base through HTTPS_PROXY, as the real binary reaches the fake.
TEST(CloudflareDns, TheProductionBaseReachesTheFakeThroughTheProxy) {
  // The provider uses its default base here; the Host header below shows the requests were aimed
  // at api.cloudflare.com and reached the fake only through the proxy.
  FakeCloudflare fake({.zone_id = kZone, .token = kToken, .proxy = true});
  EnvGuard env({{"SSL_CERT_FILE", fake.ca_file().string()},
                {"HTTPS_PROXY", fake.proxy_url()},
                {"NO_PROXY", "127.0.0.1,localhost"}});
  CloudflareDns dns(CloudflareConfig{kToken, kZone}, CloudflareOptions{.propagation_wait = 0ms});
  EXPECT_EQ(outcome(dns.present("p.quillon.test", "t", "v")), "");
  EXPECT_EQ(outcome(dns.cleanup("p.quillon.test", "t")), "");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.through_proxy) << r.method;
    EXPECT_EQ(r.header("Host"), "api.cloudflare.com");
    // The token is sent because the request still goes to the host first asked.
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(requests[0].target, std::string("/client/v4/zones/") + kZone + "/dns_records");
  EXPECT_TRUE(fake.records().empty());
}

TEST(FakeCloudflareServer, RunsAsAProgramWithItsScriptAndLog) {
  test::TempDir dir;
  // The script answers DELETE with 500 and success false with no errors, so the cleanup error ends
  // in ": " with nothing after it.
  test::write_file(dir / "script.json", R"([{"method":"DELETE","status":500,"body":"{\"success\":false}"}])");
  test::ChildProcess child({FAKE_CLOUDFLARE_SERVER, "--ca-dir", test::TestCa::instance().dir().string(),
                            "--zone", kZone, "--token", kToken, "--proxy", "--script",
                            (dir / "script.json").string(), "--log", (dir / "requests.log").string()},
                           dir.path());
  std::string first_line;
  // The child's first stdout line carries its two ports. Up to 30s are allowed for it to appear,
  // and stderr is shown on a timeout.
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::string out = child.out();
        auto nl = out.find('\n');
        if (nl == std::string::npos) return false;
        first_line = out.substr(0, nl);
        return true;
      },
      30s))
      << child.err();
  int port = 0, proxy_port = 0;
  // Both integers must parse; a proxy port is printed because --proxy was given.
  ASSERT_EQ(std::sscanf(first_line.c_str(), "%d %d", &port, &proxy_port), 2) << first_line;
  EXPECT_GT(proxy_port, 0);

  // The child serves with the shared test CA, so its CA file is the one to trust.
  EnvGuard env({{"SSL_CERT_FILE", test::TestCa::instance().ca_file().string()}});
  CloudflareDns dns(
      CloudflareConfig{kToken, kZone},
      {.api_base = fmt::format("https://127.0.0.1:{}/client/v4", port), .propagation_wait = 0ms});
  EXPECT_EQ(outcome(dns.present("s.quillon.test", "t", "v")), "");
  EXPECT_EQ(outcome(dns.cleanup("s.quillon.test", "t")),
            "cloudflare API error (HTTP 500 Internal Server Error): ");
  // Closing stdin should make the child exit with status 0, after which its request log must show
  // both methods.
  child.close_stdin();
  EXPECT_EQ(child.wait(10s), 0) << child.err();
  std::string log = test::read_file(dir / "requests.log");
  EXPECT_NE(log.find(R"("method":"POST")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("method":"DELETE")"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillon
