#include "discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>

#include "base64.hpp"
#include "cert_factory.hpp"
#include "certinfo.hpp"
#include "fakes/fake_cgp.hpp"
#include "logging.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::CgpFault;
using test::FakeCgpServer;
using Names = std::vector<std::string>;

IpAddr ip(std::string_view text) { return parse_ip(text).value(); }
UtcSeconds at(std::string_view text) { return parse_timestamp(text); }

std::string cert_pem(std::vector<std::string> dns_names, uint64_t serial = 7) {
  test::CertRequest request;
  request.common_name = dns_names.empty() ? "none" : dns_names.front();
  request.dns_names = std::move(dns_names);
  request.serial = serial;
  return test::make_cert_pem(request);
}

std::string quoted_body(const std::string& pem) {
  return FakeCgpServer::quoted(FakeCgpServer::pem_body(pem));
}

// ---------------------------------------------------------------------------------------
// Events: logging is installed once per process, into a file of its own; each check reads
// what was written between two markers of its own, so tests stay independent.

class EventLog {
 public:
  static EventLog& instance() {
    static EventLog log;
    return log;
  }
  bool active() const { return active_; }
  // Everything `f` caused to be logged under the discovery target.
  template <class F>
  std::string capture(F&& f) {
    std::string id = std::to_string(++counter_);
    LOG_WARN("quillon::discovery", "test marker", logging::plain("begin", id));
    f();
    LOG_WARN("quillon::discovery", "test marker", logging::plain("end", id));
    std::string begin = "test marker begin=" + id + "\n", end = "test marker end=" + id + "\n";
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
    try {
      guard_ = logging::init_logging(dir_.path().string(), "events.log", "quillon::discovery=debug",
                                     std::chrono::system_clock::now());
      active_ = logging::enabled(logging::Level::Debug, "quillon::discovery");
    } catch (const Error&) {
      active_ = false;
    }
  }
  test::TempDir dir_;
  logging::LogGuard guard_;
  bool active_ = false;
  std::atomic<int> counter_{0};
};

