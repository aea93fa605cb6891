// The dashboard's actions in process: full discovery, the four domain actions and the
// readiness probe, over a real store, the fake CLI server and the fake Cloudflare API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "cert_factory.hpp"
#include "db.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/fake_cloudflare.hpp"
#include "fakes/pebble.hpp"
#include "path_text.hpp"
#include "probe.hpp"
#include "test_support.hpp"
#include "utf8.hpp"
#include "web_api.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::CgpFault;
using test::FakeCgpServer;
using web::ActionResponse;

// Builds a test certificate whose common name is the first of the given names and whose DNS names
// are all of them; the list must not be empty, since front() is read before the move.
std::string cert_pem(std::vector<std::string> dns_names) {
  test::CertRequest request;
  request.common_name = dns_names.front();
  request.dns_names = std::move(dns_names);
  return test::make_cert_pem(request);
}

// A store row with only its name, status and both timestamps set, the two stamps to one fixed
// instant, so seeded rows do not depend on when the test runs.
DomainRecord row(std::string domain, DomainStatus status) {
  DomainRecord r;
  r.domain = std::move(domain);
  r.status = status;
  r.created_at = r.updated_at = parse_timestamp("2026-01-01 00:00:00");
  return r;
}

// value() throws when the text is no address, so a mistyped literal stops the test at once instead
// of seeding an empty address.
IpAddr ip(std::string_view text) { return parse_ip(text).value(); }

using LogRow = std::tuple<std::string, std::string, std::optional<std::string>>;  // domain, action, detail

// The reply's elapsed_ms checked against the wall time of the call, then written as 0.
std::string pinned(const std::string& json, std::chrono::steady_clock::duration wall) {
  // Compiled once for all calls; captures the digits of elapsed_ms.
  static const std::regex elapsed(R"("elapsed_ms":([0-9]+))");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(json, m, elapsed)) << json;
  // With no match the failed expectation is already recorded; the reply goes back unchanged so the
  // comparison that follows prints it whole.
  if (m.empty()) return json;
  // The reported time may not exceed the wall time measured around the whole call: a call that
  // took 12 ms of wall time must report at most whole_millis of that.
  EXPECT_LE(std::stoull(m[1].str()), whole_millis(wall)) << json;
  // Every occurrence becomes 0, the value action_json writes, so the two replies compare as plain
  // strings.
  return std::regex_replace(json, elapsed, R"("elapsed_ms":0)");
}

// The expected reply is built with the same to_json as real replies, so escaping and field order
// are never spelled out by hand.
std::string action_json(bool ok, const std::string& domain, const std::string& summary,
                        const std::optional<std::string>& error) {
  ActionResponse r{ok, domain, summary, 0, error};
  return r.to_json();
}

// Each test gets its own temporary store directory, fake CLI server, refusing port, runtime and
// AppState; the members are built before the constructor body, so configure finds the fake and the
// directory ready.
class Actions : public ::testing::Test {
 protected:
  Actions() {
    // An empty change still builds the first Config, aimed at the fake, and creates the store and
    // shared holders, so every test starts from a complete state.
    configure([](Config&) {});
  }

  template <class F>
  void configure(F change) {
    // Later calls start from the current Config, so changes add up; only the first call copies the
    // fake's cgp settings, so a port set by cli_down stays until changed again.
    Config config = state.config ? *state.config : Config{};
    if (!state.config) config.cgp = fake.config();
    change(config);
    state.config = std::make_shared<const Config>(config);
    // The store, SMTP settings, local address list and probe results are made only on the first
    // call; later calls keep them and their contents, and the SMTP settings stay those of the
    // first Config.
    if (!state.db) {
      state.smtp = std::make_shared<const SmtpConfig>(config.smtp);
      state.db = std::make_shared<Store>(open_store((dir.path() / "q.sqlite").string()));
      state.auto_local_ips = std::make_shared<Guarded<std::vector<IpAddr>>>();
      state.probes = std::make_shared<ProbeResults>();
    }
  }
  // The cgp section aimed at a port that refuses connections.
  void cli_down() {
    // Only the port changes; the login settings still come from the fake.
    configure([&](Config& c) { c.cgp.port = refusing.port(); });
  }

