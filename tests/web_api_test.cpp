// The dashboard's JSON handlers, called in-process on a real store and a real file system.
#include "web_api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <optional>

#include "db.hpp"
#include "test_support.hpp"
#include "turns.hpp"

namespace quillon {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-14 12:00:00.500 UTC.
const SysTime kNow = sys_days{year{2026} / 12 / 14} + 12h + 500ms;
// Returns a clock that gives the captured instant on every call, so server_time and days_to_expiry
// in replies do not change between runs and whole bodies can be compared byte for byte.
web::WallClock fixed_clock(SysTime t = kNow) {
  return [t] { return t; };
}

// Each test gets a fresh temporary directory, a store file inside it and its own runtime. The
// handlers run to completion on that runtime through block_on, called from the test thread.
class WebApi : public ::testing::Test {
 protected:
  // Starts from a default Config, so tests that need no particular configuration still have every
  // shared member of AppState filled.
  void SetUp() override { start(Config{}); }
  // A path set by one test would otherwise be seen by the next test's config_path lookup, since
  // the environment belongs to the process.
  void TearDown() override { ::unsetenv("QUILLON_CONFIG_PATH"); }

  // May be called again within a test to replace the configuration. The config and SMTP settings
  // are replaced, and the probe results and automatic local IPs start out empty again.
  void start(Config config) {
    // The SMTP settings are taken from the config just installed, so the two never disagree after
    // start.
    state_.config = std::make_shared<const Config>(std::move(config));
    state_.smtp = std::make_shared<const SmtpConfig>(state_.config->smtp);
    // The store is opened only once per fixture. Rows written before a later start() therefore
    // survive it, and tests that call start() in a loop keep the same file.
    if (!state_.db) state_.db = std::make_shared<Store>(open_store((dir_ / "q.sqlite").string()));
    state_.auto_local_ips = std::make_shared<Guarded<std::vector<IpAddr>>>();
    state_.probes = std::make_shared<ProbeResults>();
  }

  // Blocks the test thread until the handler's task finishes, then hands back its response.
  web::Response run(Task<web::Response> task) { return runtime_.block_on(std::move(task)); }
  web::Response state(SysTime now = kNow) { return run(web::get_state(state_, fixed_clock(now))); }

  // Statements on the store outside any handler.
  void sql(const std::string& statements) {
    // The coroutine takes the store pointer and the text by value, so both live in its frame while
    // it waits for the lock. The statements go through the same lock the handlers use.
    runtime_.block_on([](std::shared_ptr<Store> db, std::string s) -> Task<void> {
      auto locked = co_await db->lock();
      locked->execute_batch(s);
    }(state_.db, statements));
  }
  // Writes through upsert_domain under the store's lock, in the same way sql() runs its
  // statements.
  void upsert(const DomainRecord& r) {
    runtime_.block_on([](std::shared_ptr<Store> db, DomainRecord r) -> Task<void> {
      auto locked = co_await db->lock();
      upsert_domain(*locked, r);
    }(state_.db, r));
  }

  // Members are destroyed in reverse order: the runtime first, then the state holding the store,
  // and the directory holding the store's file last.
  test::TempDir dir_;
  AppState state_;
  Runtime runtime_;
};

// The summary shows no admin password and no sections beyond those listed, so a default Config
// yields exactly this text.
const std::string kDefaultSummary =
    R"({"cgp_host":"localhost","cgp_port":106,"cgp_user":"postmaster@localhost","db_path":"quillon.sqlite",)"
    R"("log_dir":".","log_file":"quillon.log","log_level":"info","policy_mode":"DenyAllExcept","policy_list":[],)"
    R"("local_ips":[],"auto_local_ips":[]})";

// With no rows, every list is empty and every count is zero. server_time keeps the clock's half
// second and carries a +00:00 offset.
TEST_F(WebApi, StateOfAnEmptyStore) {
  auto r = state();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"config":)" + kDefaultSummary +
                        R"(,"domains":[],"recent_log":[],"counts":{"total":0,"active":0,"pending":0,)"
                        R"("failed":0,"disabled":0,"no_dns":0,"ineligible":0},)"
                        R"("server_time":"2026-12-14T12:00:00.500+00:00"})");
}