// The events of a capture without their timestamps: "LEVEL message fields".
Names event_lines(const std::string& text) {
  Names out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // "<time> <LEVEL> quillon::discovery: <rest>"
    auto target = line.find(" quillon::discovery: ");
    if (target == std::string::npos) continue;
    auto level_start = line.find_first_not_of(' ', line.find(' '));
    out.push_back(line.substr(level_start, target - level_start) + " " + line.substr(target + 21));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// A resolver answering from a script; `hooks` run when a name is asked (to change the fake
// between two commands of one domain).

struct ScriptedResolver {
  struct Answer {
    std::vector<IpAddr> addresses;
    std::optional<Error> error;
  };
  std::map<std::string, Answer> answers;
  std::map<std::string, std::function<void()>> hooks;
  std::shared_ptr<Names> asked = std::make_shared<Names>();

  NameResolver resolver() {
    return [this](std::string_view host) -> Task<std::vector<IpAddr>> {
      std::string name(host);
      asked->push_back(name);
      if (auto h = hooks.find(name); h != hooks.end()) h->second();
      auto it = answers.find(name);
      if (it == answers.end()) co_return std::vector<IpAddr>{};
      if (it->second.error) throw *it->second.error;
      co_return it->second.addresses;
    };
  }
};

// A store in a temporary directory. `raw()` is a second connection to the same file for
// set-up and checks between calls; the calls themselves use the store and its lock.
struct TestStore {
  test::TempDir dir;
  Store store{open_store((dir / "q.sqlite").string())};
  db::Connection check = open_store((dir / "q.sqlite").string());
  db::Connection& raw() { return check; }
};

DomainRecord row(std::string domain, DomainStatus status = DomainStatus::Pending) {
  DomainRecord r;
  r.domain = std::move(domain);
  r.status = status;
  r.created_at = at("2024-01-01 00:00:00");
  r.updated_at = r.created_at;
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

// The commands the fake received after login, without USER/PASS/QUIT.
Names commands(const FakeCgpServer& fake) {
  Names out;
  for (const auto& line : fake.received()) {
    if (line.rfind("USER ", 0) == 0 || line.rfind("PASS ", 0) == 0 || line == "QUIT") continue;
    out.push_back(line);
  }
  return out;
}

struct RunResult {
  std::optional<DiscoverySummary> summary;
  std::optional<Error> error;
};

RunResult run_discovery(FakeCgpServer& fake, Store& store, const PolicyConfig& policy,
                        const NameResolver& resolver, CliTimeouts timeouts = {}) {
  Runtime rt;
  return rt.block_on([&]() -> Task<RunResult> {
    RunResult result;
    CliSession session = co_await CliSession::connect(fake.config(), timeouts);
    {
      Store::Locked locked = co_await store.lock();
      try {
        result.summary = co_await discover_all(session, locked, policy, resolver);
      } catch (const Error& e) {
        result.error = e;
      }
    }
    co_await CliSession::quit(std::move(session));
    co_return result;
  }());
}

// ---------------------------------------------------------------------------------------
// Pure pieces.

TEST(Coverage, WildcardsStandForExactlyOneLabel) {
  struct Case {
    std::string name;
    std::string domain;
    bool covers;
  };
  const Case cases[] = {
      {"x.y.z", "x.y.z", true},
      {"X.Y.Z", "x.y.z", true},
      {"x.y.z", "X.Y.Z", true},
      {"*.y.z", "x.y.z", true},
      {"*.Y.Z", "X.y.z", true},
      {"*.x.y.z", "x.y.z", false},
      {"*.z", "x.y.z", false},
      {"*", "x", false},
      {"x", "x", true},
      {"*.x", "x", false},
      {"y.z", "x.y.z", false},
      {"*.y.z.", "x.y.z", false},
      {"\xC3\x84.y", "\xC3\xA4.y", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_covers(c.name, c.domain), c.covers) << c.name << " / " << c.domain;
  EXPECT_EQ(cert_state_name(CertState::Active), "Active");
  EXPECT_EQ(cert_state_name(CertState::Mismatched), "Mismatched");
  EXPECT_EQ(cert_state_name(CertState::NoCert), "NoCert");
}

TEST(PemWrap, CutsTheBodyIntoLinesOf64) {
  std::string body(130, 'A');
  EXPECT_EQ(pem_wrap("CERTIFICATE", body), "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" +
                                               std::string(64, 'A') + "\nAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(pem_wrap("PRIVATE KEY", ""), "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
  // Inner white space is copied and counted.
  EXPECT_EQ(pem_wrap("X", "ab cd"), "-----BEGIN X-----\nab cd\n-----END X-----\n");
}

TEST(PemWrap, NonAsciiBodiesAreCutBetweenCharacters) {
  // 63 ASCII bytes then two-byte characters: the first line would end inside one.
  std::string body = std::string(63, 'a') + "\xC3\xA4\xC3\xA4\xE2\x82\xAC" + std::string(70, 'b');
  std::string pem = pem_wrap("CERTIFICATE", body);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    auto nl = pem.find('\n', pos);
    lines.push_back(pem.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  std::string joined;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 64u);
    EXPECT_EQ(utf8_lossy(lines[i]), lines[i]) << "line " << i << " is not whole UTF-8";
    joined += lines[i];
  }
  EXPECT_EQ(joined, body);
  EXPECT_EQ(lines[1], std::string(63, 'a'));
  // A body of nothing but stray continuation bytes still ends.
  std::string stray(200, '\x80');
  EXPECT_EQ(pem_wrap("X", stray).size(),
            stray.size() + 4 + 2 * std::string("-----BEGIN X-----\n").size() - 2);
}

// ---------------------------------------------------------------------------------------
// record_from_settings

class RecordFromSettings : public testing::Test {
 protected:
  const std::string covering = cert_pem({"www.a.example", "A.Example"});
  const std::string wildcard = cert_pem({"*.example"});
  const std::string other = cert_pem({"b.example"});
  const CertInfo covering_info = parse_cert_pem(covering);
};

TEST_F(RecordFromSettings, StatusAndStateByPreviousRowAndCertificate) {
  struct Case {
    std::string label;
    std::optional<DomainStatus> previous;  // none: no stored row
    std::string cert;                      // empty: no SecureCertificate
    CertState state;
    DomainStatus status;
  };
  const Case cases[] = {
      {"new, covering", std::nullopt, covering, CertState::Active, DomainStatus::Active},
      {"new, wildcard", std::nullopt, wildcard, CertState::Active, DomainStatus::Active},
      {"new, other name", std::nullopt, other, CertState::Mismatched, DomainStatus::Pending},
      {"new, none", std::nullopt, "", CertState::NoCert, DomainStatus::Pending},
      {"disabled, covering", DomainStatus::Disabled, covering, CertState::Active, DomainStatus::Disabled},
      {"disabled, none", DomainStatus::Disabled, "", CertState::NoCert, DomainStatus::Disabled},
      {"failed, covering", DomainStatus::Failed, covering, CertState::Active, DomainStatus::Active},
      {"no_dns, other", DomainStatus::NoDns, other, CertState::Mismatched, DomainStatus::Pending},
      {"ineligible, covering", DomainStatus::Ineligible, covering, CertState::Active, DomainStatus::Active},
      {"active, none", DomainStatus::Active, "", CertState::NoCert, DomainStatus::Pending},
  };
  for (const auto& c : cases) {
    SettingsDict settings;
    if (!c.cert.empty()) settings["SecureCertificate"] = quoted_body(c.cert);
    std::optional<DomainRecord> stored;
    if (c.previous) stored = row("a.example", *c.previous);
    auto [record, state] = record_from_settings("a.example", settings, stored);
    EXPECT_EQ(state, c.state) << c.label;
    EXPECT_EQ(record.status, c.status) << c.label;
  }
}

TEST_F(RecordFromSettings, NewRowTakesTheNameAsGivenAndFillsCertificateFields) {
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  SettingsDict settings = {
      {"SecureCertificate", quoted_body(covering)},
      {"CertificateType", "Enabled"},
      {"CAChain", "\"  QUJD  \""},
      {"PrivateSecureKey", "\"" + std::string(70, 'K') + "\""},
  };
  auto [r, state] = record_from_settings("A.Example", settings, std::nullopt);
  EXPECT_EQ(state, CertState::Active);
  EXPECT_EQ(r.domain, "A.Example");
  EXPECT_EQ(r.challenge_type, ChallengeType::Http01);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_GE(r.created_at, before);
  EXPECT_EQ(r.updated_at, r.created_at);
  EXPECT_EQ(r.cert_pem, pem_wrap("CERTIFICATE", FakeCgpServer::pem_body(covering)));
  EXPECT_EQ(r.serial, covering_info.serial);
  EXPECT_EQ(r.issuer, covering_info.issuer);
  EXPECT_EQ(r.fingerprint, covering_info.fingerprint);
  EXPECT_EQ(r.not_before, covering_info.not_before);
  EXPECT_EQ(r.not_after, covering_info.not_after);
  EXPECT_EQ(r.installed_at, std::nullopt);
  EXPECT_EQ(r.cgp_cert_type, "Enabled");
  EXPECT_EQ(r.chain_pem, "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(r.key_pem, "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'K') + "\n" + std::string(6, 'K') +
                           "\n-----END PRIVATE KEY-----\n");
}

TEST_F(RecordFromSettings, StoredFieldsStayUnlessTheSettingsReplaceThem) {
  DomainRecord stored = row("a.example", DomainStatus::Failed);
  stored.attempt_count = 3;
  stored.last_error = "boom";
  stored.last_attempt = at("2024-02-02 02:02:02");
  stored.acme_order_url = "https://ca.example/order/1";
  stored.challenge_type = ChallengeType::Dns01;
  stored.installed_at = at("2024-03-03 03:03:03");
  stored.key_pem = "old key";
  stored.chain_pem = "old chain";
  stored.cgp_cert_type = "Enabled";
  stored.cert_pem = "old cert";
  stored.fingerprint = "old";

  // A covering certificate: active, counters and errors kept, installed_at kept.
  auto [active, s1] = record_from_settings(
      "a.example", {{"SecureCertificate", quoted_body(covering)}, {"CAChain", "\"  \""}}, stored);
  EXPECT_EQ(s1, CertState::Active);
  EXPECT_EQ(active.status, DomainStatus::Active);
  EXPECT_EQ(active.attempt_count, 3);
  EXPECT_EQ(active.last_error, "boom");
  EXPECT_EQ(active.last_attempt, stored.last_attempt);
  EXPECT_EQ(active.acme_order_url, stored.acme_order_url);
  EXPECT_EQ(active.challenge_type, ChallengeType::Dns01);
  EXPECT_EQ(active.created_at, stored.created_at);
  EXPECT_EQ(active.updated_at, stored.updated_at);
  EXPECT_EQ(active.installed_at, stored.installed_at);
  EXPECT_EQ(active.chain_pem, "old chain");  // a blank CAChain leaves it
  EXPECT_EQ(active.key_pem, "old key");
  EXPECT_EQ(active.cgp_cert_type, std::nullopt);  // no CertificateType clears it
  EXPECT_EQ(active.fingerprint, covering_info.fingerprint);

  // The certificate gone: its fields and installed_at cleared, key and chain kept.
  for (std::string blank : {"\"\"", "\"  \t \"", "\" \""}) {
    SettingsDict settings = {{"CertificateType", "Disabled"}};
    settings["SecureCertificate"] = blank;
    auto [gone, s2] = record_from_settings("a.example", settings, stored);
    EXPECT_EQ(s2, CertState::NoCert) << blank;
    EXPECT_EQ(gone.cert_pem, std::nullopt);
    EXPECT_EQ(gone.serial, std::nullopt);
    EXPECT_EQ(gone.issuer, std::nullopt);
    EXPECT_EQ(gone.not_before, std::nullopt);
    EXPECT_EQ(gone.not_after, std::nullopt);
    EXPECT_EQ(gone.fingerprint, std::nullopt);
    EXPECT_EQ(gone.installed_at, std::nullopt);
    EXPECT_EQ(gone.key_pem, "old key");
    EXPECT_EQ(gone.chain_pem, "old chain");
    EXPECT_EQ(gone.cgp_cert_type, "Disabled");
    EXPECT_EQ(gone.status, DomainStatus::Pending);
  }
}

TEST_F(RecordFromSettings, UndecodableOrUnparsableCertificatesFail) {
  std::string body = FakeCgpServer::pem_body(covering);
  std::string unpadded = body;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, body) << "the test certificate needs padding";
  struct Case {
    std::string value;
    std::string outer;
  };
  const Case cases[] = {
      {"\"" + body.substr(0, 64) + "\n" + body.substr(64) + "\"",
       "base64 decode SecureCertificate for a.example"},
      {"\"" + unpadded + "\"", "base64 decode SecureCertificate for a.example"},
      {"\"" + base64_encode(std::string_view("not a certificate")) + "\"", "parse cert for a.example"},
  };
  for (const auto& c : cases) {
    try {
      record_from_settings("a.example", {{"SecureCertificate", c.value}}, std::nullopt);
      ADD_FAILURE() << "no error for " << c.value;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.outer);
      EXPECT_GE(e.chain().size(), 2u);
    }
  }
}

