#include "acme.hpp"

#include <sys/resource.h>

#include <csignal>
#include <deque>
#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base64.hpp"
#include "fakes/pebble.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon::acme {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using test::TempDir;

// ------------------------------------------------------------------ doubles

// Time that moves only when someone sleeps.
struct FakeClock : Clock {
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point t{};
  std::chrono::system_clock::time_point wall_start = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);
  std::chrono::steady_clock::time_point now() override { return t; }
  std::chrono::system_clock::time_point wall_now() override {
    return wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - start);
  }
  Task<void> sleep_until(std::chrono::steady_clock::time_point when) override {
    if (when > t) t = when;
    co_return;
  }
  long long elapsed_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count(); }
};

http::Response response(int status, std::string body, std::vector<http::Header> headers = {}) {
  http::Response r;
  r.status = status;
  r.reason = std::string(http::reason_phrase(status));
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers requests from a script, checking method and URL, and keeps what it was sent.
struct Scripted : HttpTransport {
  struct Step {
    http::Method method;
    std::string url;
    http::Response answer;
  };
  std::deque<Step> steps;
  std::vector<http::Request> seen;
  std::vector<long long> at_ms;  // fake-clock time of each request
  FakeClock* clock = nullptr;
  std::vector<std::string>* events = nullptr;

  void expect(http::Method m, std::string url, http::Response r) { steps.push_back({m, std::move(url), std::move(r)}); }
  // POST answers carry a fresh nonce so no newNonce fetch interleaves.
  void post(std::string url, int status, std::string body, std::vector<http::Header> extra = {}) {
    extra.push_back({"Replay-Nonce", "n" + std::to_string(steps.size())});
    expect(http::Method::Post, std::move(url), response(status, std::move(body), std::move(extra)));
  }

  Task<http::Response> send(http::Request r) override {
    seen.push_back(r);
    if (clock) at_ms.push_back(clock->elapsed_ms());
    if (events) events->push_back("request " + r.url);
    if (steps.empty()) throw Error("unscripted request to " + r.url);
    Step s = std::move(steps.front());
    steps.pop_front();
    EXPECT_EQ(s.url, r.url);
    EXPECT_EQ(int(s.method), int(r.method)) << r.url;
    co_return s.answer;
  }
};

// Records present/cleanup; can be told to fail for a token.
struct RecordingProvider : ChallengeProvider {
  std::string type = "http-01";
  std::vector<std::string>* events;
  std::string fail_present_for;
  explicit RecordingProvider(std::vector<std::string>* e) : events(e) {}
  std::string challenge_type() const override { return type; }
  Task<void> present(std::string domain, std::string token, std::string value) override {
    events->push_back("present " + domain + " " + token + " " + value);
    if (token == fail_present_for) throw Error("write x", "disk full");
    co_return;
  }
  Task<void> cleanup(std::string domain, std::string token) override {
    events->push_back("cleanup " + domain + " " + token);
    co_return;
  }
};

// An EC key on `curve`, or an RSA-2048 key when `curve` is null.
std::vector<uint8_t> pkcs8_of_new_key(const char* type, const char* curve) {
  EVP_PKEY* k = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048});
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(k);
  return der;
}

const DirectoryUrls kUrls{"https://ca.test/nonce", "https://ca.test/account", "https://ca.test/order", {}, {}, {}, {}};

Credentials test_credentials() {
  return Credentials{"https://ca.test/acct/1", pkcs8_of_new_key("EC", "P-256"), std::nullopt, kUrls};
}

// A fresh runtime per call: a runtime drives one main task.
template <class T>
T run(Task<T> task) {
  Runtime rt;
  return rt.block_on(std::move(task));
}

Account restored(Environment env) {
  return run(Account::restore(test_credentials(), std::move(env)));
}

bj::object jws_header(const http::Request& r) {
  auto body = bj::parse(r.body).as_object();
  auto bytes = base64url_decode(std::string(body.at("protected").as_string()));
  return bj::parse(std::string(bytes.begin(), bytes.end())).as_object();
}

std::string order_json(std::string_view status, std::vector<std::string> authz = {}, std::string extra = "") {
  bj::array a;
  for (auto& x : authz) a.emplace_back(x);
  return fmt::format(R"({{"status":"{}","authorizations":{},"finalize":"https://ca.test/fin"{}}})", status,
                     bj::serialize(a), extra);
}

std::string authz_json(std::string_view name, std::string_view status, std::string_view token,
                       std::string challenge_extra = "") {
  return fmt::format(
      R"({{"identifier":{{"type":"dns","value":"{}"}},"status":"{}","challenges":[)"
      R"({{"type":"dns-01","url":"https://ca.test/chd/{}","token":"{}"}},)"
      R"({{"type":"http-01","url":"https://ca.test/ch/{}","token":"{}"{}}}]}})",
      name, status, token, token, token, token, challenge_extra);
}

// ------------------------------------------------------------------ credentials