TEST_F(WebApi, StateOfASeededStore) {
  Config config;
  // The password is set but must not appear: the expected body below has no admin_pass member.
  config.cgp = {"mail.example.com", 1106, "admin@example.com", "never shown"};
  config.db.path = "C:\\data\\q.sqlite";
  config.log.dir = "logs";
  config.log.level = "debug";
  config.policy.mode = PolicyMode::AllowAllExcept;
  config.policy.list = {"x.com", "y.com"};
  // The IPv6 address is given in upper case and long form; the summary shows it compressed and in
  // lower case, as 2001:db8::1.
  config.policy.local_ips = {*parse_ip("192.0.2.7"), *parse_ip("2001:0DB8:0:0:0:0:0:1")};
  start(config);
  // Automatically found addresses are listed apart from the configured local_ips.
  state_.auto_local_ips->set({*parse_ip("::ffff:10.0.0.1")});

  DomainRecord with_cert;
  with_cert.domain = "a.com";
  with_cert.status = DomainStatus::Active;
  with_cert.cert_pem = "PEM";
  with_cert.issuer = "CN=R3, O=\"Let's Encrypt\"";
  with_cert.fingerprint = std::string(64, 'f');
  with_cert.not_before = parse_timestamp("2026-11-14 12:00:00");
  // not_after lies 30 days and half a second after the fixed clock's instant, so days_to_expiry
  // comes out as 30.
  with_cert.not_after = parse_timestamp("2027-01-13 12:00:01");
  with_cert.challenge_type = ChallengeType::Dns01;
  with_cert.last_attempt = parse_timestamp("2026-12-01 00:00:00");
  // The newline is escaped as \n in the JSON string.
  with_cert.last_error = "line1\nline2";
  with_cert.attempt_count = 2;
  with_cert.installed_at = parse_timestamp("2026-11-14 12:05:00");
  with_cert.cgp_cert_type = "Enabled";
  upsert(with_cert);
  DomainRecord bare;
  // A record with only a name gets the defaults shown in the body: status pending, challenge
  // http-01, zero attempts and nulls elsewhere. The expected body lists B.com ahead of a.com.
  bare.domain = "B.com";
  upsert(bare);
  // updated_at is pinned on both rows so the body does not depend on when the upserts ran. The
  // later log row is expected first in recent_log.
  sql("UPDATE domains SET updated_at = '2026-12-01 10:00:00';"
      "INSERT INTO log (timestamp, domain, action, detail) VALUES ('2026-12-01 09:00:00', NULL, 'discover', "
      "NULL);"
      "INSERT INTO log (timestamp, domain, action, detail) VALUES ('2026-12-01 09:30:00', 'a.com', "
      "'renew-ok', "
      "'fp');");
  // The probe's probed_at is rendered with a Z suffix and milliseconds, unlike the store's
  // timestamps, which carry +00:00.
  ProbeResult probe{true, "dns-01", "ready", 1234, sys_days{year{2026} / 12 / 14} + 11h + 1ms};
  // Keys are exact text: the probe of "b.com" is not B.com's.
  state_.probes->put("a.com", probe);
  // B.com's entry therefore shows "probe":null, while a.com's carries this probe.
  state_.probes->put("b.com", probe);

  auto r = state();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      R"({"config":{"cgp_host":"mail.example.com","cgp_port":1106,"cgp_user":"admin@example.com",)"
      R"("db_path":"C:\\data\\q.sqlite","log_dir":"logs","log_file":"quillon.log","log_level":"debug",)"
      R"("policy_mode":"AllowAllExcept","policy_list":["x.com","y.com"],"local_ips":["192.0.2.7","2001:db8::1"],)"
      R"("auto_local_ips":["::ffff:10.0.0.1"]},)"
      R"("domains":[)"
      R"({"domain":"B.com","status":"pending","cgp_cert_type":null,"issuer":null,"fingerprint":null,)"
      R"("not_before":null,"not_after":null,"days_to_expiry":null,"challenge_type":"http-01","attempt_count":0,)"
      R"("last_attempt":null,"last_error":null,"installed_at":null,"updated_at":"2026-12-01T10:00:00+00:00",)"
      R"("probe":null},)"
      R"({"domain":"a.com","status":"active","cgp_cert_type":"Enabled","issuer":"CN=R3, O=\"Let's Encrypt\"",)"
      R"("fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("not_before":"2026-11-14T12:00:00+00:00","not_after":"2027-01-13T12:00:01+00:00","days_to_expiry":30,)"
      R"("challenge_type":"dns-01","attempt_count":2,"last_attempt":"2026-12-01T00:00:00+00:00",)"
      R"("last_error":"line1\nline2","installed_at":"2026-11-14T12:05:00+00:00",)"
      R"("updated_at":"2026-12-01T10:00:00+00:00","probe":{"ok":true,"challenge_type":"dns-01",)"
      R"("message":"ready","elapsed_ms":1234,"probed_at":"2026-12-14T11:00:00.001Z"}}],)"
      R"("recent_log":[{"timestamp":"2026-12-01T09:30:00+00:00","domain":"a.com","action":"renew-ok",)"
      R"("detail":"fp"},{"timestamp":"2026-12-01T09:00:00+00:00","domain":null,"action":"discover",)"
      R"("detail":null}],)"
      R"("counts":{"total":2,"active":1,"pending":1,"failed":0,"disabled":0,"no_dns":0,"ineligible":0},)"
      R"("server_time":"2026-12-14T12:00:00.500+00:00"})");
}