// ---------------------------------------------------------------------------------------
// discover_domain

TEST(DiscoverDomain, StoresTheRowAndLogsTheCertificate) {
  FakeCgpServer fake;
  const std::string pem = cert_pem({"a.example"});
  const CertInfo info = parse_cert_pem(pem);
  fake.add_domain("a.example");
  fake.set_certificate("a.example", pem);
  fake.add_domain("b.example", {{"CertificateType", "Enabled"}});
  fake.add_domain("c.example");
  fake.set_certificate("c.example", cert_pem({"other.example"}));
  TestStore ts;
  {
    DomainRecord disabled = row("c.example", DomainStatus::Disabled);
    upsert_domain(ts.raw(), disabled);
  }

  struct Case {
    std::string domain;
    CertState state;
    DomainStatus status;
    std::string detail;
  };
  const Case cases[] = {
      {"a.example", CertState::Active, DomainStatus::Active,
       "active fingerprint=" + info.fingerprint + " not_after=2026-01-01T00:00:00+00:00"},
      {"b.example", CertState::NoCert, DomainStatus::Pending, "no SecureCertificate"},
      {"c.example", CertState::Mismatched, DomainStatus::Disabled, ""},
  };
  for (const auto& c : cases) {
    Runtime rt;
    CertState state = rt.block_on([&]() -> Task<CertState> {
      CliSession session = co_await CliSession::connect(fake.config());
      Store::Locked locked = co_await ts.store.lock();
      CertState s = co_await discover_domain(session, locked, c.domain);
      co_return s;
    }());
    EXPECT_EQ(state, c.state) << c.domain;
    auto stored = get_domain(ts.raw(), c.domain);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, c.status) << c.domain;
    auto rows = log_rows(ts.raw());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().domain, c.domain);
    EXPECT_EQ(rows.back().action, "discover");
    if (!c.detail.empty()) {
      EXPECT_EQ(rows.back().detail, c.detail);
    }
  }
  auto rows = log_rows(ts.raw());
  EXPECT_EQ(rows.back().detail.rfind("mismatched fingerprint=", 0), 0u) << rows.back().detail;
}