TEST(AcmeCredentials, WrittenFormIsCompactOrderedAndKeyIs184Characters) {
  Credentials c{"https://ca.test/acct/9", pkcs8_of_new_key("EC", "P-256"), "https://ca.test/dir?x=/y", kUrls};
  std::string text = write_credentials(c);
  std::string key = base64url_encode(c.key_pkcs8);
  EXPECT_EQ(key.size(), 184u);
  EXPECT_EQ(c.key_pkcs8.size(), 138u);
  EXPECT_EQ(text, R"({"id":"https://ca.test/acct/9","key_pkcs8":")" + key + R"(","directory":"https://ca.test/dir?x=/y"})");
  Credentials back = parse_credentials(text);
  EXPECT_EQ(back.id, c.id);
  EXPECT_EQ(back.key_pkcs8, c.key_pkcs8);
  EXPECT_EQ(back.directory, c.directory);
  EXPECT_FALSE(back.urls);
}

TEST(AcmeCredentials, ReadingTable) {
  std::string key = base64url_encode(pkcs8_of_new_key("EC", "P-256"));
  std::string urls = R"({"newNonce":"n","newAccount":"a","newOrder":"o","revokeCert":null,"meta":{"x":1}})";
  struct Case {
    std::string name;
    std::string doc;
    bool ok;
  };
  const Case cases[] = {
      {"members in any order, unknown ignored", R"({"extra":[1],"key_pkcs8":")" + key + R"(","id":"i"})", true},
      {"an unknown member twice", R"({"x":1,"id":"i","x":{"y":2},"key_pkcs8":")" + key + "\"}", true},
      {"urls twice", R"({"id":"i","key_pkcs8":")" + key + R"(","urls":null,"urls":null})", false},
      {"directory null, urls object", R"({"id":"i","key_pkcs8":")" + key + R"(","directory":null,"urls":)" + urls + "}",
       true},
      {"trailing whitespace", R"({"id":"i","key_pkcs8":")" + key + "\"} \n", true},
      {"id missing", R"({"key_pkcs8":")" + key + "\"}", false},
      {"key missing", R"({"id":"i"})", false},
      {"id twice", R"({"id":"i","id":"j","key_pkcs8":")" + key + "\"}", false},
      {"directory twice", R"({"id":"i","key_pkcs8":")" + key + R"(","directory":null,"directory":"d"})", false},
      {"key with padding", R"({"id":"i","key_pkcs8":")" + key + "==\"}", false},
      {"key with standard alphabet", R"({"id":"i","key_pkcs8":"ab+/"})", false},
      {"key with non-zero unused bits", R"({"id":"i","key_pkcs8":"AB"})", false},
      {"id not a string", R"({"id":5,"key_pkcs8":")" + key + "\"}", false},
      {"urls without newOrder", R"({"id":"i","key_pkcs8":")" + key + R"(","urls":{"newNonce":"n","newAccount":"a"}})",
       false},
      {"text after the object", R"({"id":"i","key_pkcs8":")" + key + "\"} {}", false},
      {"not an object", R"(["id"])", false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      parse_credentials(c.doc);
    } catch (const Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

// The stored row as load_or_create_account meets it.
struct StoreCase {
  std::string name;
  std::optional<std::string> doc;  // none: the row holds NULL
  std::string error;               // "" when restoration succeeds
};

TEST(AcmeAccount, StoredCredentialsTable) {
  std::string key = base64url_encode(pkcs8_of_new_key("EC", "P-256"));
  std::string p384 = base64url_encode(pkcs8_of_new_key("EC", "P-384"));
  std::string urls = R"({"newNonce":"https://ca.test/nonce","newAccount":"a","newOrder":"o"})";
  const StoreCase cases[] = {
      {"urls only: no request at all", R"({"id":"i","key_pkcs8":")" + key + R"(","directory":null,"urls":)" + urls + "}",
       ""},
      {"neither directory nor urls", R"({"id":"i","key_pkcs8":")" + key + "\"}",
       "restore ACME account: no server URLs found"},
      {"a P-384 key", R"({"id":"i","key_pkcs8":")" + p384 + R"(","urls":)" + urls + "}",
       "restore ACME account: invalid key bytes"},
      {"bytes that are no key", R"({"id":"i","key_pkcs8":"AAAA","urls":)" + urls + "}",
       "restore ACME account: invalid key bytes"},
      {"a member twice", R"({"id":"i","id":"i","key_pkcs8":")" + key + "\"}",
       "deserialize stored ACME account credentials: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto conn = open_store((dir / "q.sqlite").string());
    set_config_value(conn, "acme_account_credentials", *c.doc);
    auto transport = std::make_shared<Scripted>();
    std::string error;
    try {
      Account a = run(load_or_create_account(conn, "https://configured.test/dir", "x@y", {transport, nullptr}));
      EXPECT_EQ(a.id(), "i") << c.name;
    } catch (const Error& e) {
      error = e.render();
      if (c.error.ends_with(": ")) error = error.substr(0, c.error.size());
      // Flat messages: no cause of their own.
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(e.chain().size(), 1u) << c.name;
      }
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(transport->seen.empty()) << c.name;
    EXPECT_TRUE(query_recent_log(conn, 10).empty()) << c.name;
  }
}

