#include "renewal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "base64.hpp"
#include "cert_factory.hpp"
#include "certinfo.hpp"
#include "cgp_cli.hpp"
#include "cgp_parser.hpp"
#include "dns_cloudflare.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "fakes/pebble.hpp"
#include "logging.hpp"
#include "path_text.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::CgpFault;
using test::FakeCgpServer;
using Names = std::vector<std::string>;

IpAddr ip(std::string_view text) { return parse_ip(text).value(); }
UtcSeconds at(std::string_view text) { return parse_timestamp(text); }

template <class T>
T run(Task<T> task) {
  Runtime rt;
  return rt.block_on(std::move(task));
}

// ---------------------------------------------------------------------------------------
// Events: logging is set up once per process at TRACE for every target, into a file of its
// own; a capture is what was written between two markers of its own.

class EventLog {
 public:
  static EventLog& instance() {
    static EventLog log;
    return log;
  }
  template <class F>
  std::string capture(F&& f) {
    const std::string id = std::to_string(++counter_);
    LOG_WARN("quillon::renewal", "test marker", logging::plain("begin", id));
    f();
    LOG_WARN("quillon::renewal", "test marker", logging::plain("end", id));
    const std::string begin = "test marker begin=" + id + "\n", end = "test marker end=" + id + "\n";
    std::string text;
    test::wait_until(
        [&] {
          text = test::read_file(dir_ / "events.log");
          return text.find(end) != std::string::npos;
        },
        30s);
    auto b = text.find(begin), e = text.find(end);
    if (b == std::string::npos || e == std::string::npos) return {};
    b = text.find('\n', b) + 1;
    e = text.rfind('\n', e) + 1;
    return text.substr(b, e - b);
  }

 private:
  EventLog() {
    ::unsetenv("QUILLON_LOG");
    ::setenv("NO_COLOR", "1", 1);
    guard_ =
        logging::init_logging(dir_.path().string(), "events.log", "trace", std::chrono::system_clock::now());
  }
  test::TempDir dir_;
  logging::LogGuard guard_;
  std::atomic<int> counter_{0};
};