TEST(DiscoverDomain, FailuresCarryTheirContextAndLeaveTheStoreAlone) {
  FakeCgpServer fake;
  fake.add_domain("a.example");
  fake.add_domain("bad.example", {{"SecureCertificate", "\"!!!\""}});
  struct Case {
    std::string domain;
    std::function<void()> script;
    std::string error;
  };
  const Case cases[] = {
      {"missing.example", [] {}, "settings reply: CGP reply 512: unknown domain name"},
      {"a.example", [&] { fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 OK"})); },
       "settings reply: expected `data follow` reply, got `200 OK`"},
      {"a.example",
       [&] {
         fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::lines({"200 data follow", "{A=1}"}));
       },
       "parse settings: parse dict: after key \"A\": expected ';', got '}' at byte 4"},
      {"a.example", [&] { fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::close()); },
       "GETDOMAINEFFECTIVESETTINGS a.example: CGP CLI connection closed unexpectedly"},
      {"bad.example", [] {}, "base64 decode SecureCertificate for bad.example: "},
      {"a.example {x=1;}", [] {},
       "GETDOMAINEFFECTIVESETTINGS a.example {x=1;}: domain name \"a.example {x=1;}\" is not safe to put "
       "into a CLI "
       "command"},
  };
  TestStore ts;
  for (const auto& c : cases) {
    Runtime rt;
    c.script();
    std::string error = rt.block_on([&]() -> Task<std::string> {
      CliSession session = co_await CliSession::connect(fake.config());
      Store::Locked locked = co_await ts.store.lock();
      try {
        co_await discover_domain(session, locked, c.domain);
      } catch (const Error& e) {
        co_return e.render();
      }
      co_return "";
    }());
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.domain;
  }
  EXPECT_TRUE(list_domains(ts.raw()).empty());
  EXPECT_TRUE(log_rows(ts.raw()).empty());
  // The unsafe name never reached the server.
  for (const auto& line : fake.received()) EXPECT_EQ(line.find("{x=1;}"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------------------
// discover_all: one run that meets every kind of row.

TEST(DiscoverAll, OneRunCoversEveryRowKind) {
  FakeCgpServer fake;
  fake.set_server_setting("DomainName", "\" mail.example \"");
  const std::string active_pem = cert_pem({"www.active.example", "Active.Example"}, 11);
  const CertInfo active_info = parse_cert_pem(active_pem);
  fake.add_domain("active.example");
  fake.set_certificate("active.example", active_pem);
  fake.add_domain("mismatch.example");
  fake.set_certificate("mismatch.example", cert_pem({"other.example"}, 12));
  fake.add_domain("nocert.example", {{"CertificateType", "Enabled"}});
  fake.add_domain("skip.example", {{"CertificateType", "Enabled"}});
  fake.add_domain("already.example", {{"CertificateType", "Disabled"}});
  fake.add_domain("readfail.example", {{"CertificateType", "Enabled"}});
  fake.add_domain("pushfail.example", {{"CertificateType", "Enabled"}});
  fake.add_domain("pushed.example", {{"CertificateType", "disabled"}});  // another letter case: pushed again
  fake.add_domain("slow.example");
  fake.add_domain("after.example");
  // broken.example is listed but unknown to the server.
  fake.fault("LISTDOMAINS",
             CgpFault::lines(
                 {"200 data follow",
                  "(active.example, mismatch.example, nocert.example, \" skip.example \", already.example,",
                  " readfail.example, pushfail.example, pushed.example, broken.example, \"bad name.example\","
                  " \"  \", active.example, slow.example, after.example)"}));
  fake.fault_for("UPDATEDOMAINSETTINGS", "pushfail.example", CgpFault::ignore());
  fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "slow.example", CgpFault::silence());

  ScriptedResolver script;
  script.answers["mail.example"] = {{ip("192.0.2.2"), ip("192.0.2.1")}, {}};
  script.answers["active.example"] = {{ip("192.0.2.1")}, {}};
  script.answers["mismatch.example"] = {{ip("192.0.2.2")}, {}};  // local only through auto-discovery
  script.answers["nocert.example"] = {{ip("2001:db8::9"), ip("192.0.2.1")}, {}};
  script.answers["already.example"] = {{ip("198.51.100.1")}, {}};
  script.answers["readfail.example"] = {
      {}, Error("resolve readfail.example", "Temporary failure in name resolution")};
  script.answers["pushfail.example"] = {{ip("::ffff:192.0.2.1")}, {}};
  // The auto-disable read of readfail.example comes after its names are resolved.
  script.hooks["readfail.example"] = [&] {
    fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "readfail.example",
                   CgpFault::error(500, "settings unavailable"));
  };

  TestStore ts;
  {
    auto& conn = ts.raw();
    upsert_domain(conn, row("skip.example", DomainStatus::Disabled));
    DomainRecord failed = row("nocert.example", DomainStatus::Failed);
    failed.attempt_count = 2;
    upsert_domain(conn, failed);
    upsert_domain(conn, row("broken.example", DomainStatus::Active));
    upsert_domain(conn, row("orphan.example", DomainStatus::Active));
    upsert_domain(conn, row("ACTIVE.example", DomainStatus::Active));
  }

  PolicyConfig policy;
  policy.mode = PolicyMode::AllowAllExcept;
  policy.list = {"PUSHED.example"};
  policy.local_ips = {ip("192.0.2.1")};
  policy.auto_disable = true;
  CliTimeouts timeouts;
  timeouts.line = 2s;  // long enough for a loaded machine, short for the silent reply

  RunResult result;
  std::string events = EventLog::instance().capture(
      [&] { result = run_discovery(fake, ts.store, policy, script.resolver(), timeouts); });
  ASSERT_FALSE(result.error.has_value()) << result.error->render();
  const DiscoverySummary& s = *result.summary;

  // The summary and its invariants.
  EXPECT_EQ(s.total, 13u);
  EXPECT_EQ(s.active, 2u);
  EXPECT_EQ(s.mismatched, 1u);
  EXPECT_EQ(s.no_cert, 6u);
  EXPECT_EQ(s.total, s.errors.size() + s.outcomes.size());
  EXPECT_EQ(s.active + s.mismatched + s.no_cert, s.outcomes.size());
  EXPECT_EQ(s.auto_local_ips, (std::vector<IpAddr>{ip("192.0.2.2"), ip("192.0.2.1")}));
  Names outcome_names;
  for (const auto& o : s.outcomes) outcome_names.push_back(o.domain);
  EXPECT_EQ(outcome_names,
            (Names{"active.example", "mismatch.example", "nocert.example", "skip.example", "already.example",
                   "readfail.example", "pushfail.example", "pushed.example", "active.example"}));
  EXPECT_EQ(s.outcomes[1], (DomainOutcome{"mismatch.example", {"mismatch.example"}, {}, true}));
  EXPECT_EQ(s.outcomes[6], (DomainOutcome{"pushfail.example",
                                          {},
                                          {{"pushfail.example", IneligibleReason::NotLocal,
                                            std::vector<IpAddr>{ip("::ffff:192.0.2.1")}}},
                                          false}));
  EXPECT_EQ(s.outcomes[5].dropped, (std::vector<DroppedName>{{"readfail.example", IneligibleReason::DnsError,
                                                              std::string("resolve readfail.example")}}));
  EXPECT_EQ(s.outcomes[7].dropped,
            (std::vector<DroppedName>{{"pushed.example", IneligibleReason::Policy, {}}}));
  ASSERT_EQ(s.errors.size(), 4u);
  EXPECT_EQ(s.errors[0], (std::pair<std::string, std::string>{
                             "broken.example", "settings reply: CGP reply 512: unknown domain name"}));
  EXPECT_EQ(s.errors[1].first, "bad name.example");
  EXPECT_EQ(s.errors[1].second,
            "GETDOMAINEFFECTIVESETTINGS bad name.example: domain name \"bad name.example\" is not safe to "
            "put into a "
            "CLI command");
  EXPECT_EQ(s.errors[2],
            (std::pair<std::string, std::string>{
                "slow.example", "GETDOMAINEFFECTIVESETTINGS slow.example: recv line timed out"}));
  EXPECT_EQ(s.errors[3].first, "after.example");
  EXPECT_EQ(s.errors[3].second.rfind("GETDOMAINEFFECTIVESETTINGS after.example: CGP CLI session unusable", 0),
            0u)
      << s.errors[3].second;

  // Store rows.
  auto& conn = ts.raw();
  auto status_of = [&](const std::string& d) -> std::optional<DomainStatus> {
    auto r = get_domain(conn, d);
    return r ? std::optional(r->status) : std::nullopt;
  };
  EXPECT_EQ(status_of("active.example"), DomainStatus::Active);
  EXPECT_EQ(get_domain(conn, "active.example")->fingerprint, active_info.fingerprint);
  EXPECT_EQ(status_of("mismatch.example"), DomainStatus::Pending);
  EXPECT_EQ(status_of("nocert.example"), DomainStatus::Pending);
  EXPECT_EQ(get_domain(conn, "nocert.example")->attempt_count, 2);
  EXPECT_EQ(status_of("skip.example"), DomainStatus::Disabled);
  for (const char* d : {"already.example", "readfail.example", "pushfail.example", "pushed.example"})
    EXPECT_EQ(status_of(d), DomainStatus::Ineligible) << d;
  EXPECT_EQ(status_of("broken.example"), DomainStatus::Active);  // listed, failed, untouched
  EXPECT_EQ(status_of("orphan.example"), std::nullopt);
  EXPECT_EQ(status_of("ACTIVE.example"), std::nullopt);
  EXPECT_EQ(status_of("slow.example"), std::nullopt);
  EXPECT_EQ(status_of("after.example"), std::nullopt);
  EXPECT_EQ(get_domain(conn, "pushed.example")->cgp_cert_type, "disabled");  // as read before the push

  // Log rows, in order.
  std::vector<LogRow> expected = {
      {"active.example", "discover", "cert=Active eligible=true sans=1 dropped=0 auto_disable=skip"},
      {"mismatch.example", "discover", "cert=Mismatched eligible=true sans=1 dropped=0 auto_disable=skip"},
      {"nocert.example", "discover", "cert=NoCert eligible=true sans=1 dropped=0 auto_disable=skip"},
      {"skip.example", "discover", "cert=NoCert eligible=false sans=0 dropped=1 auto_disable=skip"},
      {"already.example", "discover",
       "cert=NoCert eligible=false sans=0 dropped=1 auto_disable=already-disabled"},
      {"readfail.example", "auto-disable-error", "read CertificateType: CGP reply 500: settings unavailable"},
      {"readfail.example", "discover",
       "cert=NoCert eligible=false sans=0 dropped=1 auto_disable=read-failed"},
      {"pushfail.example", "auto-disable-error",
       "set CertificateType verification failed for pushfail.example: sent \"Disabled\", CGP now has "
       "Some(\"Enabled\")"},
      {"pushfail.example", "discover",
       "cert=NoCert eligible=false sans=0 dropped=1 auto_disable=push-failed"},
      {"pushed.example", "auto-disable", "CertificateType=Disabled pushed to CGP"},
      {"pushed.example", "discover",
       "cert=NoCert eligible=false sans=0 dropped=1 auto_disable=pushed-disabled"},
      {"broken.example", "discover-error", s.errors[0].second},
      {"bad name.example", "discover-error", s.errors[1].second},
      {"active.example", "discover", "cert=Active eligible=true sans=1 dropped=0 auto_disable=skip"},
      {"slow.example", "discover-error", s.errors[2].second},
      {"after.example", "discover-error", s.errors[3].second},
      {"ACTIVE.example", "pruned", "no longer present in CGP LISTDOMAINS"},
      {"orphan.example", "pruned", "no longer present in CGP LISTDOMAINS"},
      {std::nullopt, "discover-eligibility", "total=13 active=2 mismatched=1 no_cert=6 errors=4 pruned=2"},
  };
  auto rows = log_rows(conn);
  EXPECT_EQ(rows, expected);

  // What the server was asked, in order; the unsafe name and the domain after the
  // time-out never reached it.
  Names expected_commands = {
      "GETSERVERSETTINGS",
      "LISTDOMAINS",
      "GETDOMAINEFFECTIVESETTINGS active.example",
      "GETDOMAINEFFECTIVESETTINGS mismatch.example",
      "GETDOMAINEFFECTIVESETTINGS nocert.example",
      "GETDOMAINEFFECTIVESETTINGS skip.example",
      "GETDOMAINEFFECTIVESETTINGS already.example",
      "GETDOMAINEFFECTIVESETTINGS already.example",
      "GETDOMAINEFFECTIVESETTINGS readfail.example",
      "GETDOMAINEFFECTIVESETTINGS readfail.example",
      "GETDOMAINEFFECTIVESETTINGS pushfail.example",
      "GETDOMAINEFFECTIVESETTINGS pushfail.example",
      "UPDATEDOMAINSETTINGS pushfail.example {CertificateType=Disabled;}",
      "GETDOMAINEFFECTIVESETTINGS pushfail.example",
      "GETDOMAINEFFECTIVESETTINGS pushed.example",
      "GETDOMAINEFFECTIVESETTINGS pushed.example",
      "UPDATEDOMAINSETTINGS pushed.example {CertificateType=Disabled;}",
      "GETDOMAINEFFECTIVESETTINGS pushed.example",
      "GETDOMAINEFFECTIVESETTINGS broken.example",
      "GETDOMAINEFFECTIVESETTINGS active.example",
      "GETDOMAINEFFECTIVESETTINGS slow.example",
  };
  EXPECT_EQ(commands(fake), expected_commands);
  EXPECT_EQ(fake.domain_setting("pushed.example", "CertificateType"), "Disabled");
  EXPECT_EQ(fake.domain_setting("pushfail.example", "CertificateType"), "Enabled");
  EXPECT_EQ(fake.domain_setting("already.example", "CertificateType"), "Disabled");
  EXPECT_EQ(fake.domain_setting("skip.example", "CertificateType"), "Enabled");

  // Names resolved: the server's own name, then each admitted candidate; the refused
  // domain and the disabled domain's... own name is still resolved (the policy admits it).
  EXPECT_EQ(*script.asked,
            (Names{"mail.example", "active.example", "mismatch.example", "nocert.example", "skip.example",
                   "already.example", "readfail.example", "pushfail.example", "active.example"}));

  // Events.
  if (!EventLog::instance().active()) GTEST_SKIP() << "logging could not be installed in this process";
  Names expected_events = {
      "DEBUG AdminDomainName resolved admin_domain=mail.example ips=[192.0.2.2, 192.0.2.1]",
      "INFO auto-discovered local IPs from AdminDomainName count=2 ips=[192.0.2.2, 192.0.2.1]",
      "INFO discovered CGP domains count=13",
      "WARN discovery error domain=broken.example error=" + s.errors[0].second,
      "WARN discovery error domain=bad name.example error=" + s.errors[1].second,
      "WARN discovery error domain=slow.example error=" + s.errors[2].second,
      "WARN discovery error domain=after.example error=" + s.errors[3].second,
      "INFO pruned orphaned DB rows count=2 pruned=[\"ACTIVE.example\", \"orphan.example\"]",
  };
  EXPECT_EQ(event_lines(events), expected_events) << events;
}