TEST(AcmeAccount, CreationFromNothingOrANullRow) {
  struct Case {
    std::string name;
    bool null_row;
    std::string contact_email;
    bool location;
    std::string error;
  };
  const Case cases[] = {
      {"no row", false, "admin@quillon.test", true, ""},
      {"a NULL value counts as none and is replaced", true, "admin@quillon.test", true, ""},
      {"an empty address still sends mailto:", false, "", true, ""},
      {"no Location header", false, "a@b", false, "create ACME account: failed to get account URL"},
  };
  const std::string dir_json = R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/account",)"
                               R"("newOrder":"https://ca.test/order","meta":{"termsOfService":"x"}})";
  for (const auto& c : cases) {
    TempDir dir;
    auto conn = open_store((dir / "q.sqlite").string());
    if (c.null_row) {
      ASSERT_EQ(sqlite3_exec(conn.get(), "INSERT INTO config (key, value) VALUES ('acme_account_credentials', NULL)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    auto t = std::make_shared<Scripted>();
    t->expect(http::Method::Get, "https://ca.test/dir", response(200, dir_json));
    t->expect(http::Method::Get, "https://ca.test/nonce", response(200, "", {{"Replay-Nonce", "n0"}}));
    std::vector<http::Header> headers;
    if (c.location) headers.push_back({"Location", "https://ca.test/acct/7"});
    t->post("https://ca.test/account", 201, R"({"status":"valid"})", headers);
    std::string error;
    try {
      Account a = run(load_or_create_account(conn, "https://ca.test/dir", c.contact_email, {t, nullptr}));
      EXPECT_EQ(a.id(), "https://ca.test/acct/7") << c.name;
    } catch (const Error& e) {
      error = e.render();
      EXPECT_EQ(e.chain().size(), 1u) << c.name;
    }
    EXPECT_EQ(error, c.error) << c.name;
    ASSERT_EQ(t->seen.size(), 3u) << c.name;
    const auto& r = t->seen[2];
    auto header = jws_header(r);
    EXPECT_TRUE(header.contains("jwk")) << c.name;
    EXPECT_FALSE(header.contains("kid")) << c.name;
    auto payload = base64url_decode(std::string(bj::parse(r.body).as_object().at("payload").as_string()));
    EXPECT_EQ(std::string(payload.begin(), payload.end()),
              R"({"contact":["mailto:)" + c.contact_email + R"("],"termsOfServiceAgreed":true})")
        << c.name;
    auto stored = get_config_value(conn, "acme_account_credentials");
    auto log = query_recent_log(conn, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(stored) << c.name;
      Credentials creds = parse_credentials(*stored);
      EXPECT_EQ(creds.id, "https://ca.test/acct/7");
      EXPECT_EQ(creds.directory, "https://ca.test/dir");
      EXPECT_TRUE(stored->starts_with(R"({"id":"https://ca.test/acct/7","key_pkcs8":")")) << *stored;
      ASSERT_EQ(log.size(), 1u) << c.name;
      EXPECT_EQ(log[0].action, "acme-account");
      EXPECT_EQ(log[0].detail, "created and persisted");
    } else {
      EXPECT_FALSE(stored) << c.name;
      EXPECT_TRUE(log.empty()) << c.name;
    }
  }
}

// The account URL is stored and read back as text: one that could not be read back, or
// that the client would refuse to use, must fail the creation before anything is stored.
TEST(AcmeAccount, AnAccountUrlThatCannotBeKeptIsRefusedBeforeAnythingIsStored) {
  const std::string dir_json = R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/account",)"
                               R"("newOrder":"https://ca.test/order"})";
  struct Case {
    std::string name;
    std::string location;
    bool ok;
  };
  const Case cases[] = {
      {"https", "https://ca.test/acct/7", true},
      {"scheme in capitals", "HTTPS://ca.test/acct/7", true},
      {"not UTF-8", "https://ca.test/acct/\xFF", false},
      {"non-ASCII", "https://ca.test/acct/\u00E9", false},
      {"plain http", "http://ca.test/acct/7", false},
      {"relative", "/acct/7", false},
      {"no host", "https:///acct/7", false},
      {"a space", "https://ca.test/acct 7", false},
      {"a control character", "https://ca.test/acct/\x01", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto conn = open_store((dir / "q.sqlite").string());
    auto t = std::make_shared<Scripted>();
    t->expect(http::Method::Get, "https://ca.test/dir", response(200, dir_json));
    t->expect(http::Method::Get, "https://ca.test/nonce", response(200, "", {{"Replay-Nonce", "n0"}}));
    t->post("https://ca.test/account", 201, R"({"status":"valid"})", {{"Location", c.location}});
    std::string error;
    try {
      run(load_or_create_account(conn, "https://ca.test/dir", "a@b", {t, nullptr}));
    } catch (const Error& e) {
      error = e.render();
    }
    EXPECT_EQ(error, c.ok ? "" : "create ACME account: failed to get account URL") << c.name;
    auto stored = get_config_value(conn, "acme_account_credentials");
    EXPECT_EQ(stored.has_value(), c.ok) << c.name;
    EXPECT_EQ(query_recent_log(conn, 10).size(), c.ok ? 1u : 0u) << c.name;
    // What is stored reads back, now and at the next renewal.
    if (stored) {
      EXPECT_EQ(parse_credentials(*stored).id, c.location) << c.name;
    }
  }
}

TEST(AcmeClient, AnOrderUrlThatCannotBeUsedIsMissingData) {
  for (const std::string location : {"http://ca.test/o/1", "o/1", "https://ca.test/o/\xC3", "https://ca.test/o 1"}) {
    auto t = std::make_shared<Scripted>();
    Account account = restored({t, std::make_shared<FakeClock>()});
    t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "n"}}));
    t->post(kUrls.new_order, 201, order_json("pending"), {{"Location", location}});
    std::string error;
    try {
      run(account.new_order({{"dns", "a.test"}}));
    } catch (const Error& e) {
      error = e.render();
    }
    EXPECT_EQ(error, "missing data: no order URL found") << location;
  }
}

// Requests are signed with the account key and their answers trusted: none may go out over
// plain HTTP, whether the URL was configured or handed back by the CA.
TEST(AcmeClient, OnlyHttpsUrlsAreRequested) {
  const std::string refused = "invalid URI: not https: ";
  struct Case {
    std::string name;
    std::function<std::string(std::shared_ptr<Scripted>)> run_case;  // returns the rendered failure
    std::string error;
    size_t requests;  // requests that reached the transport
  };
  auto failure = [](auto task) {
    try {
      run(std::move(task));
    } catch (const Error& e) {
      return e.render();
    }
    return std::string("<no error>");
  };
  const std::string http_dir = R"({"newNonce":"http://ca.test/nonce","newAccount":"https://ca.test/account",)"
                               R"("newOrder":"https://ca.test/order"})";
  const Case cases[] = {
      {"configured directory",
       [&](std::shared_ptr<Scripted> t) {
         return failure(Account::create({"mailto:a@b"}, "http://ca.test/dir",
                                        {t, nullptr}));
       },
       refused + "\"http://ca.test/dir\"", 0},
      {"nonce URL from the directory",
       [&](std::shared_ptr<Scripted> t) {
         t->expect(http::Method::Get, "https://ca.test/dir", response(200, http_dir));
         return failure(Account::create({"mailto:a@b"}, "https://ca.test/dir",
                                        {t, nullptr}));
       },
       refused + "\"http://ca.test/nonce\"", 1},
      {"stored directory",
       [&](std::shared_ptr<Scripted> t) {
         Credentials creds = test_credentials();
         creds.directory = "HTTP://ca.test/dir";
         return failure(Account::restore(creds, {t, nullptr}));
       },
       refused + "\"HTTP://ca.test/dir\"", 0},
      {"authorization URL from an order",
       [&](std::shared_ptr<Scripted> t) {
         Account account = run(Account::restore(test_credentials(), {t, nullptr}));
         return failure(account.authorization("http://ca.test/a/1"));
       },
       refused + "\"http://ca.test/a/1\"", 0},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<Scripted>();
    EXPECT_EQ(c.run_case(t), c.error) << c.name;
    EXPECT_EQ(t->seen.size(), c.requests) << c.name;
  }
}

TEST(AcmeClient, AReplayNonceOutsideTheBase64UrlAlphabetCountsAsAbsent) {
  auto t = std::make_shared<Scripted>();
  Account account = restored({t, std::make_shared<FakeClock>()});
  // A refused fetch, then one that works.
  t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "a\"b"}}));
  t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "good_1-A"}}));
  std::string error;
  try {
    run(account.set_ready("https://ca.test/ch/1"));
  } catch (const Error& e) {
    error = e.render();
  }
  EXPECT_EQ(error, "no nonce found");
  // The answer's nonce holds a blank, so the next request fetches one instead.
  t->expect(http::Method::Post, "https://ca.test/ch/1", response(200, "{}", {{"Replay-Nonce", "bad nonce"}}));
  t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "fresh"}}));
  t->expect(http::Method::Post, "https://ca.test/ch/2", response(200, "{}"));
  run(account.set_ready("https://ca.test/ch/1"));
  run(account.set_ready("https://ca.test/ch/2"));
  EXPECT_TRUE(t->steps.empty());
  std::vector<std::string> nonces;
  for (const auto& r : t->seen)
    if (r.method == http::Method::Post) nonces.push_back(std::string(jws_header(r).at("nonce").as_string()));
  EXPECT_EQ(nonces, (std::vector<std::string>{"good_1-A", "fresh"}));
}

