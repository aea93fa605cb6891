// The renewal-readiness probe in process: HTTP-01 against a scripted web server reached as
// the plain-HTTP proxy, DNS-01 against the fake Cloudflare API.
#include "probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "dns_cloudflare.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "fakes/fake_web.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using boost::asio::ip::tcp;
using test::answer;
using test::FakeWeb;
using test::send_all;
using namespace std::chrono_literals;

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Saves each variable's current value (nullopt when unset) before setting it. A nullopt value in
  // the list unsets the variable.
  explicit EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  // Puts every saved value back, unsetting those that were unset before.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) set(name.c_str(), value);
  }

 private:
  // Uses setenv with overwrite set, so an existing value is replaced.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps the text after the last slash. With no slash, rfind gives npos, and npos + 1 wraps to 0,
// returning the whole string.
std::string file_of(const std::string& target) { return target.substr(target.rfind('/') + 1); }

// The error_code overload makes a missing directory give an empty list instead of throwing. The
// cleanup checks use this even where the directory may never have been created.
std::vector<std::string> probe_files(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with("quillon-probe-"))
      found.push_back(entry.path().filename().string());
  return found;
}

// A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kContent(kProbeContent);
// The three-byte UTF-8 sequence the probe's messages put between the URL and the result.
const std::string kArrow = "\xE2\x86\x92";

// Durations are truncated, not rounded: 1,999,999,900 ns gives 1999, and a negative duration gives
// 0.
TEST(ProbeBasics, ElapsedMillisecondsAreTruncated) {
  EXPECT_EQ(whole_millis(1999999900ns), 1999u);
  EXPECT_EQ(whole_millis(2s), 2000u);
  EXPECT_EQ(whole_millis(999999ns), 0u);
  EXPECT_EQ(whole_millis(-5ms), 0u);
}

// A 14-character prefix plus 32 lowercase hex digits; two calls in a row differ.
TEST(ProbeBasics, FileNamesAreFreshLowerCaseHex) {
  const std::string a = probe_file_name(), b = probe_file_name();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 14u + 32u);
  EXPECT_TRUE(a.starts_with("quillon-probe-"));
  for (char c : a.substr(14)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(kContent, "quillon renewal probe \xE2\x80\x94 safe to delete");
}

// In these rows an absent or empty token, or the exact eight-asterisk token, selects HTTP-01. Any
// other token shown, seven asterisks included, selects DNS-01.
TEST(ProbeBasics, ChoiceOfTheChallenge) {
  struct Case {
    std::optional<std::string> token;
    bool dns01;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {"********", false}, {"x", true}, {"*******", true}};
  for (const auto& c : cases) {
    Config config;
    if (c.token) config.cloudflare = CloudflareConfig{*c.token, "z"};
    EXPECT_EQ(probe_uses_dns01(config), c.dns01) << c.token.value_or("<none>");
  }
}