// A listed name longer than a DNS name never goes into a command, and the error row, the
// warning and the summary hold it only cut.
TEST(DiscoverAll, ListedNamesLongerThanADnsNameAreRefusedAndKeptOnlyCut) {
  FakeCgpServer fake;
  const std::string longest = std::string(245, 'a') + ".example";  // 253 octets
  const std::string n254(254, 'b'), huge(1 << 20, 'c');
  for (const auto& name : {longest, n254, huge}) fake.add_domain(name);
  TestStore ts;
  ScriptedResolver script;
  RunResult result;
  const std::string events = EventLog::instance().capture(
      [&] { result = run_discovery(fake, ts.store, PolicyConfig{}, script.resolver()); });
  ASSERT_TRUE(result.summary.has_value()) << result.error->render();
  const DiscoverySummary& s = *result.summary;
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& name : {n254, huge}) {
    const std::string shown = cut_body_text(name);
    errors.emplace_back(shown, "GETDOMAINEFFECTIVESETTINGS " + shown + ": domain name \"" + shown + "\" is " +
                                   std::to_string(name.size()) +
                                   " octets long; a domain name has at most 253");
  }
  EXPECT_EQ(s.errors, errors);
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0].domain, longest);
  EXPECT_EQ(commands(fake),
            (Names{"GETSERVERSETTINGS", "LISTDOMAINS", "GETDOMAINEFFECTIVESETTINGS " + longest}));
  const auto rows = list_domains(ts.raw());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].domain, longest);
  std::vector<LogRow> error_rows;
  for (const auto& row : log_rows(ts.raw()))
    if (row.action == "discover-error") error_rows.push_back(row);
  EXPECT_EQ(error_rows, (std::vector<LogRow>{{errors[0].first, "discover-error", errors[0].second},
                                             {errors[1].first, "discover-error", errors[1].second}}));
  if (!EventLog::instance().active()) GTEST_SKIP() << "logging could not be installed in this process";
  const Names lines = event_lines(events);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN discovery error domain=" + errors[1].first + " error=" + errors[1].second),
            lines.end())
      << events.size();
  EXPECT_LT(events.size(), 40000u);
}