// ------------------------------------------------------------------ signed requests

TEST(AcmeClient, BadNonceIsRetriedThreeAttemptsInAll) {
  const std::string bad_nonce =
      R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})";
  struct Case {
    std::string name;
    int refusals;  // badNonce answers before success (3 = never succeeds)
  };
  for (const Case& c : {Case{"second attempt succeeds", 1}, Case{"third attempt succeeds", 2}, Case{"third refusal", 3}}) {
    auto t = std::make_shared<Scripted>();
    Account account = restored({t, std::make_shared<FakeClock>()});
    t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "first"}}));
    // First refusal carries a fresh nonce; the second carries none, so one is fetched.
    if (c.refusals >= 1)
      t->expect(http::Method::Post, kUrls.new_order, response(400, bad_nonce, {{"Replay-Nonce", "from-answer"}}));
    if (c.refusals >= 2) {
      t->expect(http::Method::Post, kUrls.new_order, response(400, bad_nonce));
      t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "fetched"}}));
    }
    if (c.refusals >= 3)
      t->expect(http::Method::Post, kUrls.new_order, response(400, bad_nonce));
    else
      t->expect(http::Method::Post, kUrls.new_order,
                response(201, order_json("pending"), {{"Location", "https://ca.test/o/1"}}));
    std::string error;
    try {
      auto [url, order] = run(account.new_order({{"dns", "a.test"}}));
      EXPECT_EQ(url, "https://ca.test/o/1");
    } catch (const Error& e) {
      error = e.render();
    }
    std::vector<std::string> nonces;
    for (const auto& r : t->seen)
      if (r.method == http::Method::Post) nonces.push_back(std::string(jws_header(r).at("nonce").as_string()));
    std::vector<std::string> want = {"first", "from-answer", "fetched"};
    want.resize(size_t(std::min(c.refusals, 2) + 1));
    EXPECT_EQ(nonces, want) << c.name;
    EXPECT_TRUE(t->steps.empty()) << c.name;
    EXPECT_EQ(error, c.refusals == 3 ? "API error: JWS has an invalid anti-replay nonce "
                                       "(urn:ietf:params:acme:error:badNonce)"
                                     : "")
        << c.name;
  }
}

TEST(AcmeClient, SignedRequestsAreEs256WithKidOverTheProtectedHeaderAndPayload) {
  auto t = std::make_shared<Scripted>();
  Credentials creds = test_credentials();
  Account account = run(Account::restore(creds, {t, nullptr}));
  t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "abc"}}));
  t->post("https://ca.test/ch/1", 200, "{}");
  run(account.set_ready("https://ca.test/ch/1"));
  const auto& r = t->seen.back();
  bool jose = false;
  for (const auto& h : r.headers) jose = jose || (h.name == "Content-Type" && h.value == "application/jose+json");
  EXPECT_TRUE(jose);
  auto body = bj::parse(r.body).as_object();
  auto header = jws_header(r);
  EXPECT_EQ(header.at("alg").as_string(), "ES256");
  EXPECT_EQ(header.at("kid").as_string(), creds.id);
  EXPECT_EQ(header.at("url").as_string(), "https://ca.test/ch/1");
  EXPECT_FALSE(header.contains("jwk"));
  auto payload = base64url_decode(std::string(body.at("payload").as_string()));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "{}");

  // Verify the raw r||s signature with the account's public key.
  auto sig = base64url_decode(std::string(body.at("signature").as_string()));
  ASSERT_EQ(sig.size(), 64u);
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  const unsigned char* kp = creds.key_pkcs8.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, long(creds.key_pkcs8.size()));
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  std::string input = std::string(body.at("protected").as_string()) + "." + std::string(body.at("payload").as_string());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EXPECT_EQ(EVP_DigestVerify(ctx, der, size_t(der_len), reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  PKCS8_PRIV_KEY_INFO_free(p8);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
}

TEST(AcmeClient, KeyAuthorizationAndDnsValue) {
  auto account = restored({std::make_shared<Scripted>(), nullptr});
  std::string token(43, 'T');
  std::string ka = account.key_authorization(token);
  EXPECT_EQ(ka.size(), 87u);
  EXPECT_EQ(ka.substr(0, 44), token + ".");
  std::string dns = account.dns_value(token);
  EXPECT_EQ(dns.size(), 43u);
  EXPECT_EQ(dns.find('='), std::string::npos);
}

TEST(AcmeClient, ProblemText) {
  Problem p{"urn:ietf:params:acme:error:rejectedIdentifier", "Error creating new order", {}};
  p.subproblems.push_back({Identifier{"dns", "a.test"}, "urn:ietf:params:acme:error:malformed", "bad name"});
  p.subproblems.push_back({Identifier{"ip", "0:0::1"}, std::nullopt, "no"});
  EXPECT_EQ(problem_text(p),
            "API error: Error creating new order (urn:ietf:params:acme:error:rejectedIdentifier): 2 subproblems: "
            "for \"a.test\": bad name (urn:ietf:params:acme:error:malformed), for \"::1\": no");
  EXPECT_EQ(problem_text(Problem{}), "API error");

  // The whole text is cut once, wherever its bulk lies.
  const std::string huge(1 << 20, 'd');
  const std::string cut =
      "\u2026 (" + std::to_string(std::string("API error: ").size() + huge.size() - 4096) + " more bytes)";
  EXPECT_EQ(problem_text(Problem{std::nullopt, huge, {}}), "API error: " + huge.substr(0, 4096 - 11) + cut);
  Problem many{std::nullopt, "d", {}};
  for (int i = 0; i < 1000; ++i)
    many.subproblems.push_back({Identifier{"dns", "a.test"}, std::nullopt, "no"});
  std::string text = problem_text(many);
  EXPECT_TRUE(text.starts_with("API error: d: 1000 subproblems: for \"a.test\": no, for "))
      << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with(" more bytes)")) << text.substr(text.size() - 80);
  EXPECT_LT(text.size(), 4200u);
}

// ------------------------------------------------------------------ polls

struct PollFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Scripted> t = std::make_shared<Scripted>();
  Account account = restored({t, clock});
  PollFixture() {
    t->clock = clock.get();
    t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "x"}}));
  }
  std::vector<long long> post_times() const {
    std::vector<long long> out;
    for (size_t i = 0; i < t->seen.size(); ++i)
      if (t->seen[i].method == http::Method::Post) out.push_back(t->at_ms[i]);
    return out;
  }
};