// The lines of a capture that come from `target`, as "LEVEL message fields".
Names events_of(const std::string& text, std::string_view target) {
  Names out;
  const std::string tag = " " + std::string(target) + ": ";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto t = line.find(tag);
    if (t == std::string::npos) continue;
    auto level_start = line.find_first_not_of(' ', line.find(' '));
    out.push_back(line.substr(level_start, t - level_start) + " " + line.substr(t + tag.size()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Peers and state.

// Answers names from a map (no entry: the name does not exist) and records what it was asked.
struct MapResolver {
  std::shared_ptr<std::map<std::string, std::vector<IpAddr>>> answers =
      std::make_shared<std::map<std::string, std::vector<IpAddr>>>();
  std::shared_ptr<std::map<std::string, std::string>> failures =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<Names> asked = std::make_shared<Names>();

  void set(const std::string& name, std::vector<IpAddr> addresses) {
    (*answers)[name] = std::move(addresses);
  }

  NameResolver resolver() const {
    return [answers = answers, failures = failures, asked = asked](std::string_view host) {
      return lookup(answers, failures, asked, std::string(host));
    };
  }

 private:
  static Task<std::vector<IpAddr>> lookup(std::shared_ptr<std::map<std::string, std::vector<IpAddr>>> answers,
                                          std::shared_ptr<std::map<std::string, std::string>> failures,
                                          std::shared_ptr<Names> asked, std::string name) {
    asked->push_back(name);
    if (auto f = failures->find(name); f != failures->end()) throw Error("resolve " + name, f->second);
    auto it = answers->find(name);
    co_return it == answers->end() ? std::vector<IpAddr>{} : it->second;
  }
};

// The CA's own key, which signs every leaf it hands out.
const std::string& fake_ca_key() {
  static const std::string key = test::rsa_key_pkcs8_pem_2();
  return key;
}

// A leaf for `names` as a CA makes it: each name as a dNSName, or as an iPAddress when it
// reads as one; the certified key is the one FakeIssuer hands out.
test::CertRequest leaf_request(const Names& names, uint64_t serial) {
  test::CertRequest leaf;
  leaf.common_name = names.empty() ? "none" : names.front();
  leaf.dns_names.clear();
  for (const auto& name : names) (parse_ip(name) ? leaf.ip_addresses : leaf.dns_names).push_back(name);
  leaf.issuer_cn = "Fake Intermediate";
  leaf.serial = serial;
  leaf.not_after = std::chrono::sys_seconds{std::chrono::seconds{1893456000}};  // 2030-01-01
  return leaf;
}

std::string fake_intermediate() {
  test::CertRequest intermediate;
  intermediate.common_name = "Fake Intermediate";
  intermediate.dns_names = {};
  intermediate.issuer_cn = "Fake Intermediate";
  intermediate.key_pem = fake_ca_key();
  return test::make_cert_pem(intermediate);
}

// A certificate chain as a CA would deliver it: the leaf for `names`, then its issuer.
std::string fake_chain(const Names& names, uint64_t serial) {
  return test::make_cert_pem(leaf_request(names, serial), fake_ca_key()) + fake_intermediate();
}

// Stands in for the CA: each call takes the next scripted step (none left: a certificate
// for the names asked), and records what it was asked with which provider.
struct FakeIssuer {
  struct Call {
    Names names;
    std::string challenge_type;
    std::shared_ptr<acme::ChallengeProvider> provider;
  };
  using Step = std::function<acme::IssuedCertificate(const Names& names)>;
  struct Script {
    std::deque<Step> steps;
    std::vector<Call> calls;
    uint64_t serial = 100;
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();

  void then(Step step) { script->steps.push_back(std::move(step)); }
  const std::vector<Call>& calls() const { return script->calls; }

  acme::Issuer issuer() const {
    return [script = script](acme::Account&, const Names& names,
                             std::shared_ptr<acme::ChallengeProvider> provider) {
      return issue(script, names, std::move(provider));
    };
  }

  static acme::IssuedCertificate certificate(const Names& names, uint64_t serial) {
    return acme::IssuedCertificate{fake_chain(names, serial), test::rsa_key_pkcs8_pem(), names, {}};
  }

 private:
  static Task<acme::IssuedCertificate> issue(std::shared_ptr<Script> script, Names names,
                                             std::shared_ptr<acme::ChallengeProvider> provider) {
    script->calls.push_back({names, provider->challenge_type(), provider});
    // Gives a renewal running alongside its turn, as a real CA's round trips would.
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    if (script->steps.empty()) co_return certificate(names, ++script->serial);
    Step step = std::move(script->steps.front());
    script->steps.pop_front();
    co_return step(names);
  }
};

acme::IssueError validation_failed(std::vector<acme::FailedName> failed) {
  return acme::IssueError::validation_failed(std::move(failed));
}

// A P-256 account whose endpoints are stored, so restoring it makes no request.
void store_offline_account(db::Connection& conn) {
  const std::string der = test::pem_to_der(test::ec_key_pkcs8_pem());
  set_config_value(
      conn, "acme_account_credentials",
      fmt::format(R"({{"id":"https://ca.test/acct/1","key_pkcs8":"{}","directory":null,)"
                  R"("urls":{{"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/account",)"
                  R"("newOrder":"https://ca.test/order"}}}})",
                  base64url_encode(der)));
}

DomainRecord row(std::string domain, DomainStatus status) {
  DomainRecord r;
  r.domain = std::move(domain);
  r.status = status;
  r.created_at = at("2024-01-01 00:00:00");
  r.updated_at = r.created_at;
  return r;
}

// A row with every column filled, as an earlier renewal and failures would leave it.
DomainRecord lived_in_row(std::string domain, DomainStatus status) {
  DomainRecord r = row(std::move(domain), status);
  r.cert_pem = "old cert";
  r.key_pem = "old key";
  r.chain_pem = "old chain";
  r.serial = "01";
  r.issuer = "CN=Old";
  r.not_before = at("2024-01-01 00:00:00");
  r.not_after = at("2024-04-01 00:00:00");
  r.fingerprint = std::string(64, 'a');
  r.acme_order_url = "https://ca.test/order/9";
  r.challenge_type = ChallengeType::Dns01;
  r.last_attempt = at("2024-03-01 10:00:00");
  r.last_error = "earlier failure";
  r.attempt_count = 3;
  r.installed_at = at("2024-01-02 00:00:00");
  r.cgp_cert_type = "Disabled";
  return r;
}

struct LogRow {
  std::optional<std::string> domain;
  std::string action;
  std::string detail;
  bool operator==(const LogRow&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogRow& r) {
  return os << "(" << r.domain.value_or("<none>") << ", " << r.action << ", " << r.detail << ")";
}

std::vector<LogRow> log_rows(db::Connection& conn) {
  auto entries = query_recent_log(conn, 1000);
  std::vector<LogRow> out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    out.push_back({it->domain, it->action.value_or(""), it->detail.value_or("")});
  return out;
}

std::string body_of(const std::string& pem) { return FakeCgpServer::quoted(FakeCgpServer::pem_body(pem)); }

// The certificate the fake holds for `domain`.
CertInfo installed_cert(const FakeCgpServer& fake, std::string_view domain) {
  auto value = fake.domain_setting(domain, "SecureCertificate");
  if (!value) throw Error("no certificate installed");
  auto der = base64_decode(unquote(*value));
  return parse_cert_der(std::span<const uint8_t>(der.data(), der.size()));
}

// A fake mail server, a store and the configuration joining them: every name resolves to
// 127.0.0.1, the one configured local address, and the policy lists no exception.
struct Bench {
  test::TempDir dir;
  FakeCgpServer fake;
  MapResolver names;
  FakeIssuer issuer;
  Config config;
  AppState state;
  db::Connection check;

  Bench() {
    config.cgp = fake.config();
    config.policy.mode = PolicyMode::AllowAllExcept;
    config.policy.local_ips = {ip("127.0.0.1")};
    config.acme.directory_url = "https://ca.test/dir";
    config.acme.contact_email = "admin@quillon.test";
    config.acme.http01_dir = path_to_utf8(dir / "challenges");
    config.db.path = path_to_utf8(dir / "q.sqlite");
    rebuild();
  }

  // A state for the current `config` over the same store file.
  void rebuild() {
    const std::string path = config.db.path;
    state = AppState{std::make_shared<const Config>(config), std::make_shared<Store>(open_store(path)),
                     std::make_shared<const SmtpConfig>(config.smtp),
                     std::make_shared<Guarded<std::vector<IpAddr>>>(), std::make_shared<ProbeResults>()};
    check = open_store(path);
  }

  // A domain on the fake with `aliases`, each name resolving to 127.0.0.1.
  void add_domain(const std::string& domain, const Names& aliases = {}) {
    std::map<std::string, std::string> settings;
    if (!aliases.empty()) {
      std::string list;
      for (const auto& a : aliases) list += (list.empty() ? "" : ",") + a;
      settings["DomainAliases"] = "(" + list + ")";
    }
    fake.add_domain(domain, settings);
    names.set(domain, {ip("127.0.0.1")});
    for (const auto& a : aliases) names.set(a, {ip("127.0.0.1")});
  }

  RenewOptions options() const {
    RenewOptions o = real_issuer();
    o.issuer = issuer.issuer();
    return o;
  }
  // The map resolver with everything else real.
  RenewOptions real_issuer() const {
    RenewOptions o;
    o.resolver = names.resolver();
    return o;
  }

  Task<RenewOutcome> renew(std::string domain) { return renew_domain(state, std::move(domain), options()); }
};

// A renewal's result, or its rendered error.
struct Result {
  std::optional<RenewOutcome> outcome;
  std::optional<std::string> error;
};

Task<Result> capture(Task<RenewOutcome> task) {
  Result r;
  try {
    r.outcome = co_await std::move(task);
  } catch (...) {
    r.error = current_error().render();
  }
  co_return r;
}

Result renew(Bench& b, std::string domain) { return run(capture(b.renew(std::move(domain)))); }

// Two renewals started together on one runtime.
std::pair<Result, Result> renew_together(Task<RenewOutcome> first, Task<RenewOutcome> second) {
  using namespace asio::experimental::awaitable_operators;
  return run([](Task<RenewOutcome> a, Task<RenewOutcome> b) -> Task<std::pair<Result, Result>> {
    auto [ra, rb] = co_await (capture(std::move(a)) && capture(std::move(b)));
    co_return std::pair<Result, Result>{std::move(ra), std::move(rb)};
  }(std::move(first), std::move(second)));
}

// ---------------------------------------------------------------------------------------
// split_pem_chain

TEST(SplitPemChain, LeafAndRest) {
  const std::string a = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----\n";
  const std::string b = "-----BEGIN CERTIFICATE-----\nQkJC\n-----END CERTIFICATE-----\n";
  const std::string c = "-----BEGIN CERTIFICATE-----\nQ0ND\n-----END CERTIFICATE-----\n";
  auto crlf = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  struct Case {
    const char* what;
    std::string pem;
    SplitChain want;
  };
  const Case cases[] = {
      {"one certificate", a, {a, std::nullopt}},
      {"leaf and two more", a + b + c, {a, b + c}},
      {"CR LF line ends", crlf(a + b), {a, b}},
      {"blank lines after the last block are dropped", a + b + "\n\n", {a, b}},
      {"no final line end", a + b.substr(0, b.size() - 1), {a, b}},
      {"text before the first block stays with the leaf", "garbage\n" + a + b, {"garbage\n" + a, b}},
      {"an END line with leading blanks closes nothing",
       "-----BEGIN CERTIFICATE-----\nQUFB\n  -----END CERTIFICATE-----\n" + b,
       {"-----BEGIN CERTIFICATE-----\nQUFB\n  -----END CERTIFICATE-----\n" + b, std::nullopt}},
      {"an unfinished block is dropped", a + "-----BEGIN CERTIFICATE-----\nQkJC\n", {a, std::nullopt}},
      {"a lone CR inside a line is kept",
       "x\ry\n-----END X-----\n",
       {"x\ry\n-----END X-----\n", std::nullopt}},
      {"empty", "", {"", std::nullopt}},
      {"no END line at all", "just text\n", {"", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_pem_chain(c.pem), c.want) << c.what;
}

// ---------------------------------------------------------------------------------------
// issue_with_fallback with a scripted issuer

TEST(IssueWithFallback, Table) {
  const Names three = {"a.quillon.test", "b.quillon.test", "c.quillon.test"};
  auto ok = [](const Names& names) { return FakeIssuer::certificate(names, 1); };
  auto fail = [](std::vector<acme::FailedName> failed) {
    return [failed](const Names&) -> acme::IssuedCertificate { throw validation_failed(failed); };
  };
  auto other = [](const Names&) -> acme::IssuedCertificate {
    throw acme::IssueError::other(Error("new_order: API error: boom"));
  };
  struct Case {
    const char* what;
    Names names;
    std::vector<FakeIssuer::Step> steps;
    std::vector<Names> calls;  // the names of each attempt
    std::optional<std::string> error;
    Names sans;
    std::vector<acme::FailedName> dropped;
    std::optional<std::string> warn;  // the fallback's WARN fields
  };
  const Case cases[] = {
      {"no failure: one attempt", three, {ok}, {three}, std::nullopt, three, {}, std::nullopt},
      {"one of three fails: the two others once more",
       three,
       {fail({{"b.quillon.test", "connection refused"}}), ok},
       {three, {"a.quillon.test", "c.quillon.test"}},
       std::nullopt,
       {"a.quillon.test", "c.quillon.test"},
       {{"b.quillon.test", "connection refused"}},
       "requested=3 survivors=2 dropped=1"},
      {"every name fails: no second attempt",
       three,
       {fail({{"a.quillon.test", "x"}, {"b.quillon.test", "y"}, {"c.quillon.test", "z"}})},
       {three},
       "all 3 SANs failed ACME validation: a.quillon.test: x; b.quillon.test: y; c.quillon.test: z",
       {},
       {},
       std::nullopt},
      {"an empty failure list: every name again",
       three,
       {fail({}), ok},
       {three, three},
       std::nullopt,
       three,
       {},
       "requested=3 survivors=3 dropped=0"},
      {"a name reported in other letter case is asked for again",
       three,
       {fail({{"B.quillon.test", "refused"}}), ok},
       {three, three},
       std::nullopt,
       three,
       {{"B.quillon.test", "refused"}},
       "requested=3 survivors=3 dropped=1"},
      {"the second attempt fails validation too",
       three,
       {fail({{"b.quillon.test", "refused"}}), fail({{"c.quillon.test", "timeout"}})},
       {three, {"a.quillon.test", "c.quillon.test"}},
       "fallback retry still had 1 failing SANs: c.quillon.test: timeout",
       {},
       {},
       "requested=3 survivors=2 dropped=1"},
      {"another failure first: passed on, no retry",
       three,
       {other},
       {three},
       "new_order: API error: boom",
       {},
       {},
       std::nullopt},
      {"another failure second: passed on",
       three,
       {fail({{"a.quillon.test", "refused"}}), other},
       {three, {"b.quillon.test", "c.quillon.test"}},
       "new_order: API error: boom",
       {},
       {},
       "requested=3 survivors=2 dropped=1"},
      {"failures the second result carries come first",
       three,
       {fail({{"a.quillon.test", "first"}}),
        [](const Names& names) {
          auto cert = FakeIssuer::certificate(names, 2);
          cert.failed = {{"c.quillon.test", "second"}};
          return cert;
        }},
       {three, {"b.quillon.test", "c.quillon.test"}},
       std::nullopt,
       {"b.quillon.test", "c.quillon.test"},
       {{"c.quillon.test", "second"}, {"a.quillon.test", "first"}},
       "requested=3 survivors=2 dropped=1"},
      {"no names", {}, {}, {}, "no SANs to request", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIssuer issuer;
    for (const auto& s : c.steps) issuer.then(s);
    auto provider = std::make_shared<acme::HttpChallengeResponder>(std::filesystem::path("unused"));
    std::optional<acme::IssuedCertificate> cert;
    std::optional<std::string> error;
    const std::string log = EventLog::instance().capture([&] {
      run([&]() -> Task<void> {
        acme::Account account;
        try {
          cert = co_await acme::issue_with_fallback(account, c.names, provider, issuer.issuer());
        } catch (...) {
          error = current_error().render();
        }
      }());
    });
    std::vector<Names> calls;
    for (const auto& call : issuer.calls()) {
      calls.push_back(call.names);
      EXPECT_EQ(call.provider, provider);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(error, c.error);
    if (!c.error) {
      ASSERT_TRUE(cert);
      EXPECT_EQ(cert->sans, c.sans);
      EXPECT_EQ(cert->failed, c.dropped);
    }
    Names want_events;
    if (c.warn) want_events.push_back("WARN partial fallback: retrying with surviving SANs " + *c.warn);
    EXPECT_EQ(events_of(log, "quillon::acme"), want_events);
  }
}

TEST(SurvivingNames, ExactComparisonInOrder) {
  const Names names = {"a.test", "B.test", "c.test", "d.test"};
  EXPECT_EQ(acme::surviving_names(names, {{"c.test", "x"}, {"b.test", "y"}, {"zz.test", "z"}}),
            (Names{"a.test", "B.test", "d.test"}));
  EXPECT_EQ(acme::surviving_names(names, {}), names);
  EXPECT_EQ(acme::surviving_names({}, {{"a.test", "x"}}), Names{});
}

// ---------------------------------------------------------------------------------------
// The per-domain lock

TEST(DomainLocks, OneNameInAnyCaseWaitsOtherNamesDoNot) {
  auto locks = std::make_shared<DomainLocks>();
  std::vector<std::string> order;
  auto seen = [&](const std::string& event) {
    return std::find(order.begin(), order.end(), event) != order.end();
  };
  auto pos = [&](const std::string& event) {
    return std::find(order.begin(), order.end(), event) - order.begin();
  };
  run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    // Holds the lock of `name` until `until` has happened (bounded, so a fault shows as a
    // wrong order instead of a hang).
    auto hold = [&](std::string name, std::string tag, std::string until) -> Task<void> {
      auto guard = co_await locks->lock(name);
      order.push_back(tag + " in");
      for (int i = 0; i < 5000 && !until.empty() && !seen(until); ++i) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      order.push_back(tag + " out");
    };
    co_await (hold("Mail.Example", "1", "3 in") && hold("mail.example", "2", "") &&
              hold("other.example", "3", ""));
  }());
  ASSERT_EQ(order.size(), 6u);
  EXPECT_LT(pos("3 in"), pos("1 out"));
  EXPECT_GT(pos("2 in"), pos("1 out"));
  EXPECT_EQ(locks->size(), 0u);
}

TEST(DomainLocks, EveryAppStateHasOneAndCopiesShareIt) {
  AppState a;
  AppState b;
  AppState copy = a;
  ASSERT_TRUE(a.renewal_locks);
  EXPECT_EQ(copy.renewal_locks, a.renewal_locks);
  EXPECT_NE(b.renewal_locks, a.renewal_locks);
}

// ---------------------------------------------------------------------------------------
// renew_domain with a scripted issuer

TEST(RenewDomain, TwoRenewalsOfOneDomainRunOneAfterTheOther) {
  Bench b;
  b.add_domain("serial.quillon.test");
  store_offline_account(b.check);
  upsert_domain(b.check, row("serial.quillon.test", DomainStatus::Active));

  auto [first, second] = renew_together(b.renew("serial.quillon.test"), b.renew("serial.quillon.test"));
  ASSERT_FALSE(first.error) << *first.error;
  ASSERT_FALSE(second.error) << *second.error;

  // The second logged in and read its settings only after the first had said goodbye.
  Names verbs;
  for (const auto& line : b.fake.received()) verbs.push_back(line.substr(0, line.find(' ')));
  const Names one = {
      "USER", "PASS", "GETDOMAINEFFECTIVESETTINGS", "UPDATEDOMAINSETTINGS", "GETDOMAINEFFECTIVESETTINGS",
      "QUIT"};
  Names both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(verbs, both);

  // The row describes what the mail server holds: the second certificate.
  const CertInfo held = installed_cert(b.fake, "serial.quillon.test");
  EXPECT_EQ(held.fingerprint, second.outcome->fingerprint);
  auto stored = get_domain(b.check, "serial.quillon.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fingerprint, held.fingerprint);
  EXPECT_EQ(b.state.renewal_locks->size(), 0u);
}

TEST(RenewDomain, IneligibilityTexts) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> setup;
    std::string error;
    Names asked;
  };
  const Case cases[] = {
      {"a refused domain resolves nothing",
       [](Bench& b) {
         b.config.policy.mode = PolicyMode::DenyAllExcept;
         b.config.policy.list = {"other.quillon.test"};
       },
       "ineligible — no SANs survived (dropped: d.quillon.test:policy,alias.quillon.test:policy)",
       {}},
      {"the domain resolves elsewhere, the alias not at all",
       [](Bench& b) {
         b.names.set("d.quillon.test", {ip("192.0.2.7")});
         b.names.answers->erase("alias.quillon.test");
       },
       "ineligible — no SANs survived (dropped: d.quillon.test:not-local,alias.quillon.test:no-dns)",
       {"d.quillon.test", "alias.quillon.test"}},
      {"no configured local address: every resolving name is not local",
       [](Bench& b) { b.config.policy.local_ips.clear(); },
       "ineligible — no SANs survived (dropped: d.quillon.test:not-local,alias.quillon.test:not-local)",
       {"d.quillon.test", "alias.quillon.test"}},
      {"addresses found by discovery do not count",
       [](Bench& b) {
         b.config.policy.local_ips.clear();
         b.state.auto_local_ips->set({ip("127.0.0.1")});
       },
       "ineligible — no SANs survived (dropped: d.quillon.test:not-local,alias.quillon.test:not-local)",
       {"d.quillon.test", "alias.quillon.test"}},
      {"resolution errors",
       [](Bench& b) {
         (*b.names.failures)["d.quillon.test"] = "server failure";
         (*b.names.failures)["alias.quillon.test"] = "timed out";
       },
       "ineligible — no SANs survived (dropped: d.quillon.test:dns-error,alias.quillon.test:dns-error)",
       {"d.quillon.test", "alias.quillon.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.add_domain("d.quillon.test", {"alias.quillon.test"});
    c.setup(b);
    const auto kept_ips = b.state.auto_local_ips->get();
    b.rebuild();
    b.state.auto_local_ips->set(kept_ips);
    Result r = renew(b, "D.quillon.test");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(*b.names.asked, c.asked);
    EXPECT_TRUE(b.issuer.calls().empty());
    EXPECT_FALSE(b.fake.quit_received());
    EXPECT_TRUE(log_rows(b.check).empty());
  }
}

TEST(RenewDomain, FailuresLeaveStoreAndServerAsTheyWere) {
  const std::string domain = "f.quillon.test";
  struct Case {
    const char* what;
    std::function<void(Bench&)> setup;
    std::string error_prefix;  // the whole text when `exact`
    bool exact = false;
  };
  const Case cases[] = {
      {"login refused", [](Bench& b) { b.config.cgp.admin_pass = "wrong"; }, "cgp connect: "},
      {"the settings exchange breaks",
       [&](Bench& b) { b.fake.fault_for("GETDOMAINEFFECTIVESETTINGS", domain, CgpFault::close()); },
       "GETDOMAINEFFECTIVESETTINGS: "},
      {"an error reply",
       [&](Bench& b) {
         b.fake.fault_for("GETDOMAINEFFECTIVESETTINGS", domain, CgpFault::error(512, "Unknown domain name"));
       },
       "CGP reply 512: Unknown domain name", true},
      {"settings that do not parse",
       [&](Bench& b) {
         b.fake.fault_for("GETDOMAINEFFECTIVESETTINGS", domain,
                          CgpFault::lines({"200 data follow", "{DomainAliases=(a,b);Broken}"}));
       },
       "parse settings: "},
      {"stored account credentials that do not parse",
       [](Bench& b) { set_config_value(b.check, "acme_account_credentials", "{"); },
       "ACME account: deserialize stored ACME account credentials: "},
      {"an account that cannot be created",
       [](Bench& b) {
         b.check.execute_batch("DELETE FROM config");
         b.config.acme.directory_url = "https://127.0.0.1:1/dir";
       },
       "ACME account: create ACME account: "},
      {"issuance fails",
       [](Bench& b) {
         b.issuer.then([](const Names&) -> acme::IssuedCertificate {
           throw acme::IssueError::other(Error("poll_ready: timed out waiting for an order update"));
         });
       },
       "issue ACME certificate: poll_ready: timed out waiting for an order update", true},
      {"every name fails validation",
       [](Bench& b) {
         b.issuer.then([](const Names&) -> acme::IssuedCertificate {
           throw validation_failed({{"f.quillon.test", "refused"}});
         });
       },
       "issue ACME certificate: all 1 SANs failed ACME validation: f.quillon.test: refused", true},
      {"the installation breaks", [](Bench& b) { b.fake.fault("UPDATEDOMAINSETTINGS", CgpFault::close()); },
       "install on CGP: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.add_domain(domain);
    store_offline_account(b.check);
    const DomainRecord before = lived_in_row(domain, DomainStatus::Active);
    upsert_domain(b.check, before);
    const DomainRecord stored = *get_domain(b.check, domain);
    c.setup(b);
    b.rebuild();
    const auto settings_before = b.fake.domain_settings(domain);
    const auto log_before = log_rows(b.check);

    Result r = renew(b, domain);
    ASSERT_TRUE(r.error);
    if (c.exact)
      EXPECT_EQ(*r.error, c.error_prefix);
    else
      EXPECT_TRUE(r.error->starts_with(c.error_prefix)) << *r.error;
    EXPECT_EQ(r.error->find("install on CGP: install on CGP"), std::string::npos) << *r.error;
    EXPECT_EQ(get_domain(b.check, domain), stored);
    EXPECT_EQ(log_rows(b.check), log_before);
    EXPECT_FALSE(b.fake.quit_received());
    if (std::string_view(c.what) != "the installation breaks") {
      EXPECT_EQ(b.fake.domain_settings(domain), settings_before);
    }
  }
}

TEST(RenewDomain, UnsafeNameReachesNoPeer) {
  for (const std::string& name :
       {std::string("a b.quillon.test"), std::string(), std::string("x;CertificateType=Disabled"),
        std::string("q\"uote"), std::string(254, 'a'), std::string(1 << 20, 'b')}) {
    SCOPED_TRACE(name);
    Bench b;
    Result r = renew(b, name);
    ASSERT_TRUE(r.error);
    std::optional<std::string> want;
    try {
      check_cli_name(name);
    } catch (const Error& e) {
      want = e.render();
    }
    EXPECT_EQ(r.error, want);
    EXPECT_EQ(b.fake.connections_accepted(), 0);
    EXPECT_TRUE(b.names.asked->empty());
    EXPECT_EQ(b.state.renewal_locks->size(), 0u);
  }
}

TEST(RenewDomain, TamperedReadBackFailsWithTheVerificationText) {
  Bench b;
  const std::string domain = "tamper.quillon.test";
  b.add_domain(domain);
  store_offline_account(b.check);
  upsert_domain(b.check, lived_in_row(domain, DomainStatus::Active));
  const DomainRecord stored = *get_domain(b.check, domain);
  test::CertRequest intruder;
  intruder.common_name = "intruder";
  intruder.dns_names = {"intruder.test"};
  const std::string other = test::make_cert_pem(intruder);
  b.fake.fault_for("GETDOMAINEFFECTIVESETTINGS", domain,
                   CgpFault::overlay_settings({{"SecureCertificate", body_of(other)}}),
                   FakeCgpServer::kAlways);

  Result r = renew(b, domain);
  ASSERT_TRUE(r.error);
  ASSERT_EQ(b.issuer.calls().size(), 1u);
  const std::string sent = parse_cert_pem(fake_chain({domain}, 101)).fingerprint;
  const std::string held = parse_cert_pem(other).fingerprint;
  EXPECT_EQ(*r.error, "install on CGP: install verification failed for " + domain + ": sent fingerprint " +
                          sent + " but CGP has " + held);
  EXPECT_EQ(get_domain(b.check, domain), stored);
  EXPECT_TRUE(log_rows(b.check).empty());
  EXPECT_FALSE(b.fake.quit_received());
}

TEST(RenewDomain, LogWriteFailingAfterTheRowUpdateFailsTheCall) {
  Bench b;
  const std::string domain = "logfail.quillon.test";
  b.add_domain(domain);
  store_offline_account(b.check);
  upsert_domain(b.check, lived_in_row(domain, DomainStatus::Failed));
  b.check.execute_batch(
      "CREATE TRIGGER refuse_renew_ok BEFORE INSERT ON log WHEN NEW.action = 'renew-ok' "
      "BEGIN SELECT RAISE(ABORT, 'log is read-only today'); END;");

  Result r = renew(b, domain);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("log is read-only today"), std::string::npos) << *r.error;
  const CertInfo held = installed_cert(b.fake, domain);
  auto stored = get_domain(b.check, domain);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fingerprint, held.fingerprint);
  EXPECT_EQ(stored->status, DomainStatus::Active);
  EXPECT_TRUE(b.fake.quit_received());
}

TEST(RenewDomain, SingleCertificateChainInstallsWithoutCaChain) {
  Bench b;
  const std::string domain = "single.quillon.test";
  b.add_domain(domain);
  store_offline_account(b.check);
  upsert_domain(b.check, lived_in_row(domain, DomainStatus::Active));
  b.issuer.then([](const Names& names) {
    acme::IssuedCertificate cert = FakeIssuer::certificate(names, 7);
    cert.chain_pem = split_pem_chain(cert.chain_pem).leaf;
    return cert;
  });
  Result r = renew(b, domain);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(b.fake.domain_setting(domain, "CAChain"));
  for (const auto& line : b.fake.received("UPDATEDOMAINSETTINGS"))
    EXPECT_EQ(line.find("CAChain"), std::string::npos);
  EXPECT_EQ(get_domain(b.check, domain)->chain_pem, std::nullopt);
}

TEST(RenewDomain, WhatTheCaHandsBackIsCheckedBeforeTheMailServerSeesIt) {
  const std::string domain = "ca.quillon.test";
  const std::string address = "127.0.0.1";
  auto leaf = [&](const std::function<void(test::CertRequest&)>& change) {
    test::CertRequest request = leaf_request({domain, address}, 7);
    change(request);
    return test::make_cert_pem(request, fake_ca_key());
  };
  const std::string good = leaf([](test::CertRequest&) {});
  const std::string ca = fake_intermediate();
  const std::string ca_der = test::pem_to_der(ca);
  const std::string not_a_certificate = test::to_pem(test::der::seq({test::der::integer("\x01")}));
  struct Case {
    std::string what;
    std::string download;
    std::string error;   // after "issue ACME certificate: "; empty: the renewal succeeds
    std::string stored;  // on success: the leaf and chain as the server and the row hold them
  };
  const Case cases[] = {
      {"a well-formed chain keeps its bytes", good + ca + ca, "", good + ca + ca},
      {"blank lines before BEGIN lines are dropped", "\n" + good + "\r\n\n" + ca, "", good + ca},
      {"names compare without letter case", leaf([&](auto& r) { r.dns_names = {"CA.Quillon.TEST"}; }) + ca,
       "", leaf([&](auto& r) { r.dns_names = {"CA.Quillon.TEST"}; }) + ca},
      {"a leaf for another key", leaf([](auto& r) { r.key_pem = test::rsa_key_pkcs8_pem_2(); }) + ca,
       "certificate does not match the issued key", ""},
      {"a leaf for another name", leaf([](auto& r) { r.dns_names = {"other.quillon.test"}; }) + ca,
       "certificate does not cover \"ca.quillon.test\"", ""},
      {"the domain in the CN only", leaf([](auto& r) { r.dns_names = {"x.quillon.test"}; }) + ca,
       "certificate does not cover \"ca.quillon.test\"", ""},
      {"a wildcard does not stand in", leaf([](auto& r) { r.dns_names = {"*.quillon.test"}; }) + ca,
       "certificate does not cover \"ca.quillon.test\"", ""},
      {"the address as a DNS name only", leaf([&](auto& r) {
                                           r.dns_names = {domain, address};
                                           r.ip_addresses = {};
                                         }) + ca,
       "certificate does not cover \"127.0.0.1\"", ""},
      {"another address", leaf([](auto& r) { r.ip_addresses = {"127.0.0.2"}; }) + ca,
       "certificate does not cover \"127.0.0.1\"", ""},
      {"a line of letters before the leaf", "garbage\n" + good + ca,
       "chain block 1 is not a CERTIFICATE PEM block", ""},
      {"a line of letters between blocks", good + "garbage\n" + ca,
       "chain block 2 is not a CERTIFICATE PEM block", ""},
      {"a private key in the chain", good + test::rsa_key_pkcs8_pem_2(),
       "chain block 2 is not a CERTIFICATE PEM block", ""},
      {"a header line in a block",
       good + "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n" + ca.substr(ca.find('\n') + 1),
       "chain block 2 is not a CERTIFICATE PEM block", ""},
      {"bytes after a certificate", good + test::to_pem(ca_der + std::string("\x05\x00", 2)),
       "chain block 2 has 2 bytes after the certificate", ""},
      {"a CERTIFICATE block that holds none", good + not_a_certificate,
       "chain block 2 is not an X.509 certificate", ""},
      {"nothing at all", "", "chain block 1 is not a CERTIFICATE PEM block", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.add_domain(domain, {address});
    store_offline_account(b.check);
    upsert_domain(b.check, lived_in_row(domain, DomainStatus::Active));
    const DomainRecord stored = *get_domain(b.check, domain);
    const auto settings_before = b.fake.domain_settings(domain);
    b.issuer.then([download = c.download](const Names& names) {
      return acme::IssuedCertificate{download, test::rsa_key_pkcs8_pem(), names, {}};
    });

    Result r = renew(b, domain);
    ASSERT_EQ(b.issuer.calls().size(), 1u);
    EXPECT_EQ(b.issuer.calls()[0].names, (Names{domain, address}));
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, "issue ACME certificate: " + c.error);
      EXPECT_TRUE(b.fake.received("UPDATEDOMAINSETTINGS").empty());
      EXPECT_EQ(b.fake.domain_settings(domain), settings_before);
      EXPECT_EQ(get_domain(b.check, domain), stored);
      EXPECT_TRUE(log_rows(b.check).empty());
      EXPECT_FALSE(b.fake.quit_received());
      continue;
    }
    ASSERT_FALSE(r.error) << *r.error;
    const SplitChain want = split_pem_chain(c.stored);
    const auto row = get_domain(b.check, domain);
    EXPECT_EQ(row->cert_pem, want.leaf);
    EXPECT_EQ(row->chain_pem, want.chain);
    EXPECT_EQ(b.fake.domain_setting(domain, "SecureCertificate"), body_of(want.leaf));
    EXPECT_EQ(b.fake.domain_setting(domain, "CAChain"), body_of(*want.chain));
  }
}

// True when another task gets the store lock within two seconds. The taker is spawned, so
// a lock held by the caller itself shows as a time-out rather than a hang.
Task<bool> store_is_free(std::shared_ptr<Store> db) {
  auto got = std::make_shared<bool>(false);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<Store> db, std::shared_ptr<bool> got) -> Task<void> {
        auto locked = co_await db->lock();
        *got = true;
      }(db, got),
      asio::detached);
  for (int i = 0; i < 2000 && !*got; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return *got;
}

TEST(RenewDomain, TheStoreIsFreeWhileNamesResolveAndTheCertificateIsIssued) {
  Bench b;
  const std::string domain = "free.quillon.test";
  b.add_domain(domain);
  store_offline_account(b.check);
  auto seen = std::make_shared<Names>();
  RenewOptions options = b.options();
  options.resolver = [db = b.state.db, seen, inner = b.names.resolver()](std::string_view host) {
    return [](std::shared_ptr<Store> db, std::shared_ptr<Names> seen, NameResolver inner,
              std::string host) -> Task<std::vector<IpAddr>> {
      seen->push_back(std::string(co_await store_is_free(db) ? "free" : "held") + " resolving " + host);
      co_return co_await inner(host);
    }(db, seen, inner, std::string(host));
  };
  options.issuer = [db = b.state.db, seen](acme::Account&, const Names& names,
                                           std::shared_ptr<acme::ChallengeProvider>) {
    return [](std::shared_ptr<Store> db, std::shared_ptr<Names> seen,
              Names names) -> Task<acme::IssuedCertificate> {
      seen->push_back(std::string(co_await store_is_free(db) ? "free" : "held") + " issuing");
      co_return FakeIssuer::certificate(names, 5);
    }(db, seen, names);
  };
  Result r = run(capture(renew_domain(b.state, domain, options)));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(*seen, (Names{"free resolving free.quillon.test", "free issuing"}));
}

TEST(RenewDomain, ProviderChoice) {
  struct Case {
    const char* what;
    std::optional<CloudflareConfig> cloudflare;
    std::string challenge_type;
  };
  const Case cases[] = {
      {"no cloudflare section", std::nullopt, "http-01"},
      {"an empty token", CloudflareConfig{"", "zone"}, "http-01"},
      {"a one-byte token", CloudflareConfig{"t", "zone"}, "http-01"},
      {"a two-byte token", CloudflareConfig{"tk", "zone"}, "dns-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    const std::string domain = "choice.quillon.test";
    b.add_domain(domain);
    store_offline_account(b.check);
    b.config.cloudflare = c.cloudflare;
    b.rebuild();
    Result r = renew(b, domain);
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_EQ(b.issuer.calls().size(), 1u);
    const auto& provider = b.issuer.calls()[0].provider;
    EXPECT_EQ(b.issuer.calls()[0].challenge_type, c.challenge_type);
    if (c.challenge_type == "dns-01") {
      EXPECT_TRUE(std::dynamic_pointer_cast<CloudflareDns>(provider));
    } else {
      auto http = std::dynamic_pointer_cast<acme::HttpChallengeResponder>(provider);
      ASSERT_TRUE(http);
      EXPECT_EQ(path_to_utf8(http->dir()), b.config.acme.http01_dir);
    }
  }
}

// Every text the store holds, to look for what must never be there.
std::string store_text(db::Connection& conn) {
  std::string text;
  for (const char* sql : {"SELECT * FROM domains", "SELECT * FROM log", "SELECT * FROM config"}) {
    db::Statement st(conn, sql);
    while (st.step()) {
      auto row = st.row();
      for (int i = 0; i < row.column_count(); ++i)
        if (row.storage_class(i) == db::StorageClass::Text) text += row.text(i) + "\n";
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// Against pebble

TEST(RenewPebble, DomainAndAliasRenewedIntoTheFakeAndTheRowWhileAnotherMakesNoSecondAccount) {
  test::Pebble pebble;
  Bench b;
  b.config.acme.directory_url = pebble.directory_url();
  b.config.acme.http01_dir = path_to_utf8(pebble.challenge_dir());
  b.rebuild();
  const std::string domain = "quillon.test";
  b.add_domain(domain, {"mail.quillon.test"});
  b.add_domain("norow.quillon.test");
  const DomainRecord before = lived_in_row(domain, DomainStatus::Disabled);
  upsert_domain(b.check, before);
  const DomainRecord stored_before = *get_domain(b.check, domain);
  // The CA's downloads, first name to chain text, to show they are stored as they came.
  auto downloads = std::make_shared<std::map<std::string, std::string>>();
  RenewOptions real = b.real_issuer();
  real.issuer = [downloads](acme::Account& account, const Names& names,
                            std::shared_ptr<acme::ChallengeProvider> provider) {
    return [](std::shared_ptr<std::map<std::string, std::string>> downloads, acme::Account& account,
              Names names,
              std::shared_ptr<acme::ChallengeProvider> provider) -> Task<acme::IssuedCertificate> {
      acme::IssuedCertificate issued = co_await acme::issue_certificate(account, names, std::move(provider));
      (*downloads)[names.front()] = issued.chain_pem;
      co_return issued;
    }(downloads, account, names, std::move(provider));
  };

  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto [main, norow] =
      renew_together(renew_domain(b.state, domain, real), renew_domain(b.state, "norow.quillon.test", real));
  const auto ended = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_FALSE(main.error) << *main.error << "\n" << pebble.logs();
  ASSERT_FALSE(norow.error) << *norow.error << "\n" << pebble.logs();
  const RenewOutcome& outcome = *main.outcome;
  EXPECT_EQ(outcome.sans, (Names{"quillon.test", "mail.quillon.test"}));
  EXPECT_TRUE(outcome.dropped.empty());

  // The mail server: certificate, PKCS#1 key, CertificateType and chain, read back.
  auto stored = get_domain(b.check, domain);
  ASSERT_TRUE(stored && stored->cert_pem && stored->key_pem && stored->chain_pem);
  EXPECT_EQ(b.fake.domain_setting(domain, "SecureCertificate"), body_of(*stored->cert_pem));
  EXPECT_EQ(b.fake.domain_setting(domain, "PrivateSecureKey"),
            body_of(test::rsa_pkcs1_pem(*stored->key_pem)));
  EXPECT_EQ(b.fake.domain_setting(domain, "CertificateType"), "Enabled");
  EXPECT_EQ(b.fake.domain_setting(domain, "CAChain"), body_of(*stored->chain_pem));
  const CertInfo held = installed_cert(b.fake, domain);
  EXPECT_EQ(held.fingerprint, outcome.fingerprint);
  EXPECT_EQ(held.sans, outcome.sans);
  EXPECT_TRUE(b.fake.quit_received());
  EXPECT_EQ(b.fake.received("QUIT").size(), 2u);

  // The row: the new certificate, everything else as it was, "disabled" made "active".
  ASSERT_TRUE(stored->installed_at);
  EXPECT_GE(*stored->installed_at, started);
  EXPECT_LE(*stored->installed_at, ended);
  EXPECT_TRUE(stored->key_pem->starts_with("-----BEGIN PRIVATE KEY-----\r\n")) << *stored->key_pem;
  EXPECT_EQ(stored->cert_pem->find('\r'), std::string::npos);
  EXPECT_TRUE(stored->cert_pem->ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(*stored->cert_pem + *stored->chain_pem, downloads->at(domain));
  DomainRecord want = stored_before;
  want.status = DomainStatus::Active;
  want.cert_pem = stored->cert_pem;
  want.key_pem = stored->key_pem;
  want.chain_pem = stored->chain_pem;
  want.serial = held.serial;
  want.issuer = held.issuer;
  want.fingerprint = held.fingerprint;
  want.not_before = held.not_before;
  want.not_after = held.not_after;
  want.installed_at = stored->installed_at;
  want.attempt_count = 0;
  want.last_error = std::nullopt;
  want.updated_at = stored->updated_at;
  EXPECT_EQ(*stored, want);

  // No row is made for a domain that had none, but its "renew-ok" is written; one account.
  EXPECT_FALSE(get_domain(b.check, "norow.quillon.test"));
  int accounts = 0;
  std::optional<LogRow> ok_main, ok_norow;
  for (const auto& r : log_rows(b.check)) {
    if (r.action == "acme-account") ++accounts;
    if (r.action == "renew-ok" && r.domain == domain) ok_main = r;
    if (r.action == "renew-ok" && r.domain == "norow.quillon.test") ok_norow = r;
  }
  EXPECT_EQ(accounts, 1);
  ASSERT_TRUE(ok_main && ok_norow);
  EXPECT_EQ(ok_main->detail, "fp=" + held.fingerprint + " sans=quillon.test,mail.quillon.test dropped=0");
  EXPECT_EQ(ok_norow->detail, "fp=" + norow.outcome->fingerprint + " sans=norow.quillon.test dropped=0");
  EXPECT_TRUE(get_config_value(b.check, "acme_account_credentials"));
  db::Statement count(b.check, "SELECT COUNT(*) FROM config");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.row().integer(0), 1);
}

TEST(RenewPebble, UnreachableAliasFallsBackToTheSurvivors) {
  test::Pebble pebble;
  pebble.add_a("down.quillon.test", "127.0.0.2");
  Bench b;
  b.config.acme.directory_url = pebble.directory_url();
  b.config.acme.http01_dir = path_to_utf8(pebble.challenge_dir());
  b.rebuild();
  const std::string domain = "fallback.quillon.test";
  b.add_domain(domain, {"up.quillon.test", "down.quillon.test"});

  std::optional<Result> r;
  const std::string log =
      EventLog::instance().capture([&] { r = run(capture(renew_domain(b.state, domain, b.real_issuer()))); });
  ASSERT_FALSE(r->error) << *r->error << "\n" << pebble.logs();
  Names warnings;
  for (const auto& e : events_of(log, "quillon::acme"))
    if (e.starts_with("WARN")) warnings.push_back(e);
  EXPECT_EQ(warnings,
            (Names{"WARN partial fallback: retrying with surviving SANs requested=3 survivors=2 dropped=1"}));
  EXPECT_EQ(r->outcome->sans, (Names{"fallback.quillon.test", "up.quillon.test"}));
  ASSERT_EQ(r->outcome->dropped.size(), 1u);
  EXPECT_EQ(r->outcome->dropped[0].name, "down.quillon.test");
  EXPECT_FALSE(r->outcome->dropped[0].error.empty());
  EXPECT_EQ(installed_cert(b.fake, domain).sans, r->outcome->sans);
  auto rows = log_rows(b.check);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().action, "renew-ok");
  EXPECT_TRUE(rows.back().detail.ends_with(" sans=fallback.quillon.test,up.quillon.test dropped=1"))
      << rows.back().detail;
}

TEST(RenewPebble, Dns01ThroughTheCloudflareApiKeepsTheTokenOutOfEverything) {
  constexpr const char* kToken = "cf-secret-Hq93xZ";
  constexpr const char* kZone = "zone-r1";
  test::Pebble pebble;
  test::FakeCloudflare cloudflare(
      {.zone_id = kZone, .token = kToken, .bridge_url = pebble.challtestsrv_url()});
  Bench b;
  b.config.acme.directory_url = pebble.directory_url();
  b.config.acme.http01_dir = path_to_utf8(b.dir / "unused-challenges");
  b.config.cloudflare = CloudflareConfig{kToken, kZone};
  b.rebuild();
  const std::string domain = "dns.quillon.test";
  b.add_domain(domain);
  RenewOptions options = b.real_issuer();
  options.cloudflare.api_base = cloudflare.api_base();
  options.cloudflare.propagation_wait = 0ms;

  cloudflare.next_record_id("rec-renew-1");
  std::optional<Result> r;
  const std::string log =
      EventLog::instance().capture([&] { r = run(capture(renew_domain(b.state, domain, options))); });
  ASSERT_FALSE(r->error) << *r->error << "\n" << pebble.logs();
  EXPECT_EQ(r->outcome->sans, Names{domain});
  EXPECT_TRUE(pebble.validation_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(b.dir / "unused-challenges"));

  auto requests = cloudflare.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, std::string("/client/v4/zones/") + kZone + "/dns_records");
  EXPECT_EQ(post.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  const std::string head = R"({"type":"TXT","name":"_acme-challenge.dns.quillon.test","content":")";
  const std::string end = R"(","ttl":60})";
  ASSERT_TRUE(post.body.starts_with(head) && post.body.ends_with(end)) << post.body;
  EXPECT_EQ(post.body.size(), head.size() + 43 + end.size()) << post.body;
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, std::string("/client/v4/zones/") + kZone + "/dns_records/rec-renew-1");
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(cloudflare.records().empty());

  // A failing renewal's text carries no token either. It renews another name: pebble now and
  // then reuses the first name's valid authorization even when told never to, and that order
  // would need no record at all.
  const std::string other = "dns2.quillon.test";
  b.add_domain(other);
  cloudflare.script(
      "POST", test::CfAnswer::reply(
                  403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})"));
  std::optional<Result> failed;
  const std::string failed_log =
      EventLog::instance().capture([&] { failed = run(capture(renew_domain(b.state, other, options))); });
  ASSERT_TRUE(failed->error) << pebble.logs();
  EXPECT_NE(failed->error->find("cloudflare API error (HTTP 403 Forbidden): 9109:Invalid access token"),
            std::string::npos)
      << *failed->error;

  EXPECT_NE(log.find("TRACE"), std::string::npos) << "the capture is not at TRACE";
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(failed_log.find(kToken), std::string::npos) << failed_log;
  EXPECT_EQ(failed->error->find(kToken), std::string::npos);
  EXPECT_EQ(store_text(b.check).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quillon