// Builds inserts for details n<from> through n<to>, both inclusive, all with one timestamp. Any
// ordering seen in recent_log among these rows must therefore come from insertion order.
std::string log_inserts(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += fmt::format(
        "INSERT INTO log (timestamp, domain, action, detail) VALUES ('2026-12-01 00:00:00', "
        "'d.com', 'discover', 'n{}');",
        i);
  return s;
}

// With 60 equal timestamps, the newest 50 are n11 through n60, and the last inserted comes first.
TEST_F(WebApi, RecentLogIsTheNewestFiftyNewestFirst) {
  sql(log_inserts(1, 60));
  auto doc = boost::json::parse(state().body).as_object();
  const auto& log = doc.at("recent_log").as_array();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front().at("detail"), "n60");
  EXPECT_EQ(log.back().at("detail"), "n11");
}

// A row that cannot be read empties only the list it belongs to; the other members of the reply
// are built as usual.
TEST_F(WebApi, AFailedReadEmptiesOnlyItsOwnMember) {
  DomainRecord d;
  d.domain = "a.com";
  d.status = DomainStatus::Failed;
  upsert(d);
  sql(log_inserts(1, 3));
  {
    // A bad date among the newest 50 rows.
    sql("INSERT INTO log (timestamp, domain, action, detail) VALUES ('2026-13-01 00:00:00', NULL, 'x', "
        "NULL);" +
        log_inserts(4, 5));
    // Month 13 cannot be parsed. The whole of recent_log comes back empty, while the domain and
    // its counts are still reported.
    auto doc = boost::json::parse(state().body).as_object();
    EXPECT_TRUE(doc.at("recent_log").as_array().empty());
    EXPECT_EQ(doc.at("domains").as_array().size(), 1u);
    EXPECT_EQ(doc.at("counts").at("failed"), 1);
    EXPECT_EQ(doc.at("counts").at("total"), 1);
  }
  {
    // Pushed out of the newest 50, it no longer matters.
    sql(log_inserts(6, 60));
    auto doc = boost::json::parse(state().body).as_object();
    EXPECT_EQ(doc.at("recent_log").as_array().size(), 50u);
  }
  {
    // A status the store does not know.
    sql("UPDATE domains SET status = 'weird'");
    auto body = state().body;
    EXPECT_NE(body.find(R"("domains":[],)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("counts":{"total":0,"active":0,"pending":0,"failed":0,"disabled":0,"no_dns":0,)"
                        R"("ineligible":0})"),
              std::string::npos)
        << body;
    EXPECT_EQ(boost::json::parse(body).at("recent_log").as_array().size(), 50u);
  }
}

// `count` rows d0000.example, d0001.example, ...: statuses in turn active, failed, pending;
// attempt_count the row's number, so a row lost, doubled or moved shows in the answer.
std::string many_rows(int64_t count) {
  // The recursive CTE always yields i = 0, so a count of 0 still inserts one row. printf pads to
  // four digits, which keeps the names in row order below 10000 rows.
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
      "INSERT INTO domains (domain, status, attempt_count, created_at, updated_at) "
      "SELECT printf('d%04d.example', i), CASE i % 3 WHEN 0 THEN 'active' WHEN 1 THEN 'failed' "
      "ELSE 'pending' END, i, '2026-01-01 00:00:00', '2026-12-01 10:00:00' FROM n;",
      count);
}

TEST_F(WebApi, StateOverRowsReadInSeveralTurns) {
  // The seven extra rows make the walk take three full turns and a partial fourth.
  const int64_t rows = 3 * Store::kRowsPerTurn + 7;
  struct Case {
    std::string name;
    std::optional<int64_t> bad_row;  // a status the store does not know, in this row
  };
  // The cases run in order on one store, and the bad row is written only for the second case.
  const Case cases[] = {
      {"every row readable", std::nullopt},
      {"a bad row after two turns", 2 * Store::kRowsPerTurn + 3},
  };
  sql(many_rows(rows));
  for (const auto& c : cases) {
    if (c.bad_row)
      sql(fmt::format("UPDATE domains SET status = 'weird' WHERE attempt_count = {}", *c.bad_row));
    std::string domains;
    // Indexed by i % 3, matching kStatus. The format below passes counts[2] before counts[1]
    // because the JSON lists pending before failed.
    std::array<int64_t, 3> counts{};  // active, failed, pending
    if (!c.bad_row) {
      for (int64_t i = 0; i < rows; ++i) {
        static constexpr const char* kStatus[] = {"active", "failed", "pending"};
        ++counts[static_cast<size_t>(i % 3)];
        if (i > 0) domains += ',';
        domains += fmt::format(
            R"({{"domain":"d{:04}.example","status":"{}","cgp_cert_type":null,"issuer":null,"fingerprint":null,)"
            R"("not_before":null,"not_after":null,"days_to_expiry":null,"challenge_type":"http-01",)"
            R"("attempt_count":{},"last_attempt":null,"last_error":null,"installed_at":null,)"
            R"("updated_at":"2026-12-01T10:00:00+00:00","probe":null}})",
            i, kStatus[i % 3], i);
      }
    }
    EXPECT_EQ(
        state().body,
        R"({"config":)" + kDefaultSummary + R"(,"domains":[)" + domains +
            fmt::format(R"(],"recent_log":[],"counts":{{"total":{},"active":{},"pending":{},"failed":{},)"
                        R"("disabled":0,"no_dns":0,"ineligible":0}},)",
                        counts[0] + counts[1] + counts[2], counts[0], counts[2], counts[1]) +
            R"("server_time":"2026-12-14T12:00:00.500+00:00"})")
        << c.name;
  }
}