TEST(AcmePoll, ScheduleDoublesTheWaitAndTimesOutBeforeTheSixteenSecondWait) {
  PollFixture f;
  for (int i = 0; i < 5; ++i) f.t->post("https://ca.test/o/1", 200, order_json("pending"));
  try {
    run(f.account.poll_ready("https://ca.test/o/1"));
    FAIL() << "no time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "timed out waiting for an order update");
  }
  EXPECT_EQ(f.post_times(), (std::vector<long long>{250, 750, 1750, 3750, 7750}));
  EXPECT_EQ(f.clock->elapsed_ms(), 15750);
}

TEST(AcmePoll, RetryAfterIsHonouredAndKeepsTheWait) {
  struct Case {
    std::string name;
    std::string retry_after;
    std::vector<long long> posts;
    bool timeout;
  };
  const Case cases[] = {
      {"seconds", "3", {250, 3250, 3750}, false},
      {"HTTP date", "Tue, 01 Jan 2030 00:00:05 GMT", {250, 5000, 5500}, false},
      {"beyond the deadline", "40", {250}, true},
      {"in the past", "Mon, 31 Dec 2029 23:00:00 GMT", {250, 750, 1750}, false},
      {"a date centuries away", "Fri, 31 Dec 9999 23:59:59 GMT", {250}, true},
      {"more seconds than nine digits hold", "12345678901", {250}, true},
  };
  for (const auto& c : cases) {
    PollFixture f;
    f.t->post("https://ca.test/o/1", 200, order_json("pending"), {{"Retry-After", c.retry_after}});
    if (!c.timeout) {
      f.t->post("https://ca.test/o/1", 200, order_json("processing"));
      f.t->post("https://ca.test/o/1", 200, order_json("ready"));
    }
    std::string error;
    try {
      EXPECT_EQ(run(f.account.poll_ready("https://ca.test/o/1")), OrderStatus::Ready) << c.name;
    } catch (const Error& e) {
      error = e.render();
    }
    EXPECT_EQ(error, c.timeout ? "timed out waiting for an order update" : "") << c.name;
    EXPECT_EQ(f.post_times(), c.posts) << c.name;
  }
}

TEST(AcmePoll, OrderPollEndsOnReadyOrInvalidAndOnAProblemOtherwise) {
  struct Case {
    std::string name;
    std::string order;
    std::string want;
  };
  const std::string problem = R"(,"error":{"type":"urn:x","detail":"boom"})";
  const Case cases[] = {
      {"ready", order_json("ready"), "ready"},
      {"invalid", order_json("invalid"), "invalid"},
      {"invalid with the failed authorization's problem", order_json("invalid", {}, problem), "invalid"},
      {"pending with a problem", order_json("pending", {}, problem), "API error: boom (urn:x)"},
      {"unknown status", order_json("sleeping"), "failed to (de)serialize JSON: "},
  };
  for (const auto& c : cases) {
    PollFixture f;
    f.t->post("https://ca.test/o/1", 200, c.order);
    std::string got;
    try {
      got = run(f.account.poll_ready("https://ca.test/o/1")) == OrderStatus::Ready ? "ready" : "invalid";
    } catch (const Error& e) {
      got = e.render();
      if (c.want.ends_with(": ")) got = got.substr(0, c.want.size());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AcmePoll, CertificatePollDownloadsOrNamesWhatIsMissing) {
  struct Case {
    std::string name;
    std::string order;
    std::string body;
    std::string want;  // chain, or the error
  };
  const Case cases[] = {
      {"valid", order_json("valid", {}, R"(,"certificate":"https://ca.test/cert")"), "PEM\n", "PEM\n"},
      {"invalid", order_json("invalid"), "", "missing data: invalid order state"},
      {"no URL", order_json("valid"), "", "missing data: no certificate URL found"},
      {"not UTF-8", order_json("valid", {}, R"(,"certificate":"https://ca.test/cert")"), "\xff\xfe",
       "missing data: unable to decode certificate as UTF-8"},
      {"order error", order_json("processing", {}, R"(,"error":{"type":"urn:x","detail":"boom"})"), "",
       "API error: boom (urn:x)"},
  };
  for (const auto& c : cases) {
    PollFixture f;
    f.t->post("https://ca.test/o/1", 200, c.order);
    if (c.order.find("certificate") != std::string::npos) f.t->post("https://ca.test/cert", 200, c.body);
    std::string got;
    try {
      got = run(f.account.poll_certificate("https://ca.test/o/1"));
    } catch (const Error& e) {
      got = e.render();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ------------------------------------------------------------------ the order flow

struct FlowFixture {
  std::vector<std::string> events;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Scripted> t = std::make_shared<Scripted>();
  Account account = restored({t, clock});
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>(&events);
  explicit FlowFixture(std::string order = order_json("pending",
                                                      {"https://ca.test/a/1", "https://ca.test/a/2",
                                                       "https://ca.test/a/3"})) {
    t->events = &events;
    t->expect(http::Method::Get, kUrls.new_nonce, response(200, "", {{"Replay-Nonce", "x"}}));
    t->post(kUrls.new_order, 201, std::move(order), {{"Location", "https://ca.test/o/1"}});
  }
  IssueError issue(std::vector<std::string> names) {
    try {
      run(issue_certificate(account, names, provider));
    } catch (const IssueError& e) {
      return e;
    }
    ADD_FAILURE() << "issuance did not fail";
    return IssueError::other(Error("none"));
  }
};

TEST(AcmeIssue, InvalidOrderCleansUpBeforeListingTheFailedNames) {
  FlowFixture f;
  f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
  f.t->post("https://ca.test/ch/tok1", 200, "{}");
  f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "valid", "tok2"));
  f.t->post("https://ca.test/a/3", 200, authz_json("C.test", "pending", "tok3"));
  f.t->post("https://ca.test/ch/tok3", 200, "{}");
  f.t->post("https://ca.test/o/1", 200, order_json("invalid"));
  f.t->post("https://ca.test/a/1", 200,
            authz_json("a.test", "invalid", "tok1", R"(,"error":{"type":"urn:x","detail":"connection refused"})"));
  f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "valid", "tok2"));
  f.t->post("https://ca.test/a/3", 200, authz_json("C.test", "pending", "tok3"));
  IssueError e = f.issue({"a.test", "b.test", "c.test"});
  EXPECT_EQ(e.kind(), IssueError::Kind::ValidationFailed);
  EXPECT_EQ(e.failed(), (std::vector<FailedName>{{"a.test", "connection refused"}, {"C.test", "still pending"}}));
  // Cleanup ran after the order poll and before the authorizations were fetched again.
  auto pos = [&](const std::string& s) { return std::find(f.events.begin(), f.events.end(), s) - f.events.begin(); };
  auto cleanup1 = pos("cleanup a.test tok1"), cleanup3 = pos("cleanup C.test tok3");
  ASSERT_LT(cleanup3, long(f.events.size()));
  EXPECT_LT(cleanup1, cleanup3);
  EXPECT_EQ(f.events[size_t(cleanup1) - 1], "request https://ca.test/o/1");
  EXPECT_EQ(f.events[size_t(cleanup3) + 1], "request https://ca.test/a/1");
  EXPECT_EQ(f.events[size_t(pos("request https://ca.test/a/1")) + 1].substr(0, 25), "present a.test tok1 tok1.");
  EXPECT_TRUE(f.t->steps.empty());
}

TEST(AcmeIssue, AFailedNamesErrorTextIsCut) {
  FlowFixture f;
  const std::string huge(1 << 20, 'r');
  f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
  f.t->post("https://ca.test/ch/tok1", 200, "{}");
  f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "valid", "tok2"));
  f.t->post("https://ca.test/a/3", 200, authz_json("c.test", "valid", "tok3"));
  f.t->post("https://ca.test/o/1", 200, order_json("invalid"));
  f.t->post(
      "https://ca.test/a/1", 200,
      authz_json("a.test", "invalid", "tok1", R"(,"error":{"type":"urn:x","detail":")" + huge + R"("})"));
  f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "valid", "tok2"));
  f.t->post("https://ca.test/a/3", 200, authz_json("c.test", "valid", "tok3"));
  IssueError e = f.issue({"a.test", "b.test", "c.test"});
  EXPECT_EQ(e.kind(), IssueError::Kind::ValidationFailed);
  const std::string cut =
      huge.substr(0, 4096) + "\u2026 (" + std::to_string(huge.size() - 4096) + " more bytes)";
  EXPECT_EQ(e.failed(), (std::vector<FailedName>{{"a.test", cut}}));
}