// Auto-discovery failures end that step only: the run goes on with the configured
// addresses.
TEST(DiscoverAll, AdminDomainNameFailuresFallBackToConfiguredAddresses) {
  struct Case {
    std::string label;
    std::function<void(FakeCgpServer&)> script;
    std::optional<Error> resolver_error;
    std::string warning;  // empty: no warning, the name resolved to nothing
  };
  const Case cases[] = {
      {"command fails",
       [](FakeCgpServer& f) { f.fault("GETSERVERSETTINGS", CgpFault::error(501, "command not permitted")); },
       {},
       "CGP reply 501: command not permitted"},
      {"error reply",
       [](FakeCgpServer& f) { f.fault("GETSERVERSETTINGS", CgpFault::error(500, "denied")); },
       {},
       "CGP reply 500: denied"},
      {"no block",
       [](FakeCgpServer& f) { f.fault("GETSERVERSETTINGS", CgpFault::lines({"200 OK"})); },
       {},
       "expected `data follow` reply, got `200 OK`"},
      {"bad dictionary",
       [](FakeCgpServer& f) {
         f.fault("GETSERVERSETTINGS", CgpFault::lines({"200 data follow", "{x}"}));
       },
       {},
       "parse server settings: parse dict: expected '=', got '}' at byte 2"},
      {"no DomainName",
       [](FakeCgpServer& f) { f.set_server_setting("domainname", "\"mail.example\""); },
       {},
       "server settings have no DomainName field"},
      {"blank DomainName",
       [](FakeCgpServer& f) { f.set_server_setting("DomainName", "\" \t \""); },
       {},
       "AdminDomainName is empty"},
      {"resolver fails", [](FakeCgpServer& f) { f.set_server_setting("DomainName", "mail.example"); },
       Error("dns resolve mail.example timed out"),
       "resolve AdminDomainName: dns resolve mail.example timed out"},
      {"resolves to nothing",
       [](FakeCgpServer& f) { f.set_server_setting("DomainName", "mail.example"); },
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeCgpServer fake;
    fake.add_domain("a.example");
    c.script(fake);
    ScriptedResolver script;
    script.answers["a.example"] = {{ip("192.0.2.1")}, {}};
    if (c.resolver_error) script.answers["mail.example"] = {{}, c.resolver_error};
    PolicyConfig policy;
    policy.mode = PolicyMode::AllowAllExcept;
    TestStore ts;
    RunResult result;
    std::string events = EventLog::instance().capture(
        [&] { result = run_discovery(fake, ts.store, policy, script.resolver()); });
    ASSERT_TRUE(result.summary.has_value()) << result.error->render();
    EXPECT_TRUE(result.summary->auto_local_ips.empty());
    ASSERT_EQ(result.summary->outcomes.size(), 1u);
    // With no configured address the name is not local.
    EXPECT_FALSE(result.summary->outcomes[0].eligible);
    EXPECT_EQ(result.summary->outcomes[0].dropped[0].reason, IneligibleReason::NotLocal);
    if (!EventLog::instance().active()) continue;
    auto lines = event_lines(events);
    ASSERT_FALSE(lines.empty());
    if (c.warning.empty()) {
      EXPECT_EQ(lines[0], "DEBUG AdminDomainName resolved admin_domain=mail.example ips=[]");
    } else {
      EXPECT_EQ(lines[0], "WARN auto-discover local IPs failed; using config-only error=" + c.warning);
    }
    EXPECT_EQ(lines[1], "INFO discovered CGP domains count=1");
  }
}

// A garbled status line once shifted every later reply by one: a domain's settings, its
// key among them, were stored in the row of the domain after it. Now every later domain
// fails with the unusable session, and no command is sent for it.
TEST(DiscoverAll, AGarbledReplyForOneDomainFailsEveryLaterDomain) {
  FakeCgpServer fake;
  for (const char* d : {"a.example", "b.example", "c.example", "d.example"}) fake.add_domain(d);
  const std::string key = test::rsa_key_pkcs8_pem();
  fake.set_certificate("b.example", cert_pem({"b.example"}), key);
  fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "a.example",
                 CgpFault::lines({"2OO data follow", "{CertificateType=Enabled;}"}));
  TestStore ts;
  ScriptedResolver script;
  auto result = run_discovery(fake, ts.store, PolicyConfig{}, script.resolver());
  ASSERT_TRUE(result.summary.has_value()) << result.error->render();
  const auto& errors = result.summary->errors;
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].second,
            "GETDOMAINEFFECTIVESETTINGS a.example: non-numeric CGP status code in \"2OO data follow\": invalid digit "
            "found in string");
  for (size_t i = 1; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].second.rfind("GETDOMAINEFFECTIVESETTINGS " + errors[i].first +
                                         ": CGP CLI session unusable",
                                     0),
              0u)
        << errors[i].second;
  }
  for (const auto& r : list_domains(ts.raw())) EXPECT_FALSE(r.key_pem.has_value()) << r.domain;
  EXPECT_EQ(fake.received("GETDOMAINEFFECTIVESETTINGS"), (Names{"GETDOMAINEFFECTIVESETTINGS a.example"}));
}