TEST_F(WebApi, OtherTasksTakeTurnsWhileTheStateIsBuilt) {
  // Four full turns of rows, so the walk has at least four points where it hands control to other
  // tasks.
  sql(many_rows(4 * Store::kRowsPerTurn));
  // turns_while runs the state task and counts how often other work ran before it finished;
  // building the reply must yield at least once per turn.
  const int turns = runtime_.block_on([](AppState app) -> Task<int> {
    Task<void> state = [](AppState app) -> Task<void> {
      co_await web::get_state(std::move(app), fixed_clock());
    }(std::move(app));
    co_return co_await test::turns_while(std::move(state));
  }(state_));
  EXPECT_GE(turns, 4);
}

TEST_F(WebApi, StateLooksUpTheProbeResultsOfItsRowsAsItReachesThem) {
  const int64_t rows = 3 * Store::kRowsPerTurn;
  sql(many_rows(rows));
  const std::string last = fmt::format("d{:04}.example", rows - 1);
  const SysTime probed = sys_days{year{2026} / 12 / 14} + 11h;
  // A result filed under a name with no row must never appear in the reply.
  state_.probes->put("no-row.example", ProbeResult{false, "http-01", "of no row", 1, probed});
  const std::string body =
      runtime_.block_on([](AppState app, std::string last, SysTime probed) -> Task<std::string> {
        // Spawning on the same io_context keeps the handler and this task on one thread, taking
        // turns at each yield.
        auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
        // Shared between the spawned handler and this task; release() detaches the spawned task,
        // which writes here when it finishes.
        auto reply = std::make_shared<std::optional<web::Response>>();
        spawn(ctx,
              [](AppState app, std::shared_ptr<std::optional<web::Response>> reply) -> Task<void> {
                *reply = co_await web::get_state(std::move(app), fixed_clock());
              }(app, reply))
            .release();
        // The reply has written its first rows and lets others run: the last row's result
        // arrives now, and the reply shows it.
        co_await yield_to_others();
        // Three full turns of rows cannot be written in one go, so after a single yield the reply
        // is still unfinished.
        EXPECT_FALSE(*reply);
        // The last row belongs to the final turn, which the handler has not reached yet, so it
        // looks up the result only after this put.
        app.probes->put(last, ProbeResult{true, "http-01", "arrived during the walk", 2, probed});
        while (!*reply) co_await yield_to_others();
        co_return (*reply)->body;
      }(state_, last, probed));
  // The matched text includes the name's closing quote and comma.
  EXPECT_NE(body.find(fmt::format(R"("domain":"{}",)", last)), std::string::npos);
  EXPECT_NE(
      body.find(R"("updated_at":"2026-12-01T10:00:00+00:00","probe":{"ok":true,"challenge_type":"http-01",)"
                R"("message":"arrived during the walk","elapsed_ms":2,"probed_at":"2026-12-14T11:00:00Z"}})"),
      std::string::npos)
      << body.substr(body.size() - 700);
  EXPECT_EQ(body.find("of no row"), std::string::npos);
}

