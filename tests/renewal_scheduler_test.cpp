/*
 * Tests the renewal pass and the scheduler task against a virtual clock and fake renew and notify
 * functions that all share one Fakes record, then, on Linux, runs the real program end to end.
 * SchedulerTest opens the same SQLite file twice: state_.db is what the code under test locks, and
 * conn_ seeds and inspects rows, often by raw SQL. env() binds fake_renew and fake_notify into a
 * SchedulerEnvironment. pass() runs one renewal_pass on a fresh Runtime, and run_until_sleep runs
 * run_scheduler until the clock throws Stop at a chosen sleep. Captured event lines for the
 * renewal target are compared exactly, level first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

#include "cert_factory.hpp"
#include "certinfo.hpp"
#include "event_log.hpp"
#include "fakes/fake_cgp.hpp"
#include "fakes/pebble.hpp"
#include "fakes/smtp_sink.hpp"
#include "path_text.hpp"
#include "renewal.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// The log target that pass_events and run_until_sleep capture; lines from other targets, such as
// "quillon::notify", are not seen through it.
constexpr const char* kTarget = "quillon::renewal";

// ---------------------------------------------------------------------------------------
// A virtual clock: steady and wall time move together, only when a sleep asks for a later
// instant or a test advances them. The Nth sleep ends the scheduler (it throws Stop).
struct Stop {};

class VirtualClock : public Clock {
 public:
  static constexpr UtcSeconds kWallStart{seconds{1797249600}};  // 2026-12-14 12:00:00 UTC

  std::chrono::steady_clock::time_point now() override { return now_; }
  // Wall time is derived from the steady offset, so advance() and every forward sleep move both
  // clocks by the same amount.
  std::chrono::system_clock::time_point wall_now() override { return kWallStart + (now_ - kSteadyStart); }
  Task<void> sleep_until(std::chrono::steady_clock::time_point when) override {
    sleeps.push_back(when);
    // The deadline is recorded before the count is checked, so the stopping sleep is also in
    // sleeps; with stop_after = 3, two sleeps return and the third throws.
    if (sleeps.size() >= stop_after) throw Stop{};
    // Time never moves backwards: a deadline already passed returns at once, which is how ticks
    // missed during a long pass fire back to back.
    if (when > now_) now_ = when;
    co_return;
  }

  void advance(std::chrono::steady_clock::duration d) { now_ += d; }
  // Seconds since the start of the virtual time.
  int64_t elapsed() const { return std::chrono::duration_cast<seconds>(now_ - kSteadyStart).count(); }
  // Turns a recorded deadline into seconds from the virtual start; for example, kSteadyStart +
  // 100s gives 100.
  int64_t since_start(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration_cast<seconds>(t - kSteadyStart).count();
  }

  std::vector<std::chrono::steady_clock::time_point> sleeps;
  // High by default so that a plain run never stops; run_until_sleep lowers it.
  std::size_t stop_after = 1000;

 private:
  // elapsed and since_start measure from this point, so the virtual start reads as 0 seconds.
  static constexpr std::chrono::steady_clock::time_point kSteadyStart{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_ = kSteadyStart;
};

// Fixed to the virtual start, not to the current virtual time: wall_in(-86400) is one day before
// kWallStart, whatever advance() has done since.
UtcSeconds wall_in(int64_t secs) { return VirtualClock::kWallStart + seconds(secs); }

// What the fake renewal and mail saw and did. Handed to the runtime's tasks as a shared owner.
struct Fakes {
  // env() hands this same clock to the scheduler, so the fakes record the times the scheduler
  // sees.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  // Per domain: the outcome, or (when absent) the failure thrown.
  std::map<std::string, RenewOutcome> outcomes;
  // Checked before outcomes; a domain in neither map gets a default RenewOutcome, which
  // outcomes[domain] also inserts.
  std::map<std::string, Error> failures;
  // Runs at the start of a renewal (to delete a row, let time pass...).
  std::function<void(const std::string&)> on_renew;
  std::vector<std::string> renewed;
  // Taken before on_renew runs, so time that on_renew adds shows only in later entries.
  std::vector<int64_t> renewed_at;  // virtual seconds
  std::vector<NotifyEvent> mails;
  // The row as the mail went out (nullopt: no row), and the newest log row then.
  std::vector<std::optional<DomainRecord>> rows_at_mail;
  std::vector<std::vector<LogEntry>> log_at_mail;
  bool mail_fails = false;
};

// Records the call first, so a renewal that throws is still counted in renewed and renewed_at.
Task<RenewOutcome> fake_renew(std::shared_ptr<Fakes> fakes, AppState, std::string domain) {
  fakes->renewed.push_back(domain);
  fakes->renewed_at.push_back(fakes->clock->elapsed());
  if (fakes->on_renew) fakes->on_renew(domain);
  auto failure = fakes->failures.find(domain);
  if (failure != fakes->failures.end()) throw failure->second;
  co_return fakes->outcomes[domain];
}

Task<void> fake_notify(std::shared_ptr<Fakes> fakes, AppState state, NotifyEvent event) {
  {
    // The block holds the store lock only while it snapshots, and releases it before the mail is
    // recorded or fails.
    auto db = co_await state.db->lock();
    fakes->rows_at_mail.push_back(
        get_domain(db.conn(), std::visit([](const auto& e) { return e.domain; }, event)));
    fakes->log_at_mail.push_back(query_recent_log(db.conn(), 10));
  }
  fakes->mails.push_back(std::move(event));
  // The mail is recorded even when it then fails, so mails counts attempts, not deliveries.
  if (fakes->mail_fails) throw Error("connect smtp localhost:25", "Connection refused (os error 111)");
}

// The first name becomes the common name and every name a DNS name; names must not be empty, since
// front() is read.
std::string cert_for(std::vector<std::string> names) {
  test::CertRequest request;
  request.common_name = names.front();
  request.dns_names = std::move(names);
  return test::make_cert_pem(request);
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Defaults for every test: a 30-day threshold and a one-day interval.
  SchedulerTest() {
    config_ = std::make_shared<Config>();
    config_->renewal.threshold_days = 30;
    config_->renewal.interval_seconds = 86400;
    state_.config = config_;
    state_.db = std::make_shared<Store>(open_store((dir_ / "store.sqlite").string()));
    state_.smtp = std::make_shared<SmtpConfig>();
    // A second connection to the same file, so seeding and checks do not go through state_.db.
    conn_ = open_store((dir_ / "store.sqlite").string());
  }

  SchedulerEnvironment env() {
    SchedulerEnvironment e;
    // Copies of the shared pointers are captured, so the lambdas keep the fakes and the state
    // alive while the runtime's tasks run.
    auto fakes = fakes_;
    auto state = state_;
    e.renew = [fakes](AppState s, std::string d) { return fake_renew(fakes, std::move(s), std::move(d)); };
    // The SmtpConfig argument is ignored; the fake reads the store through the captured state
    // instead.
    e.notify = [fakes, state](const SmtpConfig&, NotifyEvent ev) {
      return fake_notify(fakes, state, std::move(ev));
    };
    e.clock = fakes->clock;
    return e;
  }

  // A row "active" that expires `expires_in_days` from the virtual now; changes by raw SQL.
  void add(const std::string& domain, std::optional<int64_t> expires_in_days,
           const std::string& assignments = "") {
    DomainRecord r;
    r.domain = domain;
    r.status = DomainStatus::Active;
    r.created_at = wall_in(-100 * 86400);
    r.updated_at = r.created_at;
    // Without expires_in_days, not_after stays unset, which is the no-expiry row.
    if (expires_in_days) r.not_after = wall_in(*expires_in_days * 86400);
    upsert_domain(conn_, r);
    // The text is spliced as-is into the SET clause, for example "status = 'failed'".
    if (!assignments.empty())
      conn_.execute_batch("UPDATE domains SET " + assignments + " WHERE domain = '" + domain + "'");
  }
  // last_attempt_ago counts seconds before the virtual start: 3600 stores a timestamp one hour
  // before kWallStart, a negative value one in the future, and nullopt leaves the column as add()
  // wrote it.
  void set_failures(const std::string& domain, int64_t count, std::optional<int64_t> last_attempt_ago) {
    std::string assignments = "attempt_count = " + std::to_string(count);
    if (last_attempt_ago)
      assignments += ", last_attempt = '" + format_timestamp(wall_in(-*last_attempt_ago)) + "'";
    conn_.execute_batch("UPDATE domains SET " + assignments + " WHERE domain = '" + domain + "'");
  }

  // One pass; the rendered error when it was aborted.
  std::optional<std::string> pass() {
    // Each pass gets a fresh Runtime; only an Error is turned into its rendered text, and any
    // other exception still propagates.
    Runtime rt;
    try {
      rt.block_on(renewal_pass(state_, env()));
    } catch (const Error& e) {
      return e.render();
    }
    return std::nullopt;
  }
  std::vector<std::string> pass_events() {
    // Also asserts that the pass was not aborted.
    return test::EventLog::instance().capture(kTarget, [&] { EXPECT_EQ(pass(), std::nullopt); });
  }
  // run_scheduler until the clock's `sleeps`th sleep; its events.
  std::vector<std::string> run_until_sleep(std::size_t sleeps) {
    // Sets stop_after so that the chosen sleep throws Stop; the catch ends the run quietly and the
    // events up to then are returned.
    fakes_->clock->stop_after = sleeps;
    return test::EventLog::instance().capture(kTarget, [&] {
      Runtime rt;
      try {
        rt.block_on(run_scheduler(state_, env()));
      } catch (const Stop&) {
      }
    });
  }

  // value() throws when the row no longer exists.
  DomainRecord row(const std::string& domain) { return get_domain(conn_, domain).value(); }

  test::TempDir dir_;
  std::shared_ptr<Config> config_;
  AppState state_;
  db::Connection conn_;
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
};

// ---------------------------------------------------------------------------------------
// The pass.

TEST_F(SchedulerTest, DueRowsByThresholdInExpiryOrder) {
  add("in-10-days.example", 10);
  add("expired-1-day.example", -1);
  add("expired-5-days.example", -5);
  add("no-expiry.example", std::nullopt);
  // These two are long expired but are not active, and no threshold may select them.
  add("failed.example", -20, "status = 'failed'");
  add("disabled.example", -20, "status = 'disabled'");
  struct Case {
    int64_t threshold;
    std::vector<std::string> renewed;
  };
  // Thirty days takes every row that expires within 30 days of the virtual now, earliest expiry
  // first; 0 takes only the expired ones; -3 takes only rows expired more than 3 days ago; -10
  // takes none. The row with no expiry is never a candidate.
  const Case cases[] = {
      {30, {"expired-5-days.example", "expired-1-day.example", "in-10-days.example"}},
      {0, {"expired-5-days.example", "expired-1-day.example"}},
      {-3, {"expired-5-days.example"}},
      {-10, {}},
  };
  for (const auto& c : cases) {
    config_->renewal.threshold_days = c.threshold;
    fakes_->renewed.clear();
    auto events = pass_events();
    EXPECT_EQ(fakes_->renewed, c.renewed) << c.threshold;
    // The candidates line is the only renewal event here, and its count equals the number renewed.
    EXPECT_EQ(events, std::vector<std::string>{"INFO renewal pass: candidates count=" +
                                               std::to_string(c.renewed.size())});
  }
  // Renewals that return default outcomes send no mail.
  EXPECT_TRUE(fakes_->mails.empty());
}

TEST_F(SchedulerTest, BackOffAfterEachFailureCount) {
  struct Case {
    std::string domain;
    int64_t count;
    std::optional<int64_t> ago;  // seconds since the last failure
    bool renewed;
    bool logged;  // the back-off line
  };
  // The pairs mark the back-off edges: one failure waits an hour, two wait six hours, three or
  // four wait 24 hours. Five failures are skipped without the back-off line. A last attempt in the
  // future, a missing last attempt, or a count of 0 does not hold the domain back.
  const Case cases[] = {
      {"c1-59m.example", 1, 59 * 60, false, true},        {"c1-60m.example", 1, 60 * 60, true, false},
      {"c2-5h.example", 2, 5 * 3600, false, true},        {"c2-6h.example", 2, 6 * 3600, true, false},
      {"c3-under-24h.example", 3, 86399, false, true},    {"c3-24h.example", 3, 86400, true, false},
      {"c4-under-24h.example", 4, 86399, false, true},    {"c4-24h.example", 4, 86400, true, false},
      {"c5.example", 5, 30 * 86400, false, false},        {"c2-future.example", 2, -3600, true, false},
      {"c1-never.example", 1, std::nullopt, true, false}, {"c0-just-now.example", 0, 1, true, false},
  };
  // Rising expiries from -60 days make expiry order equal table order, so the expected lists can
  // be built by walking the table.
  int64_t day = -60;
  for (const auto& c : cases) {
    add(c.domain, day++);
    set_failures(c.domain, c.count, c.ago);
  }
  auto events = pass_events();
  std::vector<std::string> renewed,
      logged = {"INFO renewal pass: candidates count=" + std::to_string(std::size(cases))};
  for (const auto& c : cases) {
    if (c.renewed) renewed.push_back(c.domain);
    if (c.logged) logged.push_back("DEBUG in backoff window — skipping domain=" + c.domain);
  }
  EXPECT_EQ(fakes_->renewed, renewed);
  EXPECT_EQ(events, logged);
}

TEST_F(SchedulerTest, AFailureIsRecordedAndMailedWithItsWholeChain) {
  add("a.example", -1);
  // One failure two hours ago is past the one-hour window, so this pass retries the domain.
  set_failures("a.example", 1, 2 * 3600);
  fakes_->failures.emplace("a.example",
                           Error("renew a.example", Error("issue certificate", "order invalid")));
  // Moves time 37 s so that the stored last_attempt is shown to be the attempt's own time,
  // wall_in(37), not the virtual start.
  fakes_->clock->advance(37s);
  pass_events();
  // Nested Error contexts render outermost first, joined by ": ".
  const std::string chain = "renew a.example: issue certificate: order invalid";
  auto r = row("a.example");
  EXPECT_EQ(r.attempt_count, 2);
  EXPECT_EQ(r.last_attempt, wall_in(37));
  EXPECT_EQ(r.last_error, chain);
  EXPECT_EQ(r.status, DomainStatus::Active);
  ASSERT_EQ(fakes_->mails.size(), 1u);
  EXPECT_EQ(debug_form(fakes_->mails[0]), debug_form(IssuanceFailed{"a.example", chain}));
  // Recorded before the mail went.
  ASSERT_TRUE(fakes_->rows_at_mail[0].has_value());
  // The count is already 2 when the mail is sent.
  EXPECT_EQ(fakes_->rows_at_mail[0]->attempt_count, 2);
}

TEST_F(SchedulerTest, AFailedMailIsWarnedOfAndChangesNothingElse) {
  add("a.example", -1);
  fakes_->failures.emplace("a.example", Error("boom"));
  fakes_->mail_fails = true;
  // The warning comes from the notify target, so it is captured there rather than under kTarget.
  const auto events =
      test::EventLog::instance().capture("quillon::notify", [&] { EXPECT_EQ(pass(), std::nullopt); });
  EXPECT_EQ(events, std::vector<std::string>{
                        "WARN notify failed event=" + debug_form(IssuanceFailed{"a.example", "boom"}) +
                        " error=connect smtp localhost:25: Connection refused (os error 111)"});
  EXPECT_EQ(fakes_->mails.size(), 1u);
  // The attempt is recorded once: the count goes from 0 to 1, and the failed mail neither undoes
  // nor repeats that.
  EXPECT_EQ(row("a.example").attempt_count, 1);
  EXPECT_EQ(row("a.example").last_error, "boom");
}

TEST_F(SchedulerTest, TheFifthFailureMarksTheDomainFailedBeforeTheMail) {
  add("a.example", -1);
  // Four failures two days ago are past the 24-hour window, so this attempt is the fifth.
  set_failures("a.example", 4, 2 * 86400);
  fakes_->failures.emplace("a.example", Error("boom"));
  // A failed mail changes nothing.
  fakes_->mail_fails = true;
  pass_events();
  ASSERT_EQ(fakes_->mails.size(), 1u);
  const auto& at_mail = fakes_->rows_at_mail[0];
  ASSERT_TRUE(at_mail.has_value());
  EXPECT_EQ(at_mail->attempt_count, 5);
  EXPECT_EQ(at_mail->status, DomainStatus::Failed);
  EXPECT_EQ(at_mail->last_error, "boom");
  ASSERT_FALSE(fakes_->log_at_mail[0].empty());
  // front() is the newest entry, so the exhaustion record is the last thing written before the
  // mail.
  const auto& newest = fakes_->log_at_mail[0].front();
  EXPECT_EQ(newest.domain, "a.example");
  EXPECT_EQ(newest.action, "renew-exhausted");
  EXPECT_EQ(newest.detail, "status=failed after 5 attempts");
  // Never selected again.
  fakes_->renewed.clear();
  // A row marked failed is no longer a candidate, so the count drops to 0.
  EXPECT_EQ(pass_events(), std::vector<std::string>{"INFO renewal pass: candidates count=0"});
  EXPECT_TRUE(fakes_->renewed.empty());
}

TEST_F(SchedulerTest, ADeletedRowStillGetsItsMailAndExhaustionRecord) {
  add("gone.example", -1);
  set_failures("gone.example", 4, 3 * 86400);
  add("next.example", 5);
  fakes_->failures.emplace("gone.example", Error("boom"));
  // The row disappears while it is being renewed; the pass must go on to next.example.
  fakes_->on_renew = [this](const std::string& domain) {
    if (domain == "gone.example") delete_domain(conn_, domain);
  };
  pass_events();
  EXPECT_EQ(fakes_->renewed, (std::vector<std::string>{"gone.example", "next.example"}));
  ASSERT_EQ(fakes_->mails.size(), 1u);
  EXPECT_EQ(debug_form(fakes_->mails[0]), debug_form(IssuanceFailed{"gone.example", "boom"}));
  // No row remained at mail time, yet the exhaustion entry was already logged.
  EXPECT_FALSE(fakes_->rows_at_mail[0].has_value());
  ASSERT_FALSE(fakes_->log_at_mail[0].empty());
  EXPECT_EQ(fakes_->log_at_mail[0].front().action, "renew-exhausted");
  // Recording the failure does not recreate the deleted row.
  EXPECT_EQ(get_domain(conn_, "gone.example"), std::nullopt);
}

TEST_F(SchedulerTest, ARenewalThatSucceededMeanwhileKeepsTheDomainActive) {
  // The snapshot holds four failures; while the scheduler waits for the domain, a renewal
  // through the dashboard succeeds and resets the row, then the scheduler's own attempt fails.
  add("raced.example", -1);
  // Four failures in the snapshot would make this attempt the fifth, which would mark the domain
  // failed.
  set_failures("raced.example", 4, 3 * 86400);
  fakes_->failures.emplace("raced.example", Error("boom"));
  fakes_->on_renew = [this](const std::string& domain) {
    conn_.execute_batch(
        "UPDATE domains SET attempt_count = 0, last_error = NULL, status = 'active' "
        "WHERE domain = '" +
        domain + "'");
  };
  pass_events();
  const DomainRecord r = row("raced.example");
  EXPECT_EQ(r.status, DomainStatus::Active);
  // The count is taken from the reset row, 0 + 1 = 1, not from the snapshot's 4, so the domain is
  // not exhausted.
  EXPECT_EQ(r.attempt_count, 1);
  EXPECT_EQ(r.last_error, "boom");
  for (const auto& entry : query_recent_log(conn_, 10)) EXPECT_NE(entry.action, "renew-exhausted");
  // The failed attempt is still mailed; the next pass tries the domain again after its back-off.
  ASSERT_EQ(fakes_->mails.size(), 1u);
  EXPECT_EQ(debug_form(fakes_->mails[0]), debug_form(IssuanceFailed{"raced.example", "boom"}));
}

TEST_F(SchedulerTest, ARenewalThatLostNamesIsMailed) {
  struct Case {
    std::string domain;
    std::optional<std::string> old_cert;
    std::vector<std::string> new_sans;
    std::vector<std::string> lost;  // empty: no mail
  };
  // No old certificate, or one that cannot be parsed, sends no mail; the same names in another
  // order send none; names missing from the new set are mailed along with the new names.
  const Case cases[] = {
      {"none.example", std::nullopt, {"none.example"}, {}},
      {"garbage.example",
       std::string("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
       {"garbage.example"},
       {}},
      {"same.example",
       cert_for({"same.example", "www.same.example"}),
       {"www.same.example", "same.example"},
       {}},
      {"alias.example",
       cert_for({"alias.example", "old.alias.example", "www.alias.example"}),
       {"alias.example", "www.alias.example"},
       {"old.alias.example"}},
      // Names compare exactly.
      {"case.example",
       cert_for({"case.example", "Mail.case.example"}),
       {"case.example", "mail.case.example"},
       {"Mail.case.example"}},
  };
  // Rising expiries keep the renewals, and so the expected mails, in table order.
  int64_t day = -30;
  std::vector<std::string> mailed;
  for (const auto& c : cases) {
    add(c.domain, day++);
    if (c.old_cert) {
      auto r = row(c.domain);
      r.cert_pem = c.old_cert;
      upsert_domain(conn_, r);
    }
    // Each renewal reports the case's new names as its SANs.
    fakes_->outcomes[c.domain] = RenewOutcome{"ab:cd", c.new_sans, {}};
    // The expected mail lists the domain, the names lost, and the full new name list.
    if (!c.lost.empty()) mailed.push_back(debug_form(SansShrunk{c.domain, c.lost, c.new_sans}));
  }
  pass_events();
  std::vector<std::string> got;
  for (const auto& m : fakes_->mails) got.push_back(debug_form(m));
  EXPECT_EQ(got, mailed);
}

TEST_F(SchedulerTest, ABrokenRowAbortsThePassUntilItIsMended) {
  add("a.example", -1);
  // b.example is due and expires first, and its challenge type is not one the pass accepts.
  add("b.example", -2, "challenge_type = 'tls-alpn-01'");
  auto error = pass();
  ASSERT_TRUE(error.has_value());
  // The whole pass fails before any renewal, so a.example is held back too.
  EXPECT_NE(error->find("unknown challenge type: \"tls-alpn-01\""), std::string::npos) << *error;
  EXPECT_TRUE(fakes_->renewed.empty());
  conn_.execute_batch("UPDATE domains SET challenge_type = 'dns-01' WHERE domain = 'b.example'");
  EXPECT_EQ(pass(), std::nullopt);
  // Once mended, both renew, b first because it expired a day earlier.
  EXPECT_EQ(fakes_->renewed, (std::vector<std::string>{"b.example", "a.example"}));
}

// ---------------------------------------------------------------------------------------
// The task.

TEST_F(SchedulerTest, StartLines) {
  struct Case {
    bool enabled;
    uint64_t interval;
    std::vector<std::string> events;
  };
  // Disabled logs an info line, and a zero interval logs an error; in neither case does the task
  // sleep or run a pass.
  const Case cases[] = {
      {false, 60, {"INFO renewal scheduler disabled in config"}},
      {true,
       0,
       {"ERROR renewal scheduler not started: renewal.interval_seconds must be at least 1 interval_secs=0"}},
  };
  // A due row makes a pass visible through renewed, so the empty list shows that no pass ran.
  add("a.example", -1);
  for (const auto& c : cases) {
    config_->renewal.enabled = c.enabled;
    config_->renewal.interval_seconds = c.interval;
    EXPECT_EQ(run_until_sleep(1), c.events);
    EXPECT_TRUE(fakes_->clock->sleeps.empty());
    EXPECT_TRUE(fakes_->renewed.empty());
  }
}

TEST_F(SchedulerTest, FirstPassAtOnceThenTicksThatCatchUpAfterALongPass) {
  config_->renewal.interval_seconds = 100;
  add("a.example", -1);
  fakes_->outcomes["a.example"] = RenewOutcome{"ab", {"a.example"}, {}};
  bool first = true;
  // Only the first renewal moves time, by 250 s, taking the first pass past two tick deadlines.
  fakes_->on_renew = [&](const std::string&) {
    if (std::exchange(first, false)) fakes_->clock->advance(250s);
  };
  auto events = run_until_sleep(6);
  // Ticks at 0, 100, 200, 300, 400: the first pass runs to 250, so the ticks of 100 and 200
  // fire at once, one after the other; then the schedule holds again.
  EXPECT_EQ(fakes_->renewed_at, (std::vector<int64_t>{0, 250, 250, 300, 400}));
  std::vector<int64_t> sleeps;
  for (auto t : fakes_->clock->sleeps) sleeps.push_back(fakes_->clock->since_start(t));
  // Deadlines stay at start + n × 100 rather than being measured from the end of a pass; the sixth
  // sleep, at 500, throws Stop.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{0, 100, 200, 300, 400, 500}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "INFO renewal scheduler started interval_secs=100 threshold_days=30");
  EXPECT_EQ(events[1], "INFO renewal pass: candidates count=1");
  // One started line plus one candidates line for each of the five passes.
  EXPECT_EQ(events.size(), 6u);
}

TEST_F(SchedulerTest, AThresholdBeyondFourDigitYearsAbortsEachPassAndTheTaskTicksOn) {
  config_->renewal.interval_seconds = 60;
  // A threshold far out of range, and both ends of int64, must each abort the pass with the same
  // message.
  for (int64_t threshold :
       {int64_t{3'000'000}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    config_->renewal.threshold_days = threshold;
    // The clock is not reset between thresholds, so only this run's sleeps are kept;
    // run_until_sleep resets stop_after.
    fakes_->clock->sleeps.clear();
    auto events = run_until_sleep(3);
    const std::string aborted = "ERROR renewal pass aborted error=renewal threshold of " +
                                std::to_string(threshold) +
                                " days puts the cutoff outside the years 0000 to 9999";
    // The third sleep stops the run, so two passes abort, and the task keeps ticking after each
    // abort.
    EXPECT_EQ(events,
              (std::vector<std::string>{"INFO renewal scheduler started interval_secs=60 threshold_days=" +
                                            std::to_string(threshold),
                                        aborted, aborted}));
  }
}

TEST_F(SchedulerTest, AnIntervalBeyondTheClockMeansNoSecondTick) {
  // The largest interval must push the second deadline to time_point::max rather than to an
  // earlier instant.
  config_->renewal.interval_seconds = std::numeric_limits<uint64_t>::max();
  run_until_sleep(2);
  // The first sleep is the start tick; the second, which throws, is the saturated deadline.
  ASSERT_EQ(fakes_->clock->sleeps.size(), 2u);
  EXPECT_EQ(fakes_->clock->sleeps[1], std::chrono::steady_clock::time_point::max());
}

// ---------------------------------------------------------------------------------------
// One scheduled pass of the real program: a CA (pebble), the mail server's CLI (the fake),
// a mail server (aiosmtpd), and names from a hosts file.

#ifdef __linux__
std::string toml_text(const std::string& text) { return quote(text); }

// Expiry order is b (3 days), c (4), a (5). b has four earlier failures and is outside the policy
// list, so its fifth attempt is refused and marks it failed. c failed 10 minutes ago and is
// skipped inside its one-hour back-off. a's old certificate also names gone.quillon.test, which no
// longer resolves to the local IP, so the renewal drops that name and mails the loss.
TEST(ScheduledPassOfTheProgram, RenewsMailsRecordsAndBacksOff) {
  QUILLON_WITH_HOSTS_FILE(hosts,
                          "127.0.0.1 localhost\n"
                          "127.0.0.1 a.quillon.test b.quillon.test c.quillon.test\n"
                          "192.0.2.1 gone.quillon.test\n");
  test::Pebble pebble;
  test::SmtpSink sink;
  test::FakeCgpServer fake;
  // gone.quillon.test is still an alias but no longer points here.
  fake.add_domain("a.quillon.test", {{"DomainAliases", "(gone.quillon.test)"}});
  fake.add_domain("b.quillon.test");
  fake.add_domain("c.quillon.test");
  test::TempDir dir;
  // Floored to whole seconds so that stored timestamps compare equal when read back.
  const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  {
    auto conn = open_store((dir / "q.sqlite").string());
    auto add = [&](std::string domain, int64_t expires_in_days, int64_t count, std::optional<UtcSeconds> last,
                   std::optional<std::string> cert) {
      DomainRecord r;
      r.domain = std::move(domain);
      r.status = DomainStatus::Active;
      r.cert_pem = std::move(cert);
      r.not_after = now + std::chrono::days(expires_in_days);
      r.attempt_count = count;
      r.last_attempt = last;
      // Setting an error with each past attempt lets the check on c show that the skipped row was
      // not touched.
      if (last) r.last_error = "earlier failure";
      r.created_at = now - std::chrono::days(80);
      r.updated_at = r.created_at;
      upsert_domain(conn, r);
    };
    add("a.quillon.test", 5, 0, std::nullopt, cert_for({"a.quillon.test", "gone.quillon.test"}));
    add("b.quillon.test", 3, 4, now - std::chrono::days(2), std::nullopt);
    add("c.quillon.test", 4, 1, now - std::chrono::minutes(10), std::nullopt);
  }
  const CgpConfig cgp = fake.config();
  // The level turns on debug for the renewal target so that the back-off line is written; the
  // policy list leaves b out on purpose.
  test::write_file(
      dir / "quillon.toml",
      fmt::format("[cgp]\nhost = {}\nport = {}\nadmin_user = {}\nadmin_pass = {}\n"
                  "[db]\npath = {}\n"
                  "[log]\ndir = {}\nfile = \"quillon.log\"\nlevel = \"info,quillon::renewal=debug\"\n"
                  "[policy]\nmode = \"deny_all_except\"\n"
                  "list = [\"a.quillon.test\", \"gone.quillon.test\", \"c.quillon.test\"]\n"
                  "local_ips = [\"127.0.0.1\"]\n"
                  "[acme]\ndirectory_url = {}\ncontact_email = \"admin@quillon.test\"\nhttp01_dir = {}\n"
                  "[renewal]\nenabled = true\ninterval_seconds = 3600\nthreshold_days = 30\n"
                  "[smtp]\nenabled = true\nhost = \"127.0.0.1\"\nport = {}\nhelo = \"quillon.test\"\n"
                  "from = \"quillon@quillon.test\"\nrecipients = [\"ops@quillon.test\"]\n",
                  toml_text(cgp.host), cgp.port, toml_text(cgp.admin_user), toml_text(cgp.admin_pass),
                  toml_text(path_to_utf8(dir / "q.sqlite")), toml_text(path_to_utf8(dir.path())),
                  toml_text(pebble.directory_url()), toml_text(path_to_utf8(pebble.challenge_dir())),
                  sink.port()));
  test::ChildProcess daemon({test::quillon_binary().string(), "--config", path_to_utf8(dir / "quillon.toml")},
                            dir.path());
  auto log = [&] { return test::read_file(dir / "quillon.log"); };
  // Waits for both mails or for the daemon to exit, at most 90 s, and then stops the daemon either
  // way before asserting.
  const bool done = test::wait_until([&] { return sink.mails().size() >= 2 || !daemon.running(); },
                                     std::chrono::seconds(90));
  daemon.signal(SIGTERM);
  daemon.wait(std::chrono::seconds(20));
  ASSERT_TRUE(done) << log() << pebble.logs();
  auto mails = sink.mails();
  ASSERT_EQ(mails.size(), 2u) << log() << sink.log();

  // In expiry order: b first (refused by the policy at its fifth attempt), then a.
  EXPECT_NE(mails[0].data.find("\r\nSubject: [quillon] b.quillon.test: cert issuance FAILED\r\n"),
            std::string::npos)
      << mails[0].data;
  // b's refusal text, expected in both the mail and the stored last_error.
  const std::string refused = "ineligible \xE2\x80\x94 no SANs survived (dropped: b.quillon.test:policy)";
  EXPECT_NE(mails[0].data.find("\r\nError:  " + refused + "\r\n"), std::string::npos) << mails[0].data;
  EXPECT_NE(mails[1].data.find("\r\nSubject: [quillon] a.quillon.test: new cert covers FEWER SANs\r\n"),
            std::string::npos)
      << mails[1].data;
  EXPECT_NE(mails[1].data.find("\r\nLost SANs: gone.quillon.test\r\nKept SANs: a.quillon.test\r\n"),
            std::string::npos)
      << mails[1].data;
  EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"ops@quillon.test"});

  auto conn = test::or_fail([&] { return open_store((dir / "q.sqlite").string()); });
  auto a = test::or_fail([&] { return get_domain(conn, "a.quillon.test"); }).value();
  ASSERT_TRUE(a.cert_pem.has_value());
  EXPECT_EQ(parse_cert_pem(*a.cert_pem).sans, std::vector<std::string>{"a.quillon.test"});
  EXPECT_EQ(a.status, DomainStatus::Active);
  // The renewed certificate was also installed on the fake server.
  EXPECT_TRUE(fake.domain_setting("a.quillon.test", "SecureCertificate").has_value());
  auto b = get_domain(conn, "b.quillon.test").value();
  EXPECT_EQ(b.status, DomainStatus::Failed);
  EXPECT_EQ(b.attempt_count, 5);
  EXPECT_EQ(b.last_error, refused);
  auto c = get_domain(conn, "c.quillon.test").value();
  EXPECT_EQ(c.attempt_count, 1);
  // c keeps its earlier attempt time and error, because it was skipped.
  EXPECT_EQ(c.last_attempt, now - std::chrono::minutes(10));
  EXPECT_EQ(c.last_error, "earlier failure");
  bool exhausted = false;
  // Looks through up to 100 recent entries for b's exhaustion record.
  for (const auto& e : query_recent_log(conn, 100))
    exhausted = exhausted || (e.domain == "b.quillon.test" && e.action == "renew-exhausted" &&
                              e.detail == "status=failed after 5 attempts");
  EXPECT_TRUE(exhausted);

  const std::string text = log();
  // The file log prefixes each line with its level and target.
  for (const char* line :
       {"INFO quillon::renewal: renewal scheduler started interval_secs=3600 threshold_days=30",
        "INFO quillon::renewal: renewal pass: candidates count=3",
        "DEBUG quillon::renewal: in backoff window \xE2\x80\x94 skipping domain=c.quillon.test"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}
#endif

}  // namespace
}  // namespace quillon