TEST(AcmeIssue, AnOrderThatEndsEarlyWithdrawsWhatItPublished) {
  struct Case {
    std::string name;
    std::function<void(FlowFixture&)> script;
    std::string error;
    std::vector<std::string> cleaned;
  };
  const std::string refused = R"({"type":"urn:ietf:params:acme:error:malformed","detail":"nope"})";
  const Case cases[] = {
      {"ready report fails",
       [&](FlowFixture& f) {
         f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
         f.t->post("https://ca.test/ch/tok1", 200, "{}");
         f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "pending", "tok2"));
         f.t->post("https://ca.test/ch/tok2", 400, refused);
       },
       "set_ready for b.test: API error: nope (urn:ietf:params:acme:error:malformed)",
       {"cleanup a.test tok1", "cleanup b.test tok2"}},
      {"present fails",
       [&](FlowFixture& f) {
         f.provider->fail_present_for = "tok2";
         f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
         f.t->post("https://ca.test/ch/tok1", 200, "{}");
         f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "pending", "tok2"));
       },
       "setup Http01 for b.test: write x: disk full", {"cleanup a.test tok1"}},
      {"authorization cannot be fetched",
       [&](FlowFixture& f) {
         f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
         f.t->post("https://ca.test/ch/tok1", 200, "{}");
         f.t->post("https://ca.test/a/2", 200, "not json");
       },
       "fetch authorization: failed to (de)serialize JSON: ", {"cleanup a.test tok1"}},
      {"no challenge of the type",
       [&](FlowFixture& f) {
         f.provider->type = "tls-alpn-01";
         f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
       },
       "no TlsAlpn01 challenge offered for a.test", {}},
  };
  for (const auto& c : cases) {
    FlowFixture f;
    c.script(f);
    IssueError e = f.issue({"a.test", "b.test", "c.test"});
    EXPECT_EQ(e.kind(), IssueError::Kind::Other) << c.name;
    std::string rendered = e.render();
    if (c.error.ends_with(": ")) rendered = rendered.substr(0, c.error.size());
    EXPECT_EQ(rendered, c.error) << c.name;
    std::vector<std::string> cleaned;
    for (const auto& ev : f.events)
      if (ev.starts_with("cleanup ")) cleaned.push_back(ev);
    EXPECT_EQ(cleaned, c.cleaned) << c.name;
  }
}

// An order carries one authorization per identifier; a longer list is refused before any
// authorization is fetched.
TEST(AcmeIssue, AnOrderListingMoreAuthorizationsThanIdentifiersIsRefused) {
  struct Case {
    std::size_t names, authorizations;
  };
  const Case cases[] = {{3, 4}, {1, 2}, {1, 200000}};
  for (const auto& c : cases) {
    std::vector<std::string> urls, names;
    for (std::size_t i = 0; i < c.authorizations; ++i)
      urls.push_back("https://ca.test/a/" + std::to_string(i));
    for (std::size_t i = 0; i < c.names; ++i) names.push_back("n" + std::to_string(i) + ".test");
    FlowFixture f(order_json("pending", urls));
    IssueError e = f.issue(names);
    EXPECT_EQ(e.kind(), IssueError::Kind::Other);
    EXPECT_EQ(e.render(), fmt::format("the CA's order lists {} authorizations for {} identifiers",
                                      c.authorizations, c.names));
    EXPECT_EQ(f.t->seen.size(), 2u);  // the nonce and the order
  }
}

// After a fallback the order is for the surviving names: the count is judged against them.
TEST(AcmeIssue, TheFallbacksOrderIsJudgedAgainstTheSurvivors) {
  FlowFixture f;
  f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "valid", "tok1"));
  f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "valid", "tok2"));
  f.t->post("https://ca.test/a/3", 200, authz_json("c.test", "pending", "tok3"));
  f.t->post("https://ca.test/ch/tok3", 200, "{}");
  f.t->post("https://ca.test/o/1", 200, order_json("invalid"));
  f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "valid", "tok1"));
  f.t->post("https://ca.test/a/2", 200, authz_json("b.test", "valid", "tok2"));
  f.t->post("https://ca.test/a/3", 200, authz_json("c.test", "invalid", "tok3"));
  // The second order, for a.test and b.test, still lists three.
  f.t->post(kUrls.new_order, 201,
            order_json("pending", {"https://ca.test/a/1", "https://ca.test/a/2", "https://ca.test/a/3"}),
            {{"Location", "https://ca.test/o/2"}});
  std::string error;
  try {
    run(issue_with_fallback(f.account, {"a.test", "b.test", "c.test"}, f.provider, issue_certificate));
  } catch (const Error& e) {
    error = e.render();
  }
  EXPECT_EQ(error, "the CA's order lists 3 authorizations for 2 identifiers");
  EXPECT_TRUE(f.t->steps.empty());
  EXPECT_EQ(f.t->seen.back().url, kUrls.new_order);
}