  // Runs an action and gives its JSON with elapsed_ms pinned.
  std::string act(Task<ActionResponse> (*action)(AppState, std::string), std::string name) {
    const auto start = std::chrono::steady_clock::now();
    // The action gets a copy of the fixture's state and is run to its end before the wall time is
    // taken.
    ActionResponse r = runtime.block_on(action(state, std::move(name)));
    return pinned(r.to_json(), std::chrono::steady_clock::now() - start);
  }
  std::string discover_all_json() {
    // Answers from the addresses map; a name not in it resolves to an empty list rather than an
    // error, so a test controls the server's own addresses by filling or clearing the map.
    NameResolver resolver = [this](std::string_view host) -> Task<std::vector<IpAddr>> {
      auto it = addresses.find(std::string(host));
      co_return it == addresses.end() ? std::vector<IpAddr>{} : it->second;
    };
    const auto start = std::chrono::steady_clock::now();
    web::Response r = runtime.block_on(web::post_discover(state, resolver));
    // The discovery endpoint answers 200 with JSON even when the discovery fails; success or
    // failure is in the ok and error fields, as the failing cases below show.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "application/json");
    return pinned(r.body, std::chrono::steady_clock::now() - start);
  }

  template <class F>
  auto with_store(F f) {
    // The store lock has to be awaited, so f runs inside a coroutine on the runtime; the Task's
    // value type follows f's result, which with_store hands back.
    return runtime.block_on([&]() -> Task<decltype(f(std::declval<db::Connection&>()))> {
      // The lock stays held until the coroutine ends, so f runs with the store to itself.
      auto store = co_await state.db->lock();
      co_return f(store.conn());
    }());
  }
  void seed(const DomainRecord& r) {
    // Seeding a name a second time resets its row, which the disable test uses to make a disabled
    // row active again.
    with_store([&](db::Connection& c) {
      upsert_domain(c, r);
      return 0;
    });
  }
  std::optional<DomainRecord> stored(const std::string& domain) {
    return with_store([&](db::Connection& c) { return get_domain(c, domain); });
  }
  std::vector<LogRow> log_rows() {
    // Up to 1000 entries, reversed so the rows read in the order the tests expect, with back() the
    // last one written.
    auto entries = with_store([](db::Connection& c) { return query_recent_log(c, 1000); });
    std::vector<LogRow> rows;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      rows.emplace_back(it->domain.value_or(""), it->action.value_or(""), it->detail);
    return rows;
  }
  // The commands the fake received after the login.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    // received() holds the lines of every connection so far, so the list grows over a test; only
    // the login lines are dropped.
    for (auto& line : fake.received())
      if (!line.starts_with("USER ") && !line.starts_with("PASS ")) out.push_back(line);
    return out;
  }

  test::TempDir dir;
  FakeCgpServer fake;
  // A port on which connections are refused, used by cli_down.
  test::RefusingPort refusing;
  Runtime runtime;
  AppState state;
  // What the fake resolver returns per host name; empty by default.
  std::map<std::string, std::vector<IpAddr>> addresses;
};

TEST(ActionResponseForm, ConstructorsAndJson) {
  const auto start = std::chrono::steady_clock::now();
  // A successful reply carries no failure text.
  auto ok = ActionResponse::ok("Mixed.Example", "done \"x\"\n", start);
  EXPECT_TRUE(ok.is_ok);
  EXPECT_FALSE(ok.failure);
  // Overwritten so the JSON is fixed; the check shows quotes and newlines escaped as \" and \n.
  ok.elapsed_ms = 1999;
  EXPECT_EQ(
      ok.to_json(),
      R"({"ok":true,"domain":"Mixed.Example","summary":"done \"x\"\n","elapsed_ms":1999,"error":null})");
  // A nested error chain is joined from outer to inner with ": ".
  auto failed = ActionResponse::from_error("d", Error("outer", Error("middle", Error("inner"))), start);
  failed.elapsed_ms = 0;
  EXPECT_EQ(failed.to_json(),
            R"({"ok":false,"domain":"d","summary":"","elapsed_ms":0,"error":"outer: middle: inner"})");
  // The start lies 1999 ms back, so the measured elapsed time is at least that; the failure text
  // is kept byte for byte, the summary left empty.
  auto plain = ActionResponse::error("d", "no \xC2\xB7 way", start - 1999ms);
  EXPECT_GE(plain.elapsed_ms, 1999u);
  EXPECT_EQ(plain.failure, "no \xC2\xB7 way");
  EXPECT_EQ(plain.summary, "");
}