// At most kStateRepliesAtOnce state replies may be held at once. Further requests wait, in arrival
// order, until a held reply is released.
TEST_F(WebApi, StateRepliesBeyondTheirPlacesWaitTheirTurnUntilOneIsWritten) {
  sql(many_rows(10));
  // Replies still held (not yet written to their clients) keep their places.
  std::vector<web::Response> held;
  // Each call runs to completion, but its response keeps its place for as long as the object
  // lives.
  for (size_t i = 0; i < kStateRepliesAtOnce; ++i) held.push_back(state());
  const auto order =
      runtime_.block_on([](AppState app, std::vector<web::Response> held) -> Task<std::vector<int>> {
        auto& ctx = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
        auto done = std::make_shared<std::vector<int>>();
        auto replies = std::make_shared<std::vector<web::Response>>();  // these stay unwritten too
        // Two more requests are spawned beyond the limit and must wait for a place.
        for (int i : {1, 2})
          spawn(ctx,
                [](AppState app, std::shared_ptr<std::vector<int>> done,
                   std::shared_ptr<std::vector<web::Response>> replies, int i) -> Task<void> {
                  replies->push_back(co_await web::get_state(std::move(app), fixed_clock()));
                  done->push_back(i);
                }(app, done, replies, i))
              .release();
        // Ten yields give every task ample turns; neither waiter may finish yet, so done stays
        // empty.
        for (int turn = 0; turn < 10; ++turn) co_await yield_to_others();
        std::vector<int> seen = *done;
        // One written: the first waiter is served, and only it.
        held.pop_back();
        for (int turn = 0; turn < 10; ++turn) co_await yield_to_others();
        // The zeros separate the snapshots of done taken after each release, giving {} then {1}
        // then {1,2}.
        seen.push_back(0);
        seen.insert(seen.end(), done->begin(), done->end());
        // Waiter 2 finishes only once more places are freed; waiter 1's reply is still held in
        // replies.
        held.clear();
        for (int turn = 0; turn < 10; ++turn) co_await yield_to_others();
        seen.push_back(0);
        seen.insert(seen.end(), done->begin(), done->end());
        // The store is unchanged throughout, so every late reply has the same body.
        for (const auto& r : *replies) EXPECT_EQ(r.body, (*replies)[0].body);
        co_return seen;
      }(state_, std::move(held)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1, 2}));
}

// Days are the whole-day part of not_after minus now, rounded toward zero. For example, 36 hours
// past expiry gives -1.5 days and so -1, while 12 hours past gives -0.5 and so 0.
TEST(DaysToExpiry, WholeDaysTruncatedTowardZero) {
  const SysTime whole = sys_days{year{2026} / 12 / 14} + 12h;
  const UtcSeconds base = time_point_cast<seconds>(whole);
  const SysTime half = whole + 500ms;
  struct Case {
    UtcSeconds not_after;
    SysTime now;
    int64_t days;
  };
  const std::vector<Case> cases = {
      {base + days{30}, whole, 30},
      {base + days{30} - 1s, whole, 29},
      {base + days{29} + 23h, whole, 29},
      {base, whole, 0},
      {base - 12h, whole, 0},
      {base - 36h, whole, -1},
      {base - days{1}, whole, -1},
      {base - days{1} + 1s, whole, 0},
      // now's fraction of a second decides at the day's edge.
      {base + days{30}, half, 29},
      {base + days{30} + 1s, half, 30},
      {base, half, 0},
      {base - days{1}, half, -1},
      {base - days{1} + 1s, half, 0},
      {base + days{1}, whole - 1ns, 1},
      // A four-digit year beyond the nanosecond clock's range.
      {sys_days{year{9999} / 12 / 31}, whole,
       days_from_civil(9999, 12, 31) - days_from_civil(2026, 12, 14) - 1},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(web::days_to_expiry(cases[i].not_after, cases[i].now), cases[i].days) << "case " << i;
}

// ---- Configuration API.

std::string config_member(const std::string& view) {
  // Re-serialises only the config member, so it can be posted back exactly as the GET showed it.
  return boost::json::serialize(boost::json::parse(view).at("config"));
}

TEST_F(WebApi, GetConfigMasksBothSecretsAndTellsWhetherTheFileIsThere) {
  const auto path = (dir_ / "quillon.toml").string();
  ::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1);
  Config config;
  // Even an empty password is shown as eight asterisks, so the reply never tells whether a
  // password is set.
  config.cgp.admin_pass = "";  // masked even when empty
  start(config);
  auto r = run(web::get_config(state_));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  Config shown = config;
  shown.cgp.admin_pass = "********";
  EXPECT_EQ(r.body, R"({"config":)" + config_to_json(shown) + R"(,"config_path":)" +
                        boost::json::serialize(boost::json::value(path)) + R"(,"file_exists":false})");
  // With no cloudflare section running, the member is present and null.
  EXPECT_NE(r.body.find(R"("cloudflare":null)"), std::string::npos);

  config.cgp.admin_pass = "secret";
  // The empty Cloudflare token is masked too, while zone_id is shown as it is.
  config.cloudflare = CloudflareConfig{"", "zone-1"};
  start(config);
  // Any entry at the path counts as the file being there, even a directory.
  std::filesystem::create_directory(path);  // any entry counts
  r = run(web::get_config(state_));
  EXPECT_NE(r.body.find(R"("admin_pass":"********")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("cloudflare":{"api_token":"********","zone_id":"zone-1"})"), std::string::npos);
  EXPECT_NE(r.body.find(R"("file_exists":true})"), std::string::npos);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);

  ::unsetenv("QUILLON_CONFIG_PATH");
  // Without the variable, the path falls back to a relative quillon.toml.
  EXPECT_EQ(web::config_path(), "quillon.toml");
}