// What the CA says enters an error cut, however long it is.
TEST(AcmeIssue, TheCasTextsAreCutInErrors) {
  const std::string huge(1 << 20, 'z');
  const std::string cut = cut_body_text(huge);
  struct Case {
    std::string name;
    std::string order;
    std::function<void(FlowFixture&)> script;
    std::string error;
  };
  const std::string one = order_json("pending", {"https://ca.test/a/1"});
  const Case cases[] = {
      {"order status", order_json(huge, {"https://ca.test/a/1"}), [](FlowFixture&) {},
       "new_order: failed to (de)serialize JSON: unknown variant `" + cut + "` for order status"},
      {"authorization status", one,
       [&](FlowFixture& f) { f.t->post("https://ca.test/a/1", 200, authz_json("a.test", huge, "tok1")); },
       "fetch authorization: failed to (de)serialize JSON: unknown variant `" + cut +
           "` for authorization status"},
      {"identifier without the challenge", one,
       [&](FlowFixture& f) {
         f.provider->type = "tls-alpn-01";
         f.t->post("https://ca.test/a/1", 200, authz_json(huge, "pending", "tok1"));
       },
       "no TlsAlpn01 challenge offered for " + cut},
      {"authorization URL", order_json("pending", {"http://" + huge}), [](FlowFixture&) {},
       "fetch authorization: invalid URI: not https: " + quote(cut_body_text("http://" + huge))},
  };
  for (const auto& c : cases) {
    FlowFixture f(c.order);
    c.script(f);
    IssueError e = f.issue({"a.test"});
    EXPECT_EQ(e.render(), c.error) << c.name;
  }
}

TEST(AcmeIssue, DnsChallengeGetsTheDigestValue) {
  FlowFixture f;
  f.provider->type = "dns-01";
  f.t->post("https://ca.test/a/1", 200, authz_json("a.test", "pending", "tok1"));
  f.t->post("https://ca.test/chd/tok1", 400, R"({"detail":"stop"})");
  f.issue({"a.test", "b.test", "c.test"});
  EXPECT_NE(std::find(f.events.begin(), f.events.end(), "present a.test tok1 " + f.account.dns_value("tok1")),
            f.events.end());
}

// ------------------------------------------------------------------ request and key

TEST(AcmeCsr, SubjectAndSansAsRequested) {
  std::string long_name = std::string(70, 'a') + ".example.com";
  std::vector<std::string> names = {long_name, "b.example.com", "192.0.2.7", "2001:db8::1"};
  std::vector<uint8_t> key = pkcs8_of_new_key("RSA", nullptr);
  std::vector<uint8_t> der = build_csr(names, key);
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(der.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, &sig, &alg);
  EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_sha256WithRSAEncryption);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)), size_t(ASN1_STRING_length(cn_value))),
            long_name);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* sans = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 4);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    got.push_back(fmt::format("{}:{}", type == GEN_DNS ? "DNS" : type == GEN_IPADD ? "IP" : "?",
                              ASN1_STRING_length(v)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{fmt::format("DNS:{}", long_name.size()), "DNS:13", "IP:4", "IP:16"}));
  GENERAL_NAMES_free(sans);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);

  EXPECT_THROW(build_csr({"b\xc3\xa4r.example"}, key), Error);
}

TEST(AcmeCsr, KeyPemHasCrLfLinesOf64AndTheSameDer) {
  std::vector<uint8_t> key = pkcs8_of_new_key("RSA", nullptr);
  std::string pem = pkcs8_pem_crlf(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(pem.ends_with("\r\n-----END PRIVATE KEY-----\r\n"));
  std::string body;
  size_t start = 0;
  std::vector<size_t> lengths;
  while (start < pem.size()) {
    size_t end = pem.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = pem.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!line.starts_with("-----")) {
      body += line;
      lengths.push_back(line.size());
    }
    start = end + 2;
  }
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u);
  EXPECT_EQ(base64_decode(body), key);
}

// ------------------------------------------------------------------ HTTP-01 files