TEST_F(Actions, DisableInItsOutcomes) {
  fake.add_domain("d.example", {{"CertificateType", "Enabled"}});
  const std::vector<std::string> push = {"UPDATEDOMAINSETTINGS d.example {CertificateType=Disabled;}",
                                         "GETDOMAINEFFECTIVESETTINGS d.example", "QUIT"};

  // With no row the store step fails first: no connection reaches the CLI and nothing is logged,
  // so disabling writes the store before it pushes.
  EXPECT_EQ(act(web::domain_disable, "d.example"),
            action_json(false, "d.example", "", "db set_status: no such domain: d.example"));
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());

  seed(row("d.example", DomainStatus::Active));
  // With a row, one connection sends the update, reads the setting back and quits, and both steps
  // log a row.
  EXPECT_EQ(act(web::domain_disable, "d.example"),
            action_json(true, "d.example", "DB status set + CGP CertificateType=Disabled", std::nullopt));
  EXPECT_EQ(stored("d.example")->status, DomainStatus::Disabled);
  EXPECT_EQ(fake.domain_setting("d.example", "CertificateType"), "Disabled");
  EXPECT_EQ(commands(), push);
  EXPECT_EQ(log_rows(), (std::vector<LogRow>{
                            {"d.example", "disable", "DB status set"},
                            {"d.example", "disable-cgp", "CertificateType=Disabled pushed and verified"}}));

  // The server answers the update but keeps its setting.
  fake.set_domain_setting("d.example", "CertificateType", "Enabled");
  // The fake acknowledges the update but keeps Enabled, so the read-back differs and verification
  // fails; the reply is still ok because the store step had succeeded.
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
  const std::string reply = act(web::domain_disable, "d.example");
  const std::string prefix = R"({"ok":true,"domain":"d.example","summary":"DB disabled; CGP push failed: )";
  ASSERT_TRUE(reply.starts_with(prefix)) << reply;
  const auto failure = std::get<2>(log_rows().back());
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("set CertificateType verification failed for d.example: ")) << *failure;
  EXPECT_EQ(std::get<1>(log_rows().back()), "disable-cgp-error");
  // Three commands for each of the two disable connections: the failed verification still ends
  // with QUIT.
  EXPECT_EQ(commands().size(), 6u);
  EXPECT_EQ(commands().back(), "QUIT");

  // The CLI is down: disabled in the store all the same, one new log row.
  seed(row("d.example", DomainStatus::Active));
  const auto rows_before = log_rows().size();
  cli_down();
  // A refused connection leaves the store step done and the push skipped; the skip is in the
  // summary, and only the store step's row is logged.
  const std::string down = act(web::domain_disable, "d.example");
  EXPECT_TRUE(down.starts_with(
      R"({"ok":true,"domain":"d.example","summary":"DB disabled; CGP push skipped (connect failed: connect 127.0.0.1:)"))
      << down;
  // The custom delimiter is needed because the expected text contains `)"`, which would end a
  // plain raw string.
  EXPECT_TRUE(down.ends_with(R"lit()","elapsed_ms":0,"error":null})lit")) << down;
  EXPECT_EQ(stored("d.example")->status, DomainStatus::Disabled);
  ASSERT_EQ(log_rows().size(), rows_before + 1);
  EXPECT_EQ(log_rows().back(), (LogRow{"d.example", "disable", "DB status set"}));
}

// Enabling pushes first and touches the store only after a verified push, the reverse of
// disabling.
TEST_F(Actions, EnableInItsOutcomes) {
  fake.add_domain("d.example", {{"CertificateType", "Disabled"}});
  fake.set_certificate("d.example", cert_pem({"d.example"}));
  fake.set_domain_setting("d.example", "CertificateType", "Disabled");
  seed(row("d.example", DomainStatus::Disabled));

  // The server answers the push but keeps its setting: nothing stored or logged, QUIT sent.
  fake.fault("UPDATEDOMAINSETTINGS", CgpFault::ignore());
  // The read-back shows Disabled still, so the reply fails, the row stays Disabled and nothing is
  // logged, yet the session ends with QUIT.
  const std::string refused = act(web::domain_enable, "d.example");
  EXPECT_TRUE(refused.starts_with(
      R"({"ok":false,"domain":"d.example","summary":"","elapsed_ms":0,"error":"set CertificateType verification failed for d.example: )"))
      << refused;
  EXPECT_EQ(commands().back(), "QUIT");
  EXPECT_EQ(stored("d.example")->status, DomainStatus::Disabled);
  EXPECT_TRUE(log_rows().empty());

  // Disabled becomes pending, then the discovery stores what the server has.
  EXPECT_EQ(act(web::domain_enable, "d.example"),
            action_json(true, "d.example",
                        "CGP CertificateType=Enabled \xC2\xB7 DB status now reflects: Active", std::nullopt));
  // The enable logs its own row, then the discovery that follows logs one more; the stored status
  // is what that discovery judged.
  auto rows = log_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (LogRow{"d.example", "enable", "CertificateType=Enabled pushed; DB Disabled cleared"}));
  EXPECT_EQ(std::get<1>(rows[1]), "discover");
  EXPECT_NE(stored("d.example")->status, DomainStatus::Disabled);
  EXPECT_EQ(commands().back(), "QUIT");

  // A name without a row: the row comes from the discovery.
  fake.add_domain("new.example");
  // No row existed: the discovery creates it; its summary NoCert is stored as Pending, as in
  // DiscoverOneDomain.
  EXPECT_EQ(act(web::domain_enable, "new.example"),
            action_json(true, "new.example",
                        "CGP CertificateType=Enabled \xC2\xB7 DB status now reflects: NoCert", std::nullopt));
  EXPECT_EQ(stored("new.example")->status, DomainStatus::Pending);

  // The read-back fails: an error, nothing stored or logged.
  seed(row("f.example", DomainStatus::Failed));
  fake.add_domain("f.example");
  // The error hits the read-back of this push; the next enable of f.example goes through.
  fake.fault("GETDOMAINEFFECTIVESETTINGS", CgpFault::error(512, "unknown domain name"), 1);
  const auto rows_before_push = log_rows().size();
  const std::string push_failed = act(web::domain_enable, "f.example");
  EXPECT_TRUE(push_failed.starts_with(R"({"ok":false,"domain":"f.example")")) << push_failed;
  // An unverified push leaves the Failed row and the log as they were.
  EXPECT_EQ(stored("f.example")->status, DomainStatus::Failed);
  EXPECT_EQ(log_rows().size(), rows_before_push);
  EXPECT_EQ(commands().back(), "QUIT");

  // A failed row is left to the discovery, which judges a domain without certificate pending.
  EXPECT_EQ(act(web::domain_enable, "f.example"),
            action_json(true, "f.example",
                        "CGP CertificateType=Enabled \xC2\xB7 DB status now reflects: NoCert", std::nullopt));
  EXPECT_EQ(stored("f.example")->status, DomainStatus::Pending);
  // The last row is the discovery's, so the enable row is second to last.
  EXPECT_EQ(std::get<1>(log_rows()[log_rows().size() - 2]), "enable");

  // The re-discovery fails after a verified push: still ok, the "enable" row stays.
  fake.add_domain("bad.example");
  // A quoted value that is not base64 makes the discovery after the push fail while decoding the
  // certificate.
  fake.set_domain_setting("bad.example", "SecureCertificate", "\"@@not base64@@\"");
  seed(row("bad.example", DomainStatus::Disabled));
  // The push was verified, so the reply is ok and carries the discovery error in its summary; the
  // row is Pending, not the Disabled it was.
  const std::string rediscover = act(web::domain_enable, "bad.example");
  EXPECT_TRUE(rediscover.starts_with(
      R"({"ok":true,"domain":"bad.example","summary":"CGP CertificateType=Enabled (re-discover failed: base64 decode SecureCertificate for bad.example)"))
      << rediscover;
  EXPECT_EQ(stored("bad.example")->status, DomainStatus::Pending);
  // The failed discovery logs nothing, so the enable row is the last one.
  EXPECT_EQ(log_rows().back(),
            (LogRow{"bad.example", "enable", "CertificateType=Enabled pushed; DB Disabled cleared"}));
  EXPECT_EQ(commands().back(), "QUIT");

  // With the CLI down enabling fails outright, unlike disabling, since its push comes before any
  // store step.
  cli_down();
  const std::string down = act(web::domain_enable, "d.example");
  EXPECT_TRUE(down.starts_with(
      R"({"ok":false,"domain":"d.example","summary":"","elapsed_ms":0,"error":"connect 127.0.0.1:)"))
      << down;
}

TEST_F(Actions, DiscoverOneDomain) {
  fake.add_domain("new.example");
  // The certificate names the lower-case form of this mixed-case domain, and the discovery still
  // reports Active.
  fake.add_domain("Cert.Example");
  fake.set_certificate("Cert.Example", cert_pem({"cert.example"}));

  EXPECT_EQ(act(web::domain_discover, "new.example"),
            action_json(true, "new.example", "NoCert", std::nullopt));
  EXPECT_EQ(stored("new.example")->status, DomainStatus::Pending);
  EXPECT_EQ(act(web::domain_discover, "Cert.Example"),
            action_json(true, "Cert.Example", "Active", std::nullopt));
  // Each discovery opens its own session: one settings read, then QUIT.
  EXPECT_EQ(commands(), (std::vector<std::string>{"GETDOMAINEFFECTIVESETTINGS new.example", "QUIT",
                                                  "GETDOMAINEFFECTIVESETTINGS Cert.Example", "QUIT"}));

  const auto rows_before = log_rows();
  // The fake does not know this name: its 512 reply becomes the error, no row is created, nothing
  // is logged, and QUIT is still sent.
  EXPECT_EQ(act(web::domain_discover, "gone.example"),
            action_json(false, "gone.example", "", "settings reply: CGP reply 512: unknown domain name"));
  EXPECT_FALSE(stored("gone.example"));
  EXPECT_EQ(log_rows(), rows_before);
  EXPECT_EQ(commands().back(), "QUIT");

  cli_down();
  const std::string down = act(web::domain_discover, "new.example");
  EXPECT_TRUE(down.starts_with(
      R"({"ok":false,"domain":"new.example","summary":"","elapsed_ms":0,"error":"connect 127.0.0.1:)"))
      << down;
}

TEST_F(Actions, RenewReportsTheRenewalChain) {
  cli_down();
  const std::string down = act(web::domain_renew, "d.example");
  EXPECT_TRUE(down.starts_with(R"({"ok":false,"domain":"d.example","summary":"","elapsed_ms":0,"error":")"))
      << down;
  // The connect failure may sit anywhere in the error chain, so only its presence is checked.
  EXPECT_NE(down.find("connect 127.0.0.1:"), std::string::npos) << down;
}

// The system resolver answers "localhost" from the hosts file, without any DNS server.
TEST_F(Actions, RenewAgainstPebble) {
  fake.add_domain("localhost");
  // The default policy certifies nothing unlisted.
  EXPECT_EQ(act(web::domain_renew, "localhost"),
            action_json(false, "localhost", "",
                        "ineligible \xE2\x80\x94 no SANs survived (dropped: localhost:policy)"));

  test::Pebble pebble;
  // The policy allows all names, and the loopback addresses count as local, so localhost becomes
  // eligible; the ACME settings point at the test server and the challenge directory it reads
  // from.
  configure([&](Config& c) {
    c.policy.mode = PolicyMode::AllowAllExcept;
    c.policy.local_ips = {ip("127.0.0.1"), ip("::1")};
    c.acme.directory_url = pebble.directory_url();
    c.acme.contact_email = "admin@quillon.test";
    c.acme.http01_dir = path_to_utf8(pebble.challenge_dir());
  });
  const std::string reply = act(web::domain_renew, "localhost");
  // The fingerprint is hex with colons, in either case; the summary lists the certified names.
  static const std::regex form(
      R"re(\{"ok":true,"domain":"localhost","summary":"renewed fp=[0-9a-f:A-F]+ sans=localhost","elapsed_ms":0,"error":null\})re");
  // On a mismatch the test server's logs are printed with the reply.
  EXPECT_TRUE(std::regex_match(reply, form)) << reply << "\n" << pebble.logs();
  ASSERT_FALSE(log_rows().empty());
  EXPECT_EQ(std::get<1>(log_rows().back()), "renew-ok");
  // The renewed certificate was pushed into the fake's SecureCertificate setting.
  EXPECT_TRUE(fake.domain_setting("localhost", "SecureCertificate"));
}

// An existing row named "a b" shows that a refused name touches no store row even when one exists.
TEST_F(Actions, RefusedNamesGetNoConnectionAndNoStoreStep) {
  seed(row("a b", DomainStatus::Active));
  using Action = Task<ActionResponse> (*)(AppState, std::string);
  const Action actions[] = {web::domain_discover, web::domain_renew, web::domain_disable, web::domain_enable};
  const std::string names[] = {"a b", "a\r\nb", "{", "a/b"};
  for (Action action : actions) {
    for (const auto& name : names) {
      // The slash is skipped here because these names are checked to be refused.
      if (name == "a/b") continue;  // a safe CLI word: tried for real below
      const std::string reply = act(action, name);
      // quote() gives the name in the error message, so control characters appear escaped as the
      // action writes them.
      EXPECT_EQ(reply, action_json(false, name, "",
                                   "domain name " + quote(name) + " is not safe to put into a CLI command"));
    }
  }
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());
  EXPECT_EQ(stored("a b")->status, DomainStatus::Active);
  // A slash is no CLI delimiter: the name reaches the store step unchanged.
  EXPECT_EQ(act(web::domain_disable, "a/b"),
            action_json(false, "a/b", "", "db set_status: no such domain: a/b"));
}

// Each action refuses a name of 254 octets and one of 1 MiB before any connection, log row or
// probe result.
TEST_F(Actions, NamesLongerThanADnsNameAreRefusedByEveryActionAndKeptOnlyCut) {
  const std::string longest(253, 'a');
  seed(row(longest, DomainStatus::Active));
  using Action = Task<ActionResponse> (*)(AppState, std::string);
  const Action actions[] = {web::domain_discover, web::domain_renew, web::domain_disable, web::domain_enable,
                            web::domain_test_renewal};
  for (Action action : actions) {
    for (const std::string& name : {std::string(254, 'a'), std::string(1 << 20, 'b')}) {
      // The echoed name is cut by cut_body_text, so the 1 MiB name shows 4096 bytes and a count of
      // the rest, while the message states the full length.
      const std::string shown = cut_body_text(name);
      EXPECT_EQ(act(action, name),
                action_json(false, shown, "",
                            "domain name \"" + shown + "\" is " + std::to_string(name.size()) +
                                " octets long; a domain name has at most 253"));
    }
  }
  EXPECT_EQ(fake.connections_accepted(), 0);
  EXPECT_TRUE(log_rows().empty());
  EXPECT_TRUE(state.probes->get().empty());
  // 253 octets are a name: it reaches the store step.
  EXPECT_EQ(act(web::domain_disable, longest).substr(0, 10), R"({"ok":true)");
}

TEST_F(Actions, FullDiscovery) {
  // A preset address shows whether a discovery replaces or keeps the list.
  state.auto_local_ips->set({ip("192.0.2.9")});
  fake.set_server_setting("DomainName", "mail.example");
  addresses["mail.example"] = {ip("192.0.2.1")};
  // A row for a name the server does not list is pruned by the discovery.
  seed(row("stale.example", DomainStatus::Active));

  // A server without domains: all zeros, the stale row pruned, the own address taken over.
  EXPECT_EQ(
      discover_all_json(),
      R"({"ok":true,"summary":"total=0 active=0 mismatched=0 no_cert=0 ineligible=0 sans_dropped=0 errors=0",)"
      R"("elapsed_ms":0,"error":null})");
  EXPECT_FALSE(stored("stale.example"));
  EXPECT_EQ(state.auto_local_ips->get(), (std::vector<IpAddr>{ip("192.0.2.1")}));
  EXPECT_EQ(commands().back(), "QUIT");

  // One domain failing counts as an error only.
  fake.add_domain("a.example");
  fake.add_domain("b.example");
  // Only b.example's settings read fails; the discovery goes on and counts it under errors.
  fake.fault_for("GETDOMAINEFFECTIVESETTINGS", "b.example", CgpFault::error(500, "boom"));
  const std::string one_failing = discover_all_json();
  EXPECT_TRUE(one_failing.starts_with(R"({"ok":true,"summary":"total=2 )")) << one_failing;
  EXPECT_TRUE(one_failing.ends_with(R"( errors=1","elapsed_ms":0,"error":null})")) << one_failing;

  // The listing fails: the chain without prefix, QUIT sent, own addresses kept.
  addresses.clear();
  fake.fault("LISTDOMAINS", CgpFault::error(500, "listing broke"));
  const auto quits = fake.received("QUIT").size();
  const std::string listing = discover_all_json();
  // The connection succeeded, so the error chain has no "cgp connect" prefix; the listing's
  // message is inside it.
  EXPECT_TRUE(listing.starts_with(R"({"ok":false,"summary":"","elapsed_ms":0,"error":")")) << listing;
  EXPECT_EQ(listing.find("cgp connect"), std::string::npos) << listing;
  EXPECT_NE(listing.find("listing broke"), std::string::npos) << listing;
  // The failed listing still ends its session with exactly one QUIT, and the address list is left
  // as it was.
  EXPECT_EQ(fake.received("QUIT").size(), quits + 1);
  EXPECT_EQ(state.auto_local_ips->get(), (std::vector<IpAddr>{ip("192.0.2.1")}));

  // The server's own name unreadable: the addresses become empty.
  const std::string unresolved = discover_all_json();
  EXPECT_TRUE(unresolved.starts_with(R"({"ok":true,)")) << unresolved;
  EXPECT_TRUE(state.auto_local_ips->get().empty());

  // Wrong password: no QUIT.
  configure([](Config& c) { c.cgp.admin_pass = "wrong"; });
  const auto quits_before = fake.received("QUIT").size();
  const std::string refused = discover_all_json();
  EXPECT_TRUE(refused.starts_with(R"({"ok":false,"summary":"","elapsed_ms":0,"error":"cgp connect: )"))
      << refused;
  EXPECT_EQ(fake.received("QUIT").size(), quits_before);

  // The CLI port refuses.
  state.auto_local_ips->set({ip("192.0.2.9")});
  cli_down();
  const std::string down = discover_all_json();
  EXPECT_TRUE(
      down.starts_with(R"({"ok":false,"summary":"","elapsed_ms":0,"error":"cgp connect: connect 127.0.0.1:)"))
      << down;
  EXPECT_EQ(state.auto_local_ips->get(), (std::vector<IpAddr>{ip("192.0.2.9")}));
}

TEST_F(Actions, ProbeResultsAreKeptUnderTheExactName) {
  seed(row("d.example", DomainStatus::Active));
  // A name that is no plain host ends the HTTP-01 probe before any file.
  EXPECT_EQ(act(web::domain_test_renewal, "D.example:1/x"),
            action_json(false, "D.example:1/x", "", "http-01: invalid host name \"D.example:1/x\""));
  auto probes = state.probes->get();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes.begin()->first, "D.example:1/x");
  EXPECT_EQ(probes.begin()->second.challenge_type, "http-01");

  // DNS-01 against the fake API.
  test::FakeCloudflare cf({.zone_id = "zone-1", .token = "tok-9"});
  // The token and zone match the fake API's, so both checks pass.
  configure([](Config& c) { c.cloudflare = CloudflareConfig{"tok-9", "zone-1"}; });
  // The fake API's CA file is put into SSL_CERT_FILE so its TLS certificate verifies; the old
  // value is restored right after the call, before any check, so later tests see the original
  // environment.
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", cf.ca_file().c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  // The third argument sends the API calls to the fake instead of the default endpoint.
  ActionResponse r = runtime.block_on(web::domain_test_renewal(state, "D.example", cf.api_base()));
  if (saved)
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(pinned(r.to_json(), std::chrono::steady_clock::now() - start),
            action_json(true, "D.example",
                        "dns-01 \xC2\xB7 Cloudflare token verified; zone zone-1 reachable. DNS-01 ready.",
                        std::nullopt));
  // The result is kept under "D.example", not lower-cased, so "d.example" has none.
  EXPECT_EQ(state.probes->get().count("D.example"), 1u);
  EXPECT_EQ(state.probes->get().count("d.example"), 0u);

  // The state shows a probe only next to the row of exactly its name.
  web::Response s = runtime.block_on(web::get_state(state));
  EXPECT_NE(s.body.find(R"("domain":"d.example")"), std::string::npos);
  EXPECT_NE(s.body.find(R"("probe":null)"), std::string::npos) << s.body;
  EXPECT_EQ(s.body.find("tok-9"), std::string::npos);
  // Once a row of exactly that name exists, it shows the dns-01 probe, while the d.example row
  // keeps its null probe.
  seed(row("D.example", DomainStatus::Active));
  s = runtime.block_on(web::get_state(state));
  EXPECT_NE(
      s.body.find(R"("probe":{"ok":true,"challenge_type":"dns-01","message":"Cloudflare token verified; )"),
      std::string::npos)
      << s.body;
  EXPECT_NE(s.body.find(R"("probe":null)"), std::string::npos) << s.body;
}

TEST_F(Actions, ProbeResultsKeepTheNewestWithinTheirByteCap) {
  // Names that are no plain host end the probe at once. Each case posts half as much again
  // as the cap holds, by the memory each entry takes: long names fill it with their texts,
  // short ones (kept inside their string objects) with the nodes that hold them.
  struct Case {
    const char* what;
    std::string (*name_of)(int);
    int posts;
  };
  const Case cases[] = {
      {"names of 253 octets, the longest a probe takes",
        [](int i) { return fmt::format("n{:05}:{}", i, std::string(246, 'x')); }, 16000},
      {"short names", [](int i) { return fmt::format("n:{:05}", i); }, 40000},
  };
  for (const auto& c : cases) {
    // A fresh holder per case, so the first case's results cannot crowd the second.
    state.probes = std::make_shared<ProbeResults>();
    // For 16000 posts this is 10666: right after post 10666, name 0 is posted again and becomes
    // newer than names 1 to 10666.
    const int again = c.posts * 2 / 3;  // the first name posted again, newer than those before
    for (int i = 0; i < c.posts; ++i) {
      runtime.block_on(web::domain_test_renewal(state, c.name_of(i)));
      if (i == again) runtime.block_on(web::domain_test_renewal(state, c.name_of(0)));
    }
    const auto kept = state.probes->get();
    ASSERT_FALSE(kept.empty()) << c.what;
    size_t bytes = 0, least = 0;
    for (const auto& [name, result] : kept) {
      // entry_bytes is the holder's own measure; the second sum is a lower bound any allocator
      // must reach, and both must stay within the cap.
      bytes += ProbeResults::entry_bytes(name, result);
      // Whatever the allocator, an entry holds at least its name and result objects and its texts.
      least += sizeof name + sizeof result + name.size() + result.message.size();
    }
    EXPECT_LE(bytes, kProbeResultsBytes) << c.what;
    EXPECT_LE(least, kProbeResultsBytes) << c.what;

    // From the newest back, exactly the results that fit are kept.
    std::vector<std::string> newest_first;
    // Newest first: posts-1 down to again+1, then the re-posted name 0, then again down to 1; for
    // 16000 posts that is 15999..10667, 0, 10666..1.
    for (int i = c.posts - 1; i > again; --i) newest_first.push_back(c.name_of(i));
    newest_first.push_back(c.name_of(0));
    for (int i = again; i >= 1; --i) newest_first.push_back(c.name_of(i));
    // All names of a case have one length and all results one message, so one kept entry gives the
    // cost of every entry.
    const size_t cost = ProbeResults::entry_bytes(kept.begin()->first, kept.begin()->second);
    // The number of whole entries the cap holds; since the newest are kept first, exactly these
    // come first in newest_first.
    const size_t fitting = kProbeResultsBytes / cost;
    // More names must be posted than fit, otherwise nothing would be dropped and the order would
    // go unchecked.
    ASSERT_LT(fitting, newest_first.size()) << c.what;
    EXPECT_EQ(kept.size(), fitting) << c.what;
    std::vector<std::string> misplaced;
    for (size_t k = 0; k < newest_first.size(); ++k)
      if (kept.count(newest_first[k]) != (k < fitting ? 1u : 0u))
        misplaced.push_back(newest_first[k].substr(0, 7));
    EXPECT_TRUE(misplaced.empty()) << c.what << ": " << misplaced.size() << " kept or dropped wrongly, first "
                                   << misplaced.front();
    // Name 0 survives only through its re-post, while name 1, the oldest, is dropped.
    EXPECT_EQ(kept.count(c.name_of(0)), 1u) << c.what;
    EXPECT_EQ(kept.count(c.name_of(1)), 0u) << c.what;
  }
}

}  // namespace
}  // namespace quillon