class Http01 : public ::testing::Test {
 protected:
  // Points HTTP_PROXY at the fake server and clears the other proxy variables, so the probe's
  // request reaches the fake as a proxy request. The guard restores them only after block_on has
  // returned.
  ProbeResult probe(const FakeWeb& web, std::string name = "probe.example") {
    EnvGuard env({{"HTTP_PROXY", web.proxy_url()},
                  {"http_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt}});
    return runtime.block_on(probe_http01(challenge.string(), std::move(name)));
  }
  // The web root serves the challenge directory.
  void serve_file(tcp::socket& s, const std::string& target, std::string_view suffix = {}) {
    auto path = challenge / file_of(target);
    if (!std::filesystem::exists(path)) {
      send_all(s, answer("404 Not Found", ""));
      return;
    }
    send_all(s, answer("200 OK", read_file(path) + std::string(suffix)));
  }

  test::TempDir dir;
  // The test never creates this directory; the refusal tests show the probe does not create it
  // either when the name is refused.
  std::filesystem::path challenge = dir.path() / "webroot" / "challenge";
  Runtime runtime;
};

TEST_F(Http01, AnswersOfTheWebServer) {
  struct Case {
    std::string label;
    FakeWeb::Script script;
    bool ok;
    // The message with {url} for the probe's URL.
    std::string message;
  };
  // Sends the same bytes whatever the target.
  auto fixed = [](std::string bytes) {
    return [bytes](tcp::socket& s, const std::string&) { send_all(s, bytes); };
  };
  const std::string status_fail =
      "fetched {url} " + kArrow + " HTTP {} (LE would see the same and fail validation)";
  // Fills only the first "{}", which is the status slot.
  auto status_message = [&](std::string status) {
    std::string m = status_fail;
    m.replace(m.find("{}"), 2, status);
    return m;
  };
  auto mismatch = [&](int bytes) {
    return "fetched {url} " + kArrow + " HTTP 200 but body mismatch (got " + std::to_string(bytes) +
           " bytes, expected our probe content). Some other server is responding on this path \xE2\x80\x94 "
           "webroot "
           "misconfigured.";
  };
  // The reason phrase in the messages is the standard one for the code: "404 Nope" reports "404
  // Not Found", and 599 reports "<unknown status code>". A 301 is not followed. A 204 is a
  // zero-byte mismatch. A five-byte body with one invalid byte reports 7 bytes, so the count is
  // not of raw bytes. Blanks and the trailing sequence around the file still match.
  const Case cases[] = {
      {"the file", [this](tcp::socket& s, const std::string& t) { serve_file(s, t); }, true,
       "HTTP-01 path verified end-to-end via {url}"},
      {"the file and CR LF", [this](tcp::socket& s, const std::string& t) { serve_file(s, t, "\r\n"); }, true,
       "HTTP-01 path verified end-to-end via {url}"},
      {"blanks around",
       [this](tcp::socket& s, const std::string& t) {
         send_all(s, answer("200 OK", " \t" + read_file(challenge / file_of(t)) + "\xC2\xA0\n"));
       },
       true, "HTTP-01 path verified end-to-end via {url}"},
      {"204", [](tcp::socket& s, const std::string&) { send_all(s, answer("204 No Content", "")); },
       false, mismatch(0)},
      {"404", fixed(answer("404 Not Found", "nope")), false, status_message("404 Not Found")},
      {"404 Nope", fixed(answer("404 Nope", "nope")), false, status_message("404 Not Found")},
      {"599", fixed(answer("599 Whatever", "")), false, status_message("599 <unknown status code>")},
      {"301", fixed(answer("301 Moved Permanently", "", "Location: http://elsewhere.example/x\r\n")), false,
       status_message("301 Moved Permanently")},
      {"5 bytes", fixed(answer("200 OK", "hello")), false, mismatch(5)},
      {"one invalid byte", fixed(answer("200 OK", "he\xFFlo")), false, mismatch(7)},
      {"404 whose body breaks off", fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort"),
       false, status_message("404 Not Found")},
  };
  // A new FakeWeb per row, so the recorded targets belong to this row alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWeb web(c.script);
    auto result = probe(web);
    // Exactly one request, so neither redirects nor retries happen.
    ASSERT_EQ(web.targets().size(), 1u);
    const std::string target = web.targets()[0];
    EXPECT_TRUE(target.starts_with("http://probe.example/.well-known/acme-challenge/quillon-probe-"))
        << target;
    std::string expected = c.message;
    // The target is an absolute URL because the request went through the proxy. It replaces
    // "{url}" in the expected message.
    expected.replace(expected.find("{url}"), 5, target);
    EXPECT_EQ(result.challenge_type, "http-01");
    EXPECT_EQ(result.message, expected);
    EXPECT_EQ(result.ok, c.ok);
    // Whatever the outcome, the probe file is gone afterwards.
    EXPECT_TRUE(probe_files(challenge).empty());
  }
}

// Unlike a failing status, a success status with a short body reports the read failure with its
// cause, and the file is still removed.
TEST_F(Http01, ABodyThatBreaksOffAfterASuccessStatusIsAReadFailure) {
  FakeWeb web([](tcp::socket& s, const std::string&) {
    send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  auto result = probe(web);
  const std::string prefix = "read response body from " + web.targets().at(0) + ": ";
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.message.starts_with(prefix)) << result.message;
  EXPECT_GT(result.message.size(), prefix.size());
  EXPECT_TRUE(probe_files(challenge).empty());
}

TEST_F(Http01, TheFileIsGoneBeforeTheBodyIsRead) {
  std::atomic<bool> gone_before_body{false};
  // Sends the headers first and the body only after the file is gone. Waiting is bounded at 1000 ×
  // 5 ms.
  FakeWeb web([&](tcp::socket& s, const std::string& target) {
    const auto path = challenge / file_of(target);
    const std::string content = read_file(path);
    send_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", content.size()));
    // The client removes the file on the headers alone; wait for that, bounded.
    for (int i = 0; i < 1000 && std::filesystem::exists(path); ++i) std::this_thread::sleep_for(5ms);
    // Atomic because the server's thread writes it while the test thread reads it.
    gone_before_body = !std::filesystem::exists(path);
    send_all(s, content);
  });
  auto result = probe(web);
  EXPECT_TRUE(gone_before_body);
  EXPECT_TRUE(result.ok) << result.message;
}

// Both failures happen before any answer exists, and neither leaves a probe file behind.
TEST_F(Http01, FailuresBeforeAnyAnswer) {
  // The proxy's port refuses connections.
  test::RefusingPort proxy;
  {
    EnvGuard env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                  {"http_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt}});
    auto result = runtime.block_on(probe_http01(challenge.string(), "probe.example"));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(
        result.message.starts_with("fetch http://probe.example/.well-known/acme-challenge/quillon-probe-"))
        << result.message;
    EXPECT_NE(result.message.find(" failed: "), std::string::npos) << result.message;
    EXPECT_TRUE(probe_files(challenge).empty());
  }

  // The challenge directory is a regular file.
  const auto file = dir.path() / "plain-file";
  // A regular file where the challenge directory should be.
  std::ofstream(file) << "x";
  // No proxy guard here, since the probe fails while creating the directory, before any fetch.
  auto result = runtime.block_on(probe_http01(file.string(), "probe.example"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.message.starts_with("create http01_dir " + file.string() + ": ")) << result.message;
  // The existing file's content is left as it was.
  EXPECT_EQ(read_file(file), "x");
}

// Port, path, userinfo, query, fragment, percent escape, blank, empty and bracketed forms are all
// refused. The message quotes the name, and no request or directory follows.
TEST_F(Http01, NamesThatAreNoPlainHostAreRefusedBeforeAnyFile) {
  FakeWeb web([](tcp::socket& s, const std::string&) { send_all(s, answer("200 OK", "")); });
  const std::string names[] = {
      "127.0.0.1:6379/x?", "a/b", "user@host", "h?x", "h#x", "h%2f", "a b", "", "[::1]"};
  for (const auto& name : names) {
    auto result = probe(web, name);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "invalid host name " + quote(name));
  }
  EXPECT_TRUE(web.targets().empty());
  EXPECT_FALSE(std::filesystem::exists(challenge));
}

TEST_F(Http01, NamesLongerThanADnsNameAreRefusedNamingTheLimit) {
  FakeWeb web([](tcp::socket& s, const std::string&) { send_all(s, answer("200 OK", "")); });
  // 254 is one over the limit. The 1 MiB name checks that the message quotes a cut form while
  // still stating the full length.
  for (const std::string& name : {std::string(254, 'a'), std::string(1 << 20, 'b')}) {
    auto result = probe(web, name);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "domain name " + quote(cut_body_text(name)) + " is " +
                                  std::to_string(name.size()) +
                                  " octets long; a domain name has at most 253");
  }
  EXPECT_TRUE(web.targets().empty());
  EXPECT_FALSE(std::filesystem::exists(challenge));
}

class Dns01 : public ::testing::Test {
 protected:
  ProbeResult probe() {
    // Makes the probe's TLS client accept the fake API's certificate.
    EnvGuard env({{"SSL_CERT_FILE", fake.ca_file().string()}});
    return runtime.block_on(probe_dns01(CloudflareConfig{kToken, "zone-1"}, fake.api_base()));
  }
  static constexpr const char* kToken = "cf-probe-tok-8Hq";
  test::FakeCloudflare fake{{.zone_id = "zone-1", .token = kToken}};
  Runtime runtime;
};

// Verify is asked first and the zone second, each with the bearer token. Success is read as the
// exact text without a blank, so the blank case fails, echoing the body. The zone check looks at
// status only, so a non-JSON 200 passes. An unscripted target gets the fake's default answer,
// which passes verify in the zone 404 row.
TEST_F(Dns01, Answers) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, test::CfAnswer>> scripts;  // target prefix, answer
    bool ok;
    std::string message;
    std::size_t requests;
  };
  const std::string verify = "/client/v4/user/tokens/verify";
  const std::string zone = "/client/v4/zones/zone-1";
  const Case cases[] = {
      {"ready",
       {{verify, test::CfAnswer::reply(200, R"({"result":{},"success":true})")},
        {zone, test::CfAnswer::reply(200, "not even JSON")}},
       true,
       "Cloudflare token verified; zone zone-1 reachable. DNS-01 ready.",
       2},
      {"a blank after the colon",
       {{verify, test::CfAnswer::reply(200, R"({"success": true})")}},
       false,
       R"(Cloudflare returned non-success: {"success": true})",
       1},
      {"401",
       {{verify, test::CfAnswer::reply(401, R"({"success":false,"errors":[{"code":1000}]})")}},
       false,
       R"(Cloudflare token verify returned 401 Unauthorized: {"success":false,"errors":[{"code":1000}]})",
       1},
      {"zone 404",
       {{zone, test::CfAnswer::reply(404, R"({"success":false})")}},
       false,
       R"(Cloudflare zone zone-1 fetch returned 404 Not Found: {"success":false})",
       2},
  };
  // The fixture's fake keeps all requests across rows; seen marks where this row's requests begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each answer is scripted once, for targets starting with the given prefix.
    for (const auto& [prefix, a] : c.scripts) fake.script("GET", a, 1, prefix);
    auto result = probe();
    EXPECT_EQ(result.challenge_type, "dns-01");
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.ok, c.ok);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), seen + c.requests);
    for (std::size_t i = seen; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "GET");
      EXPECT_EQ(requests[i].target, i == seen ? verify : zone);
      EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + kToken);
    }
    seen = requests.size();
    // The token must never show in a message.
    EXPECT_EQ(result.message.find(kToken), std::string::npos);
  }
}

TEST_F(Dns01, ALongBodyIsCutInTheMessage) {
  const std::string body(10000, 'e');
  // No prefix is given, so the answer applies to the first request, which is verify.
  fake.script("GET", test::CfAnswer::reply(500, body), 1);
  auto result = probe();
  EXPECT_EQ(result.message,
            "Cloudflare token verify returned 500 Internal Server Error: " + cut_body_text(body));
  // A 10,000-byte body is cut, keeping the message under 5000 bytes.
  EXPECT_LT(result.message.size(), 5000u);
}

TEST_F(Dns01, NoAnswerAtAll) {
  const std::string base = fake.api_base();
  test::RefusingPort refusing;
  // The API base is a port that refuses connections, so verify fails before any HTTP answer,
  // without exposing the token.
  auto result =
      runtime.block_on(probe_dns01(CloudflareConfig{kToken, "zone-1"},
                                   "https://127.0.0.1:" + std::to_string(refusing.port()) + "/client/v4"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.message.starts_with("Cloudflare token verify: ")) << result.message;
  EXPECT_EQ(result.message.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quillon