// A configuration with what the TOML form treats specially.
Config rich_config() {
  // The log directory has backslashes, so it is written as a single-quoted TOML literal. The three
  // recipients are written as a multi-line array, and the unset subject_prefix is left out.
  Config c;
  c.cgp = {"mail.example.com", 106, "postmaster@example.com", "start-pass"};
  c.log.dir = "C:\\ProgramData\\quillon\\logs";
  c.policy.list = {};
  c.policy.local_ips = {*parse_ip("192.0.2.1")};
  c.smtp.recipients = {"a@example.com", "b@example.com", "c@example.com"};
  c.smtp.subject_prefix = std::nullopt;
  return c;
}

// The exact text post_config must write for rich_config(). The sections not set there appear with
// their default values.
const std::string kRichToml = R"([cgp]
host = "mail.example.com"
port = 106
admin_user = "postmaster@example.com"
admin_pass = "start-pass"

[db]
path = "quillon.sqlite"

[log]
dir = 'C:\ProgramData\quillon\logs'
file = "quillon.log"
level = "info"

[policy]
mode = "deny_all_except"
list = []
local_ips = ["192.0.2.1"]
auto_disable = false

[acme]
directory_url = "https://acme-staging-v02.api.letsencrypt.org/directory"
contact_email = "admin@example.com"
http01_dir = "./acme-challenges"

[renewal]
enabled = true
interval_seconds = 86400
threshold_days = 30

[smtp]
enabled = false
host = "localhost"
port = 25
helo = "quillon"
from = "quillon@localhost"
recipients = [
    "a@example.com",
    "b@example.com",
    "c@example.com",
]

[smtp.events]
issuance_failed = true
sans_shrunk = true
no_dns = true
not_local = true

[web]
enabled = false
addr = "127.0.0.1:8765"
)";

TEST_F(WebApi, GetConfigPostedBackWritesTheRunningSecretsAndEveryMemberAsShown) {
  const auto path = dir_ / "quillon.toml";
  ::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1);
  start(rich_config());
  const std::string shown = config_member(run(web::get_config(state_)).body);
  // All three forms (no sentinel, a null sentinel, and the mask itself as sentinel) treat the
  // masked password as "keep the running one", so start-pass is written each time.
  for (const std::string sentinel :
       {"", R"(,"keep_password_sentinel":null)", R"(,"keep_password_sentinel":"********")"}) {
    // Removing the file makes each round's write the only content the check can see.
    std::filesystem::remove(path);
    auto r = run(web::post_config(state_, R"({"config":)" + shown + sentinel + "}"));
    EXPECT_EQ(r.status, 200u) << sentinel;
    EXPECT_EQ(r.body, R"({"ok":true,"written_to":)" +
                          boost::json::serialize(boost::json::value(path.string())) +
                          R"(,"hot_reloaded":false,"error":null})");
    EXPECT_EQ(test::read_file(path), kRichToml) << sentinel;
  }
}

TEST_F(WebApi, SentinelDecidesWhichSecretsAreKept) {
  const auto path = dir_ / "quillon.toml";
  ::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1);
  struct Case {
    bool running_cloudflare;
    std::string posted;  // the JSON members after "config"
    std::string saved_pass;
    std::optional<std::string> saved_token;
  };
  // pass and token go inside config; rest is appended after config's closing brace, as sibling
  // members of the request.
  auto with = [](std::string pass, std::optional<std::string> token, std::string rest = "") {
    std::string s =
        R"({"cgp":{"host":"localhost","port":106,"admin_user":"u","admin_pass":")" + pass + R"("})";
    if (token) s += R"(,"cloudflare":{"api_token":")" + *token + R"(","zone_id":"z"})";
    return s + "}" + rest;
  };
  // The sentinel replaces the default mask and is compared exactly, with case and spaces
  // significant. An empty sentinel turns keeping off, so the masked text is saved literally. With
  // no running cloudflare section, a masked token has nothing to keep and is saved as typed.
  const std::vector<Case> cases = {
      {true, with("********", "********"), "run-pass", "run-token"},
      {true, with("********", "********", R"(,"keep_password_sentinel":null)"), "run-pass", "run-token"},
      {true, with("", "", R"(,"keep_password_sentinel":"")"), "run-pass", "run-token"},
      {true, with("********", "********", R"(,"keep_password_sentinel":"")"), "********", "********"},
      {true, with("keep", "Keep", R"(,"keep_password_sentinel":"keep")"), "run-pass", "Keep"},
      {true, with(" ********", "******** "), " ********", "******** "},
      {true, with("new-pass", std::nullopt), "new-pass", std::nullopt},
      {false, with("********", "********"), "run-pass", "********"},
  };
  for (const auto& c : cases) {
    Config running;
    running.cgp.admin_pass = "run-pass";
    if (c.running_cloudflare) running.cloudflare = CloudflareConfig{"run-token", "run-zone"};
    // The same path is written in every case, so each load sees only this case's save.
    start(running);
    auto r = run(web::post_config(state_, R"({"config":)" + c.posted + "}"));
    ASSERT_EQ(r.status, 200u) << c.posted << r.body;
    Config saved = load_config(path);
    EXPECT_EQ(saved.cgp.admin_pass, c.saved_pass) << c.posted;
    EXPECT_EQ(saved.cloudflare ? std::optional(saved.cloudflare->api_token) : std::nullopt, c.saved_token)
        << c.posted;
    if (saved.cloudflare) {
      EXPECT_EQ(saved.cloudflare->zone_id, "z");
    }
  }
}