// A mail server's long error text reaches the summary, the domain's row and the log cut
// once; the session stays in step for the next domain.
TEST(DiscoverAll, ALongErrorReplyLeavesAShortRow) {
  FakeCgpServer fake;
  fake.add_domain("a.example");
  fake.add_domain("b.example");
  const std::string big(1 << 20, 'x');
  fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "a.example", CgpFault::error(500, big));
  TestStore ts;
  ScriptedResolver script;
  auto result = run_discovery(fake, ts.store, PolicyConfig{}, script.resolver());
  ASSERT_TRUE(result.summary.has_value()) << result.error->render();
  const std::string expected = "settings reply: CGP reply 500: " + cut_body_text(big);
  EXPECT_LT(expected.size(), 4300u);
  EXPECT_EQ(result.summary->errors,
            (std::vector<std::pair<std::string, std::string>>{{"a.example", expected}}));
  EXPECT_EQ(result.summary->outcomes.size(), 1u);
  auto rows = log_rows(ts.raw());
  auto failed =
      std::find_if(rows.begin(), rows.end(), [](const LogRow& r) { return r.action == "discover-error"; });
  ASSERT_NE(failed, rows.end());
  EXPECT_EQ(*failed, (LogRow{"a.example", "discover-error", expected}));
}

// A garbled status line leaves the session out of step, so no later command is sent: the
// listing fails, and with it the run, before anything is written.
TEST(DiscoverAll, AGarbledServerSettingsReplyEndsTheRun) {
  FakeCgpServer fake;
  fake.add_domain("a.example");
  fake.fault("GETSERVERSETTINGS", CgpFault::lines({"2OO data follow", "{DomainName=mail.example;}"}));
  TestStore ts;
  upsert_domain(ts.raw(), row("stored.example"));
  ScriptedResolver script;
  auto result = run_discovery(fake, ts.store, PolicyConfig{}, script.resolver());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->render().rfind("LISTDOMAINS: CGP CLI session unusable", 0), 0u) << result.error->render();
  EXPECT_TRUE(fake.received("LISTDOMAINS").empty());
  EXPECT_EQ(list_domains(ts.raw()).size(), 1u);
  EXPECT_TRUE(log_rows(ts.raw()).empty());
}

