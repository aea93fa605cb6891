/*
 * Tests the SQLite-backed store: timestamp and status text conversion, opening a store file and
 * the modes it gets, mapping of domain rows, writes, listings, the event log and config values,
 * and finally the database the real program creates. Most tests use StoreTest, which gives each
 * test a fresh temporary directory and opens the store lazily through conn(). A test can therefore
 * prepare or damage the file before the first open. insert_raw and raw execute_batch calls put
 * rows into states the typed API cannot produce, so the tests can check how reads fail on them.
 * Process helpers fork the program binary and reap it, and LockWaitGate swaps SQLite's default VFS
 * so a lock-waiting test can order its threads.
 */
#include "db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "http_client.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// Parses the store's timestamp text; it throws on malformed input, so a typo in a test literal
// fails that test instead of passing silently.
UtcSeconds at(std::string_view text) { return parse_timestamp(text); }
// The current time cut to whole seconds, the precision timestamps are stored in, so bounds such as
// before <= updated_at compare like with like.
UtcSeconds now_s() { return std::chrono::floor<seconds>(std::chrono::system_clock::now()); }

// Keeps only the permission bits and masks off the file type; returns 0 when stat fails, so a
// missing file never matches an expected mode such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs f and returns the rendered error it throws ("" when it does not throw).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    // Only quillon::Error is caught; any other exception escapes and fails the test.
    return e.render();
  }
  return "";
}

// A minimal record with both required timestamps set to one fixed instant and every optional field
// empty, which is enough for upsert_domain to accept it.
DomainRecord record(std::string domain, DomainStatus status = DomainStatus::Pending) {
  DomainRecord r;
  r.domain = std::move(domain);
  r.status = status;
  r.created_at = at("2024-01-01 00:00:00");
  r.updated_at = r.created_at;
  return r;
}

// Keeps the order of the rows, so comparing the result also checks the order a listing returns.
std::vector<std::string> names(const std::vector<DomainRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.domain);
  return out;
}

// Each test gets its own TempDir, and the store file inside it is opened only on the first conn()
// call.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "store.sqlite"; }
  // Opens on first use and caches the connection; because a default Connection counts as not open,
  // assigning one to conn_ makes the next call reopen the same file.
  db::Connection& conn() {
    if (!conn_) conn_ = open_store(path().string());
    return conn_;
  }
  // Inserts a row with every required column valid, then overrides columns with raw SQL.
  void insert_raw(const std::string& domain, const std::string& assignments) {
    // The upsert fills every required column; the assignments are then spliced in as SQL text, so
    // they can store NULL, REAL, BLOB or malformed TEXT that a DomainRecord cannot hold.
    upsert_domain(conn(), record(domain));
    if (!assignments.empty())
      conn().execute_batch("UPDATE domains SET " + assignments + " WHERE domain = '" + domain + "'");
  }

  // Declared before conn_, so conn_ is destroyed first and the connection closes before the
  // directory is removed.
  test::TempDir dir_;
  db::Connection conn_;
};

// ---- Timestamps ----