TEST_F(WebApi, KeptPasswordStaysWithTheRunningCliHostAndPort) {
  const auto path = dir_ / "quillon.toml";
  ::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1);
  const auto written_to = boost::json::serialize(boost::json::value(path.string()));
  Config running;
  running.cgp = {"mail.example.com", 106, "postmaster@example.com", "run-pass"};
  start(running);
  // Holds a comment line so that a refused save can be checked to leave the file byte for byte as
  // it was.
  const std::string old_file = "[cgp]\nhost = \"mail.example.com\"\n# the operator's own file\n";
  struct Case {
    std::string host;
    int port;
    std::string pass;
    std::string sentinel;              // the members after "config"
    std::optional<std::string> saved;  // none: refused
  };
  // A kept password needs host and port exactly as they are running, with no case folding or
  // trimming. A newly typed password, or an empty sentinel that saves the mask literally, may go
  // to any host.
  const std::vector<Case> cases = {
      {"listener.example.net", 106, "********", "", std::nullopt},
      {"mail.example.com", 1106, "********", "", std::nullopt},
      {"Mail.example.com", 106, "********", "", std::nullopt},  // the CLI connects to the text as written
      {"mail.example.com ", 106, "********", "", std::nullopt},
      {"listener.example.net", 106, "keep", R"(,"keep_password_sentinel":"keep")", std::nullopt},
      {"mail.example.com", 106, "********", "", "run-pass"},
      {"mail.example.com", 106, "keep", R"(,"keep_password_sentinel":"keep")", "run-pass"},
      {"listener.example.net", 106, "new-pass", "", "new-pass"},
      {"mail.example.com", 1106, "********", R"(,"keep_password_sentinel":"")", "********"},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("{}:{} {}{}", c.host, c.port, c.pass, c.sentinel);
    test::write_file(path, old_file);
    const auto r = run(web::post_config(
        state_,
        fmt::format(
            R"({{"config":{{"cgp":{{"host":"{}","port":{},"admin_user":"u","admin_pass":"{}"}}}}{}}})",
            c.host, c.port, c.pass, c.sentinel)));
    EXPECT_EQ(r.content_type, "application/json") << label;
    // The running password is never echoed, whether the save succeeds or is refused.
    EXPECT_EQ(r.body.find("run-pass"), std::string::npos) << label;
    if (!c.saved) {
      EXPECT_EQ(r.status, 422u) << label;
      EXPECT_EQ(r.body, R"({"ok":false,"written_to":)" + written_to +
                            R"(,"hot_reloaded":false,"error":"cgp.admin_pass: type the password again: )"
                            R"(the CLI host or port differs from the running one"})")
          << label;
      EXPECT_EQ(test::read_file(path), old_file) << label;
      continue;
    }
    EXPECT_EQ(r.status, 200u) << label << r.body;
    const Config saved = load_config(path);
    EXPECT_EQ(saved.cgp.admin_pass, *c.saved) << label;
    EXPECT_EQ(saved.cgp.host, c.host) << label;
    EXPECT_EQ(saved.cgp.port, c.port) << label;
  }
}