// A listing that does not parse, or that lists more names than the limit, fails the run
// before any domain is read or any row written; the session stays in step.
TEST(DiscoverAll, ListingFailureWritesNothing) {
  std::string over_limit = "(";
  for (int i = 0; i <= 1'048'576; ++i) over_limit += "a,";
  over_limit += ")";
  struct Case {
    std::string listing, error;
  };
  const Case cases[] = {
      {"(a,,b)", "LISTDOMAINS: parse array: empty value at byte 3"},
      {over_limit, "LISTDOMAINS: parse array: more than 1048576 domain names at byte 2097153"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeCgpServer fake;
    fake.add_domain("a.example");
    fake.fault("LISTDOMAINS", CgpFault::raw("200 data follow\r\n" + c.listing + "\r\n"));
    TestStore ts;
    upsert_domain(ts.raw(), row("stored.example"));
    ScriptedResolver script;
    Runtime rt;
    rt.block_on([&]() -> Task<void> {
      CliSession session = co_await CliSession::connect(fake.config());
      {
        Store::Locked locked = co_await ts.store.lock();
        try {
          co_await discover_all(session, locked, PolicyConfig{}, script.resolver());
          ADD_FAILURE() << "no error";
        } catch (const Error& e) {
          EXPECT_EQ(e.render(), c.error);
        }
      }
      EXPECT_EQ(expect_data(co_await session.command("LISTDOMAINS")), "(a.example)");
      co_await CliSession::quit(std::move(session));
    }());
    EXPECT_TRUE(fake.received("GETDOMAINEFFECTIVESETTINGS").empty());
    EXPECT_EQ(list_domains(ts.raw()).size(), 1u);
    EXPECT_TRUE(log_rows(ts.raw()).empty());
  }
}

// Settings past a parse limit fail their domain alone, with the limit's text, as they are
// read: nothing of that domain is stored and the next domain is discovered. Repeated keys
// and repeated aliases take no room.
TEST(DiscoverAll, SettingsPastTheirParseLimitsFailTheirDomainAlone) {
  struct Reply {
    std::string text;
    std::size_t last_at = 0;  // where the last new entry starts, in the text parsed
  };
  // `n` distinct keys, then the first one again.
  auto keys = [](int n) {
    Reply r{"{"};
    for (int i = 0; i < n; ++i) {
      r.last_at = r.text.size();
      r.text += fmt::format("K{}=1;", i);
    }
    r.text += "K0=2;}";
    return r;
  };
  // `n` distinct aliases, each twice. The alias list is parsed on its own, from its "(".
  auto aliases = [](int n) {
    const std::string head = "{DomainAliases=";
    Reply r{head + "("};
    for (int i = 0; i < n; ++i) {
      r.last_at = r.text.size() - head.size();
      r.text += fmt::format("a{0}.example,A{0}.example,", i);
    }
    r.text += ");}";
    return r;
  };
  struct Case {
    std::string label;
    Reply block;
    std::string error;       // empty: discovered
    std::size_t candidates;  // when discovered
  };
  const Case cases[] = {
      {"65,536 keys", keys(65'536), "", 1},
      {"65,537 keys", keys(65'537), "parse settings: parse dict: more than 65536 keys at byte {}", 0},
      {"1,000 aliases", aliases(1'000), "", 1'001},
      {"1,001 aliases", aliases(1'001),
       "DomainAliases: parse array: more than 1000 distinct aliases at byte {}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeCgpServer fake;
    fake.add_domain("a.example");
    fake.add_domain("b.example");
    fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "a.example",
                   CgpFault::raw("200 data follow\r\n" + c.block.text + "\r\n"));
    TestStore ts;
    ScriptedResolver script;
    auto result = run_discovery(fake, ts.store, PolicyConfig{}, script.resolver());
    ASSERT_TRUE(result.summary.has_value()) << result.error->render();
    const auto& summary = *result.summary;
    Names stored;
    for (const auto& r : list_domains(ts.raw())) stored.push_back(r.domain);
    if (c.error.empty()) {
      EXPECT_TRUE(summary.errors.empty());
      ASSERT_EQ(summary.outcomes.size(), 2u);
      EXPECT_EQ(summary.outcomes[0].dropped.size(), c.candidates);
      EXPECT_EQ(stored, (Names{"a.example", "b.example"}));
      continue;
    }
    const std::string error = fmt::format(fmt::runtime(c.error), c.block.last_at);
    EXPECT_EQ(summary.errors, (std::vector<std::pair<std::string, std::string>>{{"a.example", error}}));
    ASSERT_EQ(summary.outcomes.size(), 1u);
    EXPECT_EQ(summary.outcomes[0].domain, "b.example");
    EXPECT_EQ(stored, (Names{"b.example"}));
    auto rows = log_rows(ts.raw());
    EXPECT_NE(std::find(rows.begin(), rows.end(), LogRow{"a.example", "discover-error", error}), rows.end());
  }
}

TEST(DiscoverAll, EmptyListingPrunesEveryRow) {
  FakeCgpServer fake;
  TestStore ts;
  upsert_domain(ts.raw(), row("a.example"));
  upsert_domain(ts.raw(), row("b.example", DomainStatus::Disabled));
  ScriptedResolver script;
  auto result = run_discovery(fake, ts.store, PolicyConfig{}, script.resolver());
  ASSERT_TRUE(result.summary.has_value());
  EXPECT_EQ(result.summary->total, 0u);
  EXPECT_TRUE(list_domains(ts.raw()).empty());
  auto rows = log_rows(ts.raw());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], (LogRow{std::nullopt, "discover-eligibility",
                             "total=0 active=0 mismatched=0 no_cert=0 errors=0 pruned=2"}));
}

// Store failures, injected with triggers on the test database.
TEST(DiscoverAll, StoreFailuresFailTheDomainOrTheCallAsTheirPlaceDemands) {
  struct Case {
    std::string label;
    std::string trigger;
    std::optional<std::string> call_error;  // set: the whole call fails with this text
    std::string check;                      // what else must hold (see below)
  };
  const Case cases[] = {
      {"discover row refused: the domain fails, its row stays",
       "CREATE TRIGGER t BEFORE INSERT ON log WHEN NEW.action = 'discover' BEGIN SELECT RAISE(ABORT, 'no "
       "discover "
       "rows'); END;",
       std::nullopt, "discover-row"},
      {"prune delete refused: the row stays, not counted",
       "CREATE TRIGGER t BEFORE DELETE ON domains BEGIN SELECT RAISE(ABORT, 'keep it'); END;", std::nullopt,
       "prune-delete"},
      {"summary row refused: the call fails after all its work",
       "CREATE TRIGGER t BEFORE INSERT ON log WHEN NEW.action = 'discover-eligibility' BEGIN SELECT "
       "RAISE(ABORT, "
       "'no summary'); END;",
       "no summary", "summary"},
      {"rows unreadable for the prune",
       "CREATE TRIGGER t AFTER INSERT ON log WHEN NEW.action = 'discover' BEGIN UPDATE domains SET status = "
       "'bogus' "
       "WHERE domain = 'orphan.example'; END;",
       "list all domains for prune: ", "prune-read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeCgpServer fake;
    fake.add_domain("a.example");
    TestStore ts;
    upsert_domain(ts.raw(), row("orphan.example"));
    ts.raw().execute_batch(c.trigger);
    ScriptedResolver script;
    PolicyConfig policy;
    policy.mode = PolicyMode::AllowAllExcept;
    auto result = run_discovery(fake, ts.store, policy, script.resolver());
    if (c.call_error) {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_NE(result.error->render().find(*c.call_error), std::string::npos) << result.error->render();
    } else {
      ASSERT_TRUE(result.summary.has_value()) << result.error->render();
    }
    auto rows = log_rows(ts.raw());
    auto a = get_domain(ts.raw(), "a.example");
    ASSERT_TRUE(a.has_value());  // stored before anything could fail
    if (c.check == "discover-row") {
      ASSERT_EQ(result.summary->errors.size(), 1u);
      EXPECT_NE(result.summary->errors[0].second.find("no discover rows"), std::string::npos);
      EXPECT_TRUE(result.summary->outcomes.empty());
      EXPECT_EQ(rows.front().action, "discover-error");
      EXPECT_EQ(rows.back().detail, "total=1 active=0 mismatched=0 no_cert=0 errors=1 pruned=1");
    } else if (c.check == "prune-delete") {
      EXPECT_TRUE(get_domain(ts.raw(), "orphan.example").has_value());
      EXPECT_EQ(rows.back().detail, "total=1 active=0 mismatched=0 no_cert=1 errors=0 pruned=0");
      for (const auto& r : rows) EXPECT_NE(r.action, "pruned");
    } else if (c.check == "summary") {
      EXPECT_FALSE(get_domain(ts.raw(), "orphan.example").has_value());
      EXPECT_EQ(rows.back().action, "pruned");
    } else if (c.check == "prune-read") {
      EXPECT_EQ(rows.back().action, "discover");
    }
  }
}

}  // namespace
}  // namespace quillon