TEST(Timestamp, FormatsWholeSecondsBelowTheInstant) {
  using std::chrono::microseconds;
  struct Case {
    std::chrono::system_clock::time_point t;
    std::string text;
  };
  // Each case must format to its text and parse back to the floor of its instant: the second case
  // drops 999999 microseconds, the third lies half a second before the epoch and floors to the
  // previous second, the fourth is a leap day.
  const Case cases[] = {
      {std::chrono::system_clock::time_point{}, "1970-01-01 00:00:00"},
      {std::chrono::system_clock::time_point{seconds(1718451045) + microseconds(999999)}, "2024-06-15 11:30:45"},
      // Before the epoch "below" still means earlier, not towards zero.
      {std::chrono::system_clock::time_point{microseconds(-500000)}, "1969-12-31 23:59:59"},
      {std::chrono::system_clock::time_point{seconds(951782400)}, "2000-02-29 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.t), c.text);
    // Parsing yields whole seconds, so the round trip is compared with the floored time point
    // rather than the original.
    EXPECT_EQ(parse_timestamp(c.text), std::chrono::floor<seconds>(c.t)) << c.text;
  }
}

// The accepted range is exactly the years 0000 to 9999: both ends format, and one second past
// either end throws instead of giving a five-digit or negative year.
TEST(Timestamp, FourDigitYearsOnly) {
  EXPECT_EQ(format_timestamp(at("9999-12-31 23:59:59")), "9999-12-31 23:59:59");
  EXPECT_EQ(format_timestamp(at("0000-01-01 00:00:00")), "0000-01-01 00:00:00");
  EXPECT_NE(error_of([] { format_timestamp(at("9999-12-31 23:59:59") + seconds(1)); }), "");
  EXPECT_NE(error_of([] { format_timestamp(at("0000-01-01 00:00:00") - seconds(1)); }), "");
}

TEST(Timestamp, RejectsOtherForms) {
  // Rejected in turn: the T separator with a zone, a trailing zone, missing seconds, empty text,
  // month 13, 29 February of a non-leap year, 31 April, hour 24, minute 60, and a signed year.
  const char* bad[] = {
      "2024-01-02T03:04:05Z", "2024-01-02 03:04:05Z", "2024-01-02 03:04", "", "2024-13-01 00:00:00",
      "2023-02-29 00:00:00",  "2024-04-31 00:00:00",  "2024-01-01 24:00:00", "2024-01-01 00:60:00",
      "+024-01-01 00:00:00",
  };
  for (const char* text : bad) {
    try {
      parse_timestamp(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      // The outer message quotes the input, and the chain holds exactly one entry beyond it, the
      // parser's own reason.
      EXPECT_EQ(e.message(), "parse timestamp " + quote(text));
      EXPECT_EQ(e.chain().size(), 2u) << "the parser's reason is the cause";
    }
  }
  // 2024 is a leap year, so its 29 February parses, and its last second lies one second before 1
  // March.
  EXPECT_EQ(parse_timestamp("2024-02-29 23:59:59"), at("2024-03-01 00:00:00") - seconds(1));
}

// Status text is exact and lower case: parse_domain_status inverts to_text for each status listed,
// while a differently cased spelling is an error that quotes the input.
TEST(DomainStatusText, RoundTripsExactly) {
  for (auto s : {DomainStatus::Pending, DomainStatus::Active, DomainStatus::Failed, DomainStatus::Disabled,
                 DomainStatus::NoDns, DomainStatus::Ineligible})
    EXPECT_EQ(parse_domain_status(to_text(s)), s);
  EXPECT_EQ(to_text(DomainStatus::NoDns), "no_dns");
  EXPECT_EQ(parse_challenge_type("dns-01"), ChallengeType::Dns01);
  EXPECT_EQ(error_of([] { parse_domain_status("Active"); }), "unknown domain status: \"Active\"");
  EXPECT_EQ(error_of([] { parse_challenge_type("HTTP-01"); }), "unknown challenge type: \"HTTP-01\"");
}

// ---- open_store ----

TEST_F(StoreTest, ReopeningKeepsEveryRow) {
  // One row goes into each of the three tables, so the reopen is checked against all of them.
  upsert_domain(conn(), record("a.example"));
  log_event(conn(), std::string("a.example"), "discover", std::nullopt);
  set_config_value(conn(), "acme_account_credentials", "{}");
  // Assigning a default Connection closes the open one before the same path is reopened.
  conn_ = db::Connection();
  conn_ = open_store(path().string());
  EXPECT_EQ(names(list_domains(conn())), std::vector<std::string>{"a.example"});
  EXPECT_EQ(query_recent_log(conn(), 10).size(), 1u);
  EXPECT_EQ(get_config_value(conn(), "acme_account_credentials"), "{}");
}

TEST_F(StoreTest, NewFileIsOwnerOnlyWhateverTheUmask) {
  // With umask 0 nothing is removed from the mode that creation asks for, so the 0600 seen
  // afterwards is what open_store itself requested.
  mode_t old = ::umask(0);
  conn();
  // A write makes SQLite create the -wal and -shm files whose modes are checked below.
  log_event(conn(), std::nullopt, "discover", std::nullopt);
  ::umask(old);
  EXPECT_EQ(mode_of(path()), 0600u);
  // SQLite gives its companion files the database file's mode.
  EXPECT_EQ(mode_of(path().string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path().string() + "-shm"), 0600u);
}

TEST_F(StoreTest, ExistingFileKeepsItsMode) {
  // An existing file, even an empty one, is opened with its mode untouched, and the empty file
  // still receives the schema, as the empty listing shows.
  test::write_file(path(), "");
  ::chmod(path().c_str(), 0640);
  conn();
  EXPECT_EQ(mode_of(path()), 0640u);
  EXPECT_TRUE(list_domains(conn()).empty());
}

TEST_F(StoreTest, UriNamesAreLeftToSqlite) {
  // A URI with options: creating the plain file "file:..." ourselves would be wrong.
  auto uri = "file:" + path().string() + "?mode=rwc";
  // open_store hands the URI to SQLite, which creates the file named inside it.
  auto c = open_store(uri);
  upsert_domain(c, record("u.example"));
  EXPECT_TRUE(std::filesystem::exists(path()));
  // Nothing named after the URI scheme prefix appears in the test directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file:"));
}

// Each failure wraps its causes outermost first: open_store's context naming the path, then the
// SQLite open step or the schema step, then SQLite's own message where one is listed; only this
// prefix of the chain is compared.
TEST_F(StoreTest, OpenFailuresCarryTheirContexts) {
  const std::string missing_dir = (dir_ / "nope" / "db.sqlite").string();
  const std::string not_a_db = (dir_ / "garbage.sqlite").string();
  // A file of 4096 'x' bytes, which SQLite refuses as not a database.
  test::write_file(not_a_db, std::string(4096, 'x'));
  const std::string view_db = (dir_ / "view.sqlite").string();
  {
    // A view where the domains table belongs cannot carry the schema's index.
    auto c = open_store("file:" + view_db + "?mode=rwc");
    c.execute_batch("DROP INDEX idx_domains_status_not_after; DROP TABLE domains;"
                    "CREATE VIEW domains AS SELECT 1 AS status, 2 AS not_after;");
  }
  struct Case {
    std::string path;
    std::vector<std::string> chain_prefix;
  };
  const Case cases[] = {
      {missing_dir, {"open db " + missing_dir, "open sqlite at " + missing_dir}},
      {not_a_db, {"open db " + not_a_db, "open sqlite at " + not_a_db, "file is not a database"}},
      {view_db, {"open db " + view_db, "apply schema"}},
  };
  for (const auto& c : cases) {
    try {
      open_store(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const Error& e) {
      ASSERT_GE(e.chain().size(), c.chain_prefix.size()) << e.render();
      for (size_t i = 0; i < c.chain_prefix.size(); ++i) EXPECT_EQ(e.chain()[i], c.chain_prefix[i]) << e.render();
    }
  }
  // Failing to open inside a missing directory does not create that directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nope"));
}

TEST_F(StoreTest, ExistingTableMissingAColumnIsNotAltered) {
  {
    auto c = open_store("file:" + path().string() + "?mode=rwc");
    c.execute_batch("DROP INDEX idx_domains_status_not_after; DROP TABLE domains;"
                    "CREATE TABLE domains (domain TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'pending', "
                    "not_after TEXT);");
  }
  EXPECT_NE(error_of([&] { list_domains(conn()); }).find("no such column"), std::string::npos);
  EXPECT_NE(error_of([&] { upsert_domain(conn(), record("x")); }).find("has no column named"), std::string::npos);
  db::Statement cols(conn(), "SELECT count(*) FROM pragma_table_info('domains')");
  ASSERT_TRUE(cols.step());
  EXPECT_EQ(cols.row().integer(0), 3);
}

// ---- Row mapping ----

TEST_F(StoreTest, RowsThatDoNotMapFailTheRead) {
  // Each case corrupts one row and gives the zero-based column index the mapper must report and
  // the rendered error, which includes the SQLite storage class of the stored value; indices
  // follow the table's column order, for example 1 for status, 11 for challenge_type and 14 for
  // attempt_count.
  struct Case {
    std::string assignments;
    int column;
    std::string error;
  };
  const Case cases[] = {
      {"status = 'Active'", 1, "column 1 (TEXT): unknown domain status: \"Active\""},
      {"status = 'pending '", 1, "column 1 (TEXT): unknown domain status: \"pending \""},
      {"challenge_type = 'HTTP-01'", 11, "column 11 (TEXT): unknown challenge type: \"HTTP-01\""},
      {"challenge_type = NULL", 11, "column 11 (NULL): expected TEXT"},
      {"attempt_count = NULL", 14, "column 14 (NULL): expected INTEGER"},
      {"attempt_count = 'three'", 14, "column 14 (TEXT): expected INTEGER"},
      {"not_after = '2024-01-02T03:04:05Z'", 8, "column 8 (TEXT): parse timestamp \"2024-01-02T03:04:05Z\""},
      {"created_at = '2024-01-02'", 15, "column 15 (TEXT): parse timestamp \"2024-01-02\""},
      {"attempt_count = 1.5", 14, "column 14 (REAL): expected INTEGER"},
      {"updated_at = x'41'", 16, "column 16 (BLOB): expected TEXT"},
      {"installed_at = x'00'", 17, "column 17 (BLOB): expected TEXT"},
      {"cert_pem = CAST(x'c0af' AS TEXT)", 2, "column 2 (TEXT): invalid UTF-8"},
      {"key_pem = CAST(x'414141414141414141eda080' AS TEXT)", 3, "column 3 (TEXT): invalid UTF-8"},
      // Status is read before the columns after it, so its error wins.
      {"status = 'x', created_at = 'y'", 1, "column 1 (TEXT): unknown domain status: \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignments);
    // Each case starts from an empty table holding one good row, a.example, beside the corrupted
    // b.example.
    conn().execute_batch("DELETE FROM domains");
    insert_raw("a.example", "");
    insert_raw("b.example", c.assignments);
    try {
      get_domain(conn(), "b.example");
      ADD_FAILURE() << "mapped";
    } catch (const db::ColumnError& e) {
      // ColumnError exposes the index apart from its rendered text.
      EXPECT_EQ(e.index(), c.column);
      EXPECT_EQ(e.render(), c.error);
    }
    // A list with one bad row fails whole, with the same error.
    EXPECT_EQ(error_of([&] { list_domains(conn()); }), c.error);
    // The good row still reads on its own, so the failure belongs to the bad row alone and leaves
    // the table usable.
    EXPECT_TRUE(get_domain(conn(), "a.example").has_value());
  }
}

TEST_F(StoreTest, RecordsRoundTrip) {
  // One record with every optional field filled, including non-ASCII text and the largest
  // formattable not_after, and one with none filled; both must read back equal apart from
  // updated_at.
  DomainRecord full = record("full.example", DomainStatus::NoDns);
  full.cert_pem = "-----BEGIN CERTIFICATE-----\nü\n";
  full.key_pem = "key";
  full.chain_pem = "chain";
  full.serial = "01:ab";
  full.issuer = "CN=Test CA";
  full.not_before = at("2024-01-01 00:00:00");
  full.not_after = at("9999-12-31 23:59:59");
  full.fingerprint = std::string(64, 'a');
  full.acme_order_url = "https://ca.invalid/order/1";
  full.challenge_type = ChallengeType::Dns01;
  full.last_attempt = at("2024-02-01 10:00:00");
  full.last_error = "boom";
  full.attempt_count = 4;
  full.installed_at = at("2024-01-02 00:00:00");
  full.cgp_cert_type = "Enabled";
  const DomainRecord bare = record("bare.example");

  for (const DomainRecord& r : {full, bare}) {
    upsert_domain(conn(), r);
    auto got = get_domain(conn(), r.domain);
    ASSERT_TRUE(got.has_value());
    DomainRecord expected = r;
    expected.updated_at = got->updated_at;  // always the time of the write
    EXPECT_EQ(*got, expected) << r.domain;
  }
  EXPECT_FALSE(get_domain(conn(), "missing.example").has_value());
  // Lookup matches the exact text: another letter case of a stored name finds nothing.
  EXPECT_FALSE(get_domain(conn(), "FULL.example").has_value());
}

// ---- Writes ----

TEST_F(StoreTest, UpsertKeepsCreatedAtAndStampsUpdatedAt) {
  // Both timestamps in the records are decoys: the first write's created_at survives the second
  // upsert, and updated_at is replaced by the time of the write, which must lie between before and
  // after.
  DomainRecord first = record("a.example");
  first.created_at = at("2020-05-05 05:05:05");
  first.updated_at = at("2001-01-01 00:00:00");
  const auto before = now_s();
  upsert_domain(conn(), first);

  DomainRecord second = first;
  second.created_at = at("2023-03-03 03:03:03");
  second.updated_at = at("2030-01-01 00:00:00");
  second.status = DomainStatus::Active;
  second.serial = "02";
  upsert_domain(conn(), second);
  const auto after = now_s();

  auto got = get_domain(conn(), "a.example").value();
  EXPECT_EQ(got.created_at, first.created_at);
  EXPECT_GE(got.updated_at, before);
  EXPECT_LE(got.updated_at, after);
  EXPECT_EQ(got.status, DomainStatus::Active);
  EXPECT_EQ(got.serial, "02");
}

// Updates of a missing row throw "no such domain", while delete_domain reports it by returning
// false; none of them touches the existing row.
TEST_F(StoreTest, StatusDeleteAndFailureOnMissingRows) {
  upsert_domain(conn(), record("a.example"));
  EXPECT_EQ(error_of([&] { set_status(conn(), "b.example", DomainStatus::Disabled); }), "no such domain: b.example");
  EXPECT_EQ(error_of([&] { record_attempt_failure(conn(), "b.example", "x"); }), "no such domain: b.example");
  EXPECT_FALSE(delete_domain(conn(), "b.example"));
  EXPECT_EQ(names(list_domains(conn())), std::vector<std::string>{"a.example"});

  set_status(conn(), "a.example", DomainStatus::Disabled);
  EXPECT_EQ(get_domain(conn(), "a.example")->status, DomainStatus::Disabled);
  EXPECT_TRUE(delete_domain(conn(), "a.example"));
  EXPECT_FALSE(get_domain(conn(), "a.example").has_value());
}

TEST_F(StoreTest, SetStatusStampsUpdatedAt) {
  DomainRecord r = record("a.example");
  upsert_domain(conn(), r);
  // updated_at is backdated by raw SQL so that the stamp set_status writes can be told apart from
  // the upsert's.
  conn().execute_batch("UPDATE domains SET updated_at = '2001-01-01 00:00:00'");
  const auto before = now_s();
  set_status(conn(), "a.example", DomainStatus::Failed);
  auto got = get_domain(conn(), "a.example").value();
  EXPECT_GE(got.updated_at, before);
  EXPECT_EQ(got.created_at, r.created_at);
}

TEST_F(StoreTest, AttemptFailuresCount) {
  upsert_domain(conn(), record("a.example"));
  const auto before = now_s();
  // Each failure adds one to attempt_count and overwrites last_error, and last_attempt gets the
  // same stamp as updated_at.
  for (const char* err : {"one", "two", "three: cause"}) record_attempt_failure(conn(), "a.example", err);
  auto got = get_domain(conn(), "a.example").value();
  EXPECT_EQ(got.attempt_count, 3);
  EXPECT_EQ(got.last_error, "three: cause");
  ASSERT_TRUE(got.last_attempt.has_value());
  EXPECT_EQ(*got.last_attempt, got.updated_at);
  EXPECT_GE(got.updated_at, before);
}

// A peer's bytes that are not UTF-8 would make every later read of the row fail, and with
// it the listings: what reaches last_error or detail is stored as readable text, whether
// it entered through the HTTP client's text accessor or came as raw bytes.
TEST_F(StoreTest, StoredErrorsAndDetailsAreAlwaysReadable) {
  http::Response answer;
  answer.status = 502;
  // The 0xFF byte is not valid UTF-8; every case expects it stored as the replacement character
  // U+FFFD.
  answer.body = "upstream \xFF down";
  struct Case {
    std::string name;
    std::string text;
  };
  // The first case passes through the response's text accessor, the second hands the raw bytes
  // straight to Error, so both ways into the store are covered.
  const Case cases[] = {
      {"through the body accessor", Error("HTTP 502", answer.body_text()).render()},
      {"raw body bytes", Error("HTTP 502", answer.body).render()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A separate store per case keeps one case's rows out of the other's.
    db::Connection db = open_store((dir / "s.sqlite").string());
    upsert_domain(db, record("a.example"));
    DomainRecord failed = record("b.example");
    failed.last_error = c.text;
    // The text reaches three columns: upsert sets b's last_error, record_attempt_failure sets a's,
    // and log_event sets the log detail.
    upsert_domain(db, failed);
    record_attempt_failure(db, "a.example", c.text);
    log_event(db, std::string("a.example"), "renew-error", c.text);
    const std::string shown = "HTTP 502: upstream \uFFFD down";
    std::vector<DomainRecord> rows;
    // An empty result from error_of means the listing read every row without throwing.
    ASSERT_EQ(error_of([&] { rows = list_domains(db); }), "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].last_error, shown);
    EXPECT_EQ(rows[1].last_error, shown);
    std::vector<LogEntry> log;
    ASSERT_EQ(error_of([&] { log = query_recent_log(db, 10); }), "");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].detail, shown);
  }
}

// ---- Listings ----

TEST_F(StoreTest, ManagedDomainsLeaveOutOnlyDisabled) {
  // Inserted out of name order, so the expected result also shows that the cursor returns rows
  // sorted by domain.
  const std::pair<const char*, DomainStatus> rows[] = {
      {"f.example", DomainStatus::Ineligible}, {"a.example", DomainStatus::Pending},
      {"e.example", DomainStatus::NoDns},      {"b.example", DomainStatus::Active},
      {"d.example", DomainStatus::Disabled},   {"c.example", DomainStatus::Failed},
  };
  for (auto [name, status] : rows) upsert_domain(conn(), record(name, status));
  std::vector<std::string> managed;
  auto cursor = DomainCursor::managed(conn());
  while (const DomainRecord* r = cursor.next()) managed.push_back(r->domain);
  EXPECT_EQ(managed,
            (std::vector<std::string>{"a.example", "b.example", "c.example", "e.example", "f.example"}));
  // Unlike the cursor, list_domains includes the disabled row.
  EXPECT_EQ(list_domains(conn()).size(), 6u);
}

TEST_F(StoreTest, RenewalCandidatesSelection) {
  // Only active rows with a not_after within threshold days of now are chosen, ordered by
  // not_after: with 30, in31 is left out and failed.example is left out despite its past date;
  // with -500 the cutoff lies 100 days before expired.example's date, so nothing qualifies.
  const auto now = now_s();
  const auto day = seconds(86400);
  struct Row {
    const char* name;
    DomainStatus status;
    std::optional<UtcSeconds> not_after;
  };
  const Row rows[] = {
      {"in29.example", DomainStatus::Active, now + 29 * day},
      {"in31.example", DomainStatus::Active, now + 31 * day},
      {"failed.example", DomainStatus::Failed, now - day},
      {"disabled.example", DomainStatus::Disabled, now + day},
      {"nodate.example", DomainStatus::Active, std::nullopt},
      {"expired.example", DomainStatus::Active, now - 400 * day},
      {"in3.example", DomainStatus::Active, now + 3 * day},
  };
  for (const auto& r : rows) {
    DomainRecord rec = record(r.name, r.status);
    rec.not_after = r.not_after;
    upsert_domain(conn(), rec);
  }
  struct Case {
    int64_t threshold;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {30, {"expired.example", "in3.example", "in29.example"}},
      {0, {"expired.example"}},
      {-500, {}},
      {365, {"expired.example", "in3.example", "in29.example", "in31.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(renewal_candidates(conn(), c.threshold)), c.expected) << c.threshold;
}

// Cutoffs outside the years 0000 to 9999 must raise an error naming the threshold in days:
// 3,000,000 days is about 8,200 years ahead, -1,000,000 about 2,700 years back, and the int64
// extremes cannot even be multiplied into seconds.
TEST_F(StoreTest, RenewalThresholdBeyondFourDigitYearsIsAnError) {
  upsert_domain(conn(), record("a.example", DomainStatus::Active));
  for (int64_t threshold : {int64_t{3'000'000}, int64_t{-1'000'000}, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()}) {
    std::string err = error_of([&] { renewal_candidates(conn(), threshold); });
    EXPECT_NE(err.find(std::to_string(threshold) + " days"), std::string::npos) << err;
  }
}

// The caller's SQL must select all nineteen columns in table order, because rows are mapped by
// position; ?1 and ?2 take the values in list order.
TEST_F(StoreTest, QueryDomainsBindsParametersInOrder) {
  upsert_domain(conn(), record("a.example", DomainStatus::Failed));
  upsert_domain(conn(), record("b.example", DomainStatus::Failed));
  upsert_domain(conn(), record("c.example", DomainStatus::Active));
  const std::string sql =
      "SELECT domain, status, cert_pem, key_pem, chain_pem, serial, issuer, not_before, not_after, "
      "fingerprint, "
      "acme_order_url, challenge_type, last_attempt, last_error, attempt_count, created_at, updated_at, "
      "installed_at, cgp_cert_type FROM domains WHERE status = ?1 AND domain != ?2 ORDER BY domain DESC";
  // The caller's ORDER BY is kept, so b.example comes before a.example.
  EXPECT_EQ(names(query_domains(conn(), sql, {std::string("failed"), std::string("x")})),
            (std::vector<std::string>{"b.example", "a.example"}));
  // SQL that fails to prepare surfaces SQLite's own message.
  EXPECT_NE(error_of([&] { query_domains(conn(), "SELECT x FROM nowhere", {}); }).find("no such table"),
            std::string::npos);
}

// ---- Log and config ----

TEST_F(StoreTest, RecentLogNewestFirstUpToTheLimit) {
  // Sixty entries, so ids run from 1 to 60 and each domain d<id> ties an entry to its id.
  for (int i = 1; i <= 60; ++i) log_event(conn(), "d" + std::to_string(i), "discover", "n=" + std::to_string(i));
  struct Case {
    int64_t limit;
    size_t count;
  };
  // Limit 100 is capped by the 60 rows present and limit 0 gives an empty list; every result
  // starts at id 60 and counts down.
  for (const Case c : {Case{50, 50}, Case{100, 60}, Case{0, 0}, Case{1, 1}}) {
    auto rows = query_recent_log(conn(), c.limit);
    ASSERT_EQ(rows.size(), c.count) << c.limit;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, 60 - static_cast<int64_t>(i));
      EXPECT_EQ(rows[i].domain, "d" + std::to_string(rows[i].id));
    }
  }
}

TEST_F(StoreTest, LogEventStoresAbsentValuesAsNull) {
  const auto before = now_s();
  log_event(conn(), std::nullopt, "discover", std::nullopt);
  // The raw query shows real NULLs in the columns, not empty strings.
  db::Statement raw(conn(), "SELECT domain IS NULL, detail IS NULL, action FROM log");
  ASSERT_TRUE(raw.step());
  EXPECT_EQ(raw.row().integer(0), 1);
  EXPECT_EQ(raw.row().integer(1), 1);
  auto rows = query_recent_log(conn(), 50);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "discover");
  EXPECT_FALSE(rows[0].domain.has_value());
  EXPECT_GE(rows[0].timestamp, before);
  EXPECT_LE(rows[0].timestamp, now_s());
}

TEST_F(StoreTest, ConfigValues) {
  const std::string key = "acme_account_credentials";
  EXPECT_FALSE(get_config_value(conn(), key).has_value());
  // Setting the key twice leaves the latest value, and a NULL stored by raw SQL reads back as
  // absent.
  set_config_value(conn(), key, "first");
  set_config_value(conn(), key, "second");
  EXPECT_EQ(get_config_value(conn(), key), "second");
  conn().execute_batch("UPDATE config SET value = NULL");
  EXPECT_FALSE(get_config_value(conn(), key).has_value());
  // An empty text is a value, not NULL, also when the view has no storage behind it.
  set_config_value(conn(), key, std::string_view{});
  EXPECT_EQ(get_config_value(conn(), key), "");
}

// ---- The database the program itself creates ----

// Starts the real binary in `dir` with standard input closed and a permissive umask, so
// the database's mode shows what the program asked for rather than what it inherited.
pid_t start_quillon(const std::filesystem::path& dir) {
  // The strings are built before fork, so between fork and exec the child only makes system calls.
  const std::string binary = test::quillon_binary().string();
  const std::string config = (dir / "quillon.toml").string();
  pid_t pid = ::fork();
  // In the child, a failed chdir or exec leaves through _exit with status 127, running no
  // destructors or exit handlers inherited from the test process.
  if (pid == 0) {
    ::umask(0);
    // Standard input at end of file (not a closed descriptor, which the next open would reuse).
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // Changing into dir makes any relative path the program opens land inside the test directory.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent gets the child's pid, or -1 when fork failed, which the caller checks.
  return pid;
}

// Waits up to `limit` for the child to end; kills it when it does not.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 20 ms with WNOHANG; on timeout the child is killed and reaped with a blocking
  // wait, so no zombie remains either way, and false tells the caller it did not end by itself.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  // Runs the system sqlite3 tool read-only from db's directory; success returns its standard
  // output, failure the prefixed standard error, so a failing query never equals an expected
  // result.
  auto r = test::run_process({"/usr/bin/sqlite3", "-readonly", db.string(), sql}, db.parent_path());
  return r.exit_code == 0 ? r.out : "error: " + r.err;
}

// SQLite's pause between two tries of a locked file, caught: while this lives the default
// file system layer is a copy of the real one whose sleep reports that a connection waits
// for a lock and then keeps that connection waiting until `release`. A test can so hold a
// lock until the waiting has begun, whatever the scheduler does with its threads.
class LockWaitGate {
 public:
  // The copy of the default VFS differs only in xSleep and becomes the new default; pNext is
  // cleared because SQLite links registered VFSes through it, and active_ is a single static, so
  // only one gate may exist at a time.
  LockWaitGate() : real_(sqlite3_vfs_find(nullptr)) {
    gate_ = *real_;
    gate_.pNext = nullptr;
    gate_.zName = "quillon-lock-wait-gate";
    gate_.xSleep = &LockWaitGate::sleep;
    active_ = this;
    sqlite3_vfs_register(&gate_, 1);
  }
  ~LockWaitGate() {
    // Releasing first lets a thread blocked in sleep return before the VFS it runs through is
    // unregistered; the real VFS is then made the default again.
    release();
    sqlite3_vfs_unregister(&gate_);
    sqlite3_vfs_register(real_, 1);
    active_ = nullptr;
  }
  LockWaitGate(const LockWaitGate&) = delete;
  LockWaitGate& operator=(const LockWaitGate&) = delete;

  // The waiting connection's thread, once its work has returned.
  void finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Which came first: "waiting" (a connection waits for a lock) or "finished" (the work
  // ended); "neither" after `limit`, which only guards a hang.
  std::string first_of_waiting_or_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a notification that arrived before this wait
    // began.
    changed_.wait_for(lock, limit, [&] { return waiting_ || finished_; });
    // When both flags are set, waiting is reported.
    return waiting_ ? "waiting" : finished_ ? "finished" : "neither";
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Blocks the calling SQLite thread until release, then sleeps the requested time through the
  // original VFS; once released, later sleeps pass straight through.
  static int sleep(sqlite3_vfs*, int microseconds) {
    LockWaitGate& self = *active_;
    {
      std::unique_lock lock(self.mutex_);
      self.waiting_ = true;
      self.changed_.notify_all();
      self.changed_.wait(lock, [&] { return self.released_; });
    }
    return self.real_->xSleep(self.real_, microseconds);
  }

  static inline LockWaitGate* active_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs gate_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, finished_ = false, released_ = false;
};

// The daemon may hold the file's write lock while another process (a test, the helper)
// opens the store: the opening waits for it rather than failing at its first statement.
TEST_F(StoreTest, OpeningWaitsForAnotherConnectionsWriteLock) {
  // A file still in rollback-journal mode: the switch to WAL needs the lock the holder has.
  sqlite3* raw = nullptr;
  // A plain sqlite3 connection rather than open_store, so the file stays in rollback-journal mode.
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  db::Connection holder(raw);
  // The exclusive transaction with a pending write holds the lock until COMMIT, so the opener
  // cannot switch the file to WAL meanwhile.
  holder.execute_batch("CREATE TABLE other (x INTEGER); BEGIN EXCLUSIVE; INSERT INTO other VALUES (1);");
  // The gate must exist before the opener thread starts, so that the opener's first sleep is
  // caught.
  LockWaitGate gate;
  std::string failure;
  // Errors are kept as text, since an exception must not leave the thread; finished() is signalled
  // on either path.
  std::thread opener([&] {
    try {
      auto conn = open_store(path().string());
      upsert_domain(conn, record("a.example"));
    } catch (const Error& e) {
      failure = e.render();
    }
    gate.finished();
  });
  // The lock goes only once the opening has been seen waiting for it.
  const auto seen = gate.first_of_waiting_or_finished(60s);
  // Committing before release lets the opener's retry after its sleep find the lock free.
  holder.execute_batch("COMMIT");
  gate.release();
  opener.join();
  EXPECT_EQ(seen, "waiting") << failure;
  EXPECT_EQ(failure, "");
  // The journal mode shows the opener switched the file to WAL once it got the lock.
  EXPECT_EQ(sqlite3_cli(path(), "PRAGMA journal_mode"), "wal\n");
}

TEST(ProgramDatabase, HasTheSchemaAndIsOwnerOnly) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/sqlite3")) << "scripts/install-deps.sh installs sqlite3";
  test::TempDir dir;
  const auto db = dir / "quillon.sqlite";
  // Waits for the program's database, checks the modes of the file and its companions while it
  // runs and again after SIGINT stops it, then compares the schema with the sqlite3 tool's view.
  pid_t pid = start_quillon(dir.path());
  ASSERT_GT(pid, 0);

  // The schema is in place once its last index exists.
  bool ready = false;
  // Up to 1000 polls 20 ms apart, about 20 seconds in all.
  for (int i = 0; i < 1000 && !ready; ++i) {
    if (std::filesystem::exists(db) &&
        sqlite3_cli(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_log_timestamp'") == "1\n")
      ready = true;
    else
      std::this_thread::sleep_for(20ms);
  }
  // On timeout the child is killed and reaped, and the program's log is attached to the failure.
  if (!ready) {
    ::kill(pid, SIGKILL);
    reap(pid, 5s);
    FAIL() << "the program did not create its database; log: " << test::read_file(dir / "quillon.log");
  }
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(db.string() + "-shm"), 0600u);
  ::kill(pid, SIGINT);
  EXPECT_TRUE(reap(pid, 10s)) << "the program did not stop on SIGINT";

  // The database file's mode is checked again after the program has stopped.
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(sqlite3_cli(db, "PRAGMA journal_mode"), "wal\n");
  // Ordering by rowid shows creation order; sqlite_sequence is listed because the log table uses
  // AUTOINCREMENT.
  EXPECT_EQ(sqlite3_cli(db, "SELECT type, name, tbl_name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
            "table|domains|domains\n"
            "index|idx_domains_status_not_after|domains\n"
            "table|config|config\n"
            "table|log|log\n"
            "table|sqlite_sequence|sqlite_sequence\n"
            "index|idx_log_timestamp|log\n");
  // cid|name|type|notnull|default|pk for every column of the three tables.
  EXPECT_EQ(sqlite3_cli(db, "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk "
                            "FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                            "WHERE m.type = 'table' AND m.name != 'sqlite_sequence' ORDER BY m.rowid, p.cid"),
            "domains|0|domain|TEXT|0||1\n"
            "domains|1|status|TEXT|1|'pending'|0\n"
            "domains|2|cert_pem|TEXT|0||0\n"
            "domains|3|key_pem|TEXT|0||0\n"
            "domains|4|chain_pem|TEXT|0||0\n"
            "domains|5|serial|TEXT|0||0\n"
            "domains|6|issuer|TEXT|0||0\n"
            "domains|7|not_before|TEXT|0||0\n"
            "domains|8|not_after|TEXT|0||0\n"
            "domains|9|fingerprint|TEXT|0||0\n"
            "domains|10|acme_order_url|TEXT|0||0\n"
            "domains|11|challenge_type|TEXT|0|'http-01'|0\n"
            "domains|12|last_attempt|TEXT|0||0\n"
            "domains|13|last_error|TEXT|0||0\n"
            "domains|14|attempt_count|INTEGER|0|0|0\n"
            "domains|15|created_at|TEXT|1||0\n"
            "domains|16|updated_at|TEXT|1||0\n"
            "domains|17|installed_at|TEXT|0||0\n"
            "domains|18|cgp_cert_type|TEXT|0||0\n"
            "config|0|key|TEXT|0||1\n"
            "config|1|value|TEXT|0||0\n"
            "log|0|id|INTEGER|0||1\n"
            "log|1|timestamp|TEXT|1||0\n"
            "log|2|domain|TEXT|0||0\n"
            "log|3|action|TEXT|0||0\n"
            "log|4|detail|TEXT|0||0\n");
  // Each index's columns in key order: status before not_after, and timestamp alone for the log.
  EXPECT_EQ(sqlite3_cli(db, "SELECT il.name, ii.seqno, ii.name FROM sqlite_master il "
                            "JOIN pragma_index_info(il.name) ii WHERE il.type = 'index' AND il.sql IS NOT NULL "
                            "ORDER BY il.rowid, ii.seqno"),
            "idx_domains_status_not_after|0|status\n"
            "idx_domains_status_not_after|1|not_after\n"
            "idx_log_timestamp|0|timestamp\n");
  // AUTOINCREMENT, so ids never come back after deletions.
  EXPECT_NE(sqlite3_cli(db, "SELECT sql FROM sqlite_master WHERE name = 'log'").find("AUTOINCREMENT"),
            std::string::npos);
}

}  // namespace
}  // namespace quillon