TEST_F(WebApi, SaveFailuresLeaveTheFileAlone) {
  const auto path = dir_ / "quillon.toml";
  ::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1);
  test::write_file(path, "old");
  const auto written_to = boost::json::serialize(boost::json::value(path.string()));

  // The renewal value is rejected while the TOML text is being built, with a 400 and a JSON error,
  // and the file keeps its old bytes.
  auto r = run(web::post_config(
      state_,
      R"({"config":{"renewal":{"enabled":true,"interval_seconds":9223372036854775808,"threshold_days":1}}})"));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"ok":false,"written_to":)" + written_to +
                R"(,"hot_reloaded":false,"error":"serialise config: out-of-range value for u64 type"})");
  EXPECT_EQ(test::read_file(path), "old");

  // Only the snake_case variant names are accepted. This refusal is answered as plain text rather
  // than JSON.
  r = run(web::post_config(state_, R"({"config":{"policy":{"mode":"AllowAllExcept"}}})"));
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(test::read_file(path), "old");

  const auto missing = dir_ / "missing" / "quillon.toml";
  ::setenv("QUILLON_CONFIG_PATH", missing.c_str(), 1);
  r = run(web::post_config(state_, R"({"config":{}})"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            R"({"ok":false,"written_to":)" + boost::json::serialize(boost::json::value(missing.string())) +
                R"x(,"hot_reloaded":false,"error":"write config: No such file or directory (os error 2)"})x");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(WebApi, ASecondMaskedSaveWritesTheStartUpPassword) {
  const auto path = dir_ / "quillon.toml";
  ::setenv("QUILLON_CONFIG_PATH", path.c_str(), 1);
  Config running;
  running.cgp.admin_pass = "start-pass";
  start(running);
  const std::string cgp =
      R"({"config":{"cgp":{"host":"localhost","port":106,"admin_user":"u","admin_pass":")";
  // After this save, the running config still holds start-pass, since post_config reports
  // hot_reloaded false.
  ASSERT_EQ(run(web::post_config(state_, cgp + R"(first-save"}}})")).status, 200u);
  EXPECT_EQ(load_config(path).cgp.admin_pass, "first-save");
  // The mask resolves against the running password rather than the file, so start-pass replaces
  // first-save.
  ASSERT_EQ(run(web::post_config(state_, cgp + R"(********"}}})")).status, 200u);
  EXPECT_EQ(load_config(path).cgp.admin_pass, "start-pass");
}

TEST(ConfigPostReq, ReadErrorsNameTheRecordAndThePath) {
  struct Case {
    std::string body;
    json::ErrorCategory category;
    std::string text;
  };
  using enum json::ErrorCategory;
  // Errors inside config are prefixed with their dotted path, while errors in top-level members
  // are not. Positions are one-based columns, and array input is read by position, expecting two
  // elements.
  const std::vector<Case> cases = {
      {"null", Data, "invalid type: null, expected struct ConfigPostReq at line 1 column 4"},
      {"\"x\"", Data, "invalid type: string \"x\", expected struct ConfigPostReq at line 1 column 3"},
      {"{}", Data, "missing field `config` at line 1 column 2"},
      {R"({"keep_password_sentinel":"x"})", Data, "missing field `config` at line 1 column 30"},
      {R"({"config":{},"config":{}})", Data, "duplicate field `config` at line 1 column 21"},
      {R"({"config":{},"keep_password_sentinel":null,"keep_password_sentinel":null})", Data,
       "duplicate field `keep_password_sentinel` at line 1 column 67"},
      {R"({"config":{},"keep_password_sentinel":5})", Data,
       "keep_password_sentinel: invalid type: integer `5`, expected a string at line 1 column 39"},
      {R"({"config":{"policy":{"mode":"x"}}})", Data,
       "config.policy.mode: unknown variant `x`, expected `allow_all_except` or `deny_all_except` at line 1 "
       "column "
       "31"},
      {R"([{}])", Data, "invalid length 1, expected struct ConfigPostReq with 2 elements at line 1 column 4"},
      {R"({"config":{})", Syntax, "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    try {
      web::read_config_post_req(c.body);
      ADD_FAILURE() << c.body << " was read";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.category(), c.category) << c.body;
      EXPECT_EQ(e.render(), c.text) << c.body;
    }
  }
  // Unknown members such as "other" are ignored, and member order does not matter.
  auto req = web::read_config_post_req(R"({"other":[1],"keep_password_sentinel":"s","config":{}})");
  EXPECT_EQ(req.keep_password_sentinel, "s");
  EXPECT_EQ(req.config, Config{});
  // The positional form accepts a null second element as no sentinel.
  EXPECT_EQ(web::read_config_post_req(R"([{}, null])").keep_password_sentinel, std::nullopt);
}

TEST(JsonContentType, TypeWithSubtypeJsonOrSuffix) {
  struct Case {
    std::string value;
    bool json;
  };
  // Matching ignores case, surrounding spaces and parameters after ';'. The type must be
  // application, and the subtype must be json or end in +json with a non-empty name before the
  // suffix.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/merge-patch+json", true},
      {" application/json ", true},
      {"", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application", false},
      {"text/plain; x=application/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::is_json_content_type(c.value), c.json) << c.value;
}

}  // namespace
}  // namespace quillon