TEST(HttpChallengeResponder, FilesHoldExactlyTheValueAndCleanupRemovesOnlyThem) {
  TempDir tmp;
  auto dir = tmp / "a" / "b";
  HttpChallengeResponder r(dir.string() + "/");
  std::string value(87, 'k');
  run(r.present("x.test", "tok_1-A", value));
  run(r.present("y.test", "tok2", "v"));
  run(r.present("x.test", "tok2", "short"));  // overwritten, not appended
  EXPECT_EQ(test::read_file(dir / "tok_1-A"), value);
  EXPECT_EQ(test::read_file(dir / "tok2"), "short");
  run(r.cleanup("x.test", "tok_1-A"));
  run(r.cleanup("x.test", "tok_1-A"));  // already gone
  run(r.cleanup("x.test", "never"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tok_1-A"));
  EXPECT_TRUE(std::filesystem::exists(dir / "tok2"));
  std::filesystem::create_directory(dir / "adir");
  EXPECT_THROW(run(r.cleanup("x.test", "adir")), Error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "adir"));
  run(r.cleanup("x.test", "tok2"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  HttpChallengeResponder gone(tmp / "missing");
  run(gone.cleanup("x", "tok"));
}

// Issuance cleans up only what was published, so a present that fails part-way must not
// leave its partly written file behind.
TEST(HttpChallengeResponder, AWriteThatFailsPartWayLeavesNoFile) {
  TempDir tmp;
  HttpChallengeResponder r(tmp.path());
  // A file size limit makes the write fail after 16 bytes (with EFBIG, once the signal
  // that would end the process is ignored).
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    run(r.present("x.test", "tok", std::string(87, 'k')));
  } catch (const Error& e) {
    error = e.render();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error.rfind("write " + (tmp / "tok").string() + ": ", 0), 0u) << error;
  EXPECT_FALSE(std::filesystem::exists(tmp / "tok"));
}

TEST(HttpChallengeResponder, RefusalsTable) {
  TempDir tmp;
  test::write_file(tmp / "plain", "x");
  struct Case {
    std::string name;
    std::filesystem::path dir;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"slash", tmp / "d", "a/b", "invalid challenge token \"a/b\""},
      {"backslash", tmp / "d", "a\\b", "invalid challenge token \"a\\\\b\""},
      {"dot", tmp / "d", "..", "invalid challenge token \"..\""},
      {"colon", tmp / "d", "c:x", "invalid challenge token \"c:x\""},
      {"empty", tmp / "d", "", "invalid challenge token \"\""},
      {"device name", tmp / "d", "nul", "invalid challenge token \"nul\""},
      {"numbered device name", tmp / "d", "Com7", "invalid challenge token \"Com7\""},
      {"dir is a file", tmp / "plain", "tok", "create " + (tmp / "plain").string()},
  };
  for (const auto& c : cases) {
    HttpChallengeResponder r(c.dir);
    try {
      run(r.present("x.test", c.token, "v"));
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
    if (c.name != "dir is a file") {
      EXPECT_THROW(run(r.cleanup("x.test", c.token)), Error) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "d")) << c.name;
  }
}

TEST(HttpChallengeResponder, EmptyDirWritesIntoTheWorkingDirectory) {
  TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  HttpChallengeResponder r{std::filesystem::path()};
  run(r.present("x", "tokE", "val"));
  EXPECT_EQ(test::read_file(tmp / "tokE"), "val");
  run(r.cleanup("x", "tokE"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tokE"));
  std::filesystem::current_path(old);
}

// ------------------------------------------------------------------ against pebble

struct Chain {
  std::vector<X509*> certs;
  explicit Chain(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(x);
    BIO_free(bio);
  }
  ~Chain() {
    for (X509* x : certs) X509_free(x);
  }
};

void expect_certificate(const IssuedCertificate& cert, const std::vector<std::string>& names, const std::string& root_pem) {
  EXPECT_EQ(cert.sans, names);
  EXPECT_TRUE(cert.failed.empty());
  Chain chain(cert.chain_pem), root(root_pem);
  ASSERT_GE(chain.certs.size(), 1u);
  ASSERT_EQ(root.certs.size(), 1u);
  X509* leaf = chain.certs[0];

  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.certs[0]);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.certs.size(); ++i) sk_X509_push(untrusted, chain.certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  EVP_PKEY_free(key);

  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(sans, i), &type));
    if (type == GEN_DNS) {
      got.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), size_t(ASN1_STRING_length(v)));
    }
  }
  GENERAL_NAMES_free(sans);
  std::vector<std::string> want = names;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), names.front());
}

TEST(AcmePebble, IssuesThreeNamesThroughHttp01AndKeepsOneAccount) {
  test::Pebble pebble;
  TempDir tmp;
  auto conn = open_store((tmp / "q.sqlite").string());
  const std::vector<std::string> names = {"www.quillon.test", "mail.quillon.test", "quillon.test"};
  auto provider = std::make_shared<HttpChallengeResponder>(pebble.challenge_dir());
  try {
    Account account = run(load_or_create_account(conn, pebble.directory_url(), "admin@quillon.test"));
    IssuedCertificate cert = run(issue_certificate(account, names, provider));
    expect_certificate(cert, names, pebble.root_pem());
  } catch (const Error& e) {
    FAIL() << e.render() << "\n" << pebble.logs();
  }
  EXPECT_TRUE(std::filesystem::is_empty(pebble.challenge_dir()));
  EXPECT_GE(pebble.validation_requests().size(), 3u);

  auto stored = get_config_value(conn, "acme_account_credentials");
  ASSERT_TRUE(stored);
  Credentials creds = parse_credentials(*stored);
  EXPECT_EQ(creds.directory, pebble.directory_url());

  // Restored from the row: the configured directory no longer matters.
  Account again = run(load_or_create_account(conn, "https://127.0.0.1:9/elsewhere", "other@quillon.test"));
  EXPECT_EQ(again.id(), creds.id);
  EXPECT_EQ(get_config_value(conn, "acme_account_credentials"), stored);
  int rows = 0;
  for (const auto& e : query_recent_log(conn, 100))
    if (e.action == "acme-account") {
      ++rows;
      EXPECT_EQ(e.detail, "created and persisted");
      EXPECT_FALSE(e.domain);
    }
  EXPECT_EQ(rows, 1);
  // The restored account places orders on the CA that knows it.
  auto [url, order] = run(again.new_order({{"dns", "again.quillon.test"}}));
  EXPECT_FALSE(url.empty());
}

TEST(AcmePebble, UnreachableNameFailsValidationAfterEveryFileIsRemoved) {
  test::Pebble pebble;
  pebble.add_a("down.quillon.test", "127.0.0.2");
  TempDir tmp;
  auto conn = open_store((tmp / "q.sqlite").string());
  auto provider = std::make_shared<HttpChallengeResponder>(pebble.challenge_dir());
  Account account = run(load_or_create_account(conn, pebble.directory_url(), "admin@quillon.test"));
  try {
    run(issue_certificate(account, {"up.quillon.test", "down.quillon.test"}, provider));
    FAIL() << "issued";
  } catch (const IssueError& e) {
    ASSERT_EQ(e.kind(), IssueError::Kind::ValidationFailed) << e.render() << "\n" << pebble.logs();
    ASSERT_EQ(e.failed().size(), 1u) << e.render();
    EXPECT_EQ(e.failed()[0].name, "down.quillon.test");
    EXPECT_FALSE(e.failed()[0].error.empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(pebble.challenge_dir()));
}

TEST(AcmePebble, IssuesDespiteOccasionalNonceRejection) {
  // Three tries per request: at 10% a request failed one time in a thousand, and with a dozen
  // requests the test itself failed about once in eighty runs. 5% still rejects some nonce
  // in most runs while three rejections in a row stay far rarer.
  test::Pebble pebble({.nonce_reject_percent = 5});
  auto account = run(Account::create({"mailto:admin@quillon.test"}, pebble.directory_url()));
  auto provider = std::make_shared<HttpChallengeResponder>(pebble.challenge_dir());
  try {
    run(issue_certificate(account.first, {"nonce.quillon.test"}, provider));
  } catch (const Error& e) {
    FAIL() << e.render() << "\n" << pebble.logs();
  }
}

}  // namespace
}  // namespace quillon::acme
