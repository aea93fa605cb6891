#include "db.hpp"

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "fs_secure.hpp"
#include "timefmt.hpp"
#include "utf8.hpp"

namespace quillon::db {

// These names appear in ColumnError messages; the final return covers a value outside the
// enumerators.
std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer:
      return "INTEGER";
    case StorageClass::Real:
      return "REAL";
    case StorageClass::Text:
      return "TEXT";
    case StorageClass::Blob:
      return "BLOB";
    case StorageClass::Null:
      return "NULL";
  }
  return "UNKNOWN";
}

// The stored class is the one found, not the one expected: integer() on a text column reads
// "column 14 (TEXT): expected INTEGER". detail_ keeps the bare reason apart from the formatted
// text.
ColumnError::ColumnError(int index, StorageClass storage_class, std::string detail)
    : Error(fmt::format("column {} ({}): {}", index, storage_class_name(storage_class), detail)),
      index_(index),
      storage_class_(storage_class),
      detail_(std::move(detail)) {}

// ---- Connection ----

Connection& Connection::operator=(Connection&& o) noexcept {
  // The guard matters: on a self-move the live handle would be closed and then nulled through o.
  if (this != &o) {
    // sqlite3_close_v2 lets the old handle linger until its statements are finalized, so
    // statements still open on it do not block the move.
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (handle_) sqlite3_close_v2(handle_);
}

// Runs every statement in the text, not just the first. SQLite's allocated message is preferred
// over the generic text for rc, and it is freed before the throw.
void Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error(std::move(text));
  }
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection; Statement::run
// returns it.
int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

// Statement::fail reports this text. A moved-from connection has no handle and gets a fixed
// message instead.
std::string Connection::last_error() const { return handle_ ? sqlite3_errmsg(handle_) : "no connection"; }

// ---- Row ----

namespace {}  // namespace

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// The type of the value in the current row, not the declared column type; SQLITE_NULL lands in the
// default.
StorageClass Row::storage_class(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return StorageClass::Integer;
    case SQLITE_FLOAT:
      return StorageClass::Real;
    case SQLITE_TEXT:
      return StorageClass::Text;
    case SQLITE_BLOB:
      return StorageClass::Blob;
    default:
      return StorageClass::Null;
  }
}

// Strict: only a TEXT value is accepted, with no conversion from numbers or NULL. The index is
// checked first so an out-of-range column gives a plain Error rather than a ColumnError.
std::string Row::text(int index) const {
  if (index < 0 || index >= column_count())
    throw Error(fmt::format("column index {} out of range ({} columns)", index, column_count()));
  StorageClass found = storage_class(index);
  if (found != StorageClass::Text) throw ColumnError(index, found, "expected TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Length comes from sqlite3_column_bytes, read after sqlite3_column_text, so embedded NUL bytes
  // are kept.
  std::string value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!is_valid_utf8(value)) throw ColumnError(index, found, "invalid UTF-8");
  return value;
}

std::optional<std::string> Row::opt_text(int index) const {
  // NULL yields nullopt only for an in-range index; an out-of-range index falls through to text()
  // and its range error.
  if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
  return text(index);
}

int64_t Row::integer(int index) const {
  if (index < 0 || index >= column_count())
    throw Error(fmt::format("column index {} out of range ({} columns)", index, column_count()));
  StorageClass found = storage_class(index);
  // A REAL, or a TEXT that holds digits, is refused rather than converted.
  if (found != StorageClass::Integer) throw ColumnError(index, found, "expected INTEGER");
  return sqlite3_column_int64(stmt_, index);
}

std::optional<int64_t> Row::opt_integer(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::nullopt;
  return integer(index);
}

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  // sqlite3_prepare_v2 takes the byte count as an int, so longer text cannot be passed.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw Error("statement too long");
  if (sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw Error(conn.last_error());
  }
  // SQLite succeeds with no statement for text that is empty or holds only whitespace and
  // comments; that is refused here. Only the first statement is compiled, because the tail pointer
  // is ignored.
  if (stmt_ == nullptr) throw Error("empty statement");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::fail() const { throw Error(conn_->last_error()); }

void Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
}

void Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
}

void Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail();
}

void Statement::bind(int index, std::string_view value) {
  // SQLite binds NULL for a null pointer; an empty view (which may have none) is still a text.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call.
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    fail();
}

void Statement::bind(int index, const Value& value) {
  // Each alternative of the variant goes to the overload for its type.
  std::visit([&](const auto& v) { bind(index, v); }, value);
}

// Returns true for each row and false at the end; any other result code throws. The row read
// through row() belongs to the current step.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

// Steps to completion and discards any rows. set_status and delete_domain use the change count to
// tell whether a row matched.
int64_t Statement::run() {
  while (step()) {
  }
  return conn_->changes();
}

}  // namespace quillon::db

namespace quillon {

// ---- Records ----

namespace {

// Positions must follow the enumerator order, because to_text indexes by the enum's value and the
// parsers cast the index back. These strings are also what the SQL compares against ('active',
// 'disabled').
constexpr std::string_view kStatusTexts[] = {"pending",  "active", "failed",
                                             "disabled", "no_dns", "ineligible"};
constexpr std::string_view kChallengeTexts[] = {"http-01", "dns-01"};

}  // namespace

std::string_view to_text(DomainStatus status) { return kStatusTexts[static_cast<size_t>(status)]; }
std::string_view to_text(ChallengeType type) { return kChallengeTexts[static_cast<size_t>(type)]; }

// Exact, case-sensitive match; anything else throws with the text quoted.
DomainStatus parse_domain_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatusTexts); ++i)
    if (kStatusTexts[i] == text) return static_cast<DomainStatus>(i);
  throw Error(fmt::format("unknown domain status: {}", quote(text)));
}

ChallengeType parse_challenge_type(std::string_view text) {
  for (size_t i = 0; i < std::size(kChallengeTexts); ++i)
    if (kChallengeTexts[i] == text) return static_cast<ChallengeType>(i);
  throw Error(fmt::format("unknown challenge type: {}", quote(text)));
}

// ---- Timestamps ----

namespace {

// Years 0000 through 9999, the ones that format to four digits. Fixed-width, zero-padded text
// sorts in time order, which the renewal query's text comparison depends on.
constexpr int64_t kFirstStorableSecond = days_from_civil(0, 1, 1) * 86400;
constexpr int64_t kLastStorableSecond = days_from_civil(10000, 1, 1) * 86400 - 1;

bool storable(int64_t secs) { return secs >= kFirstStorableSecond && secs <= kLastStorableSecond; }

// Floored to whole seconds, the precision the stored text keeps.
UtcSeconds now_utc() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

std::string format_timestamp(UtcSeconds t) {
  const int64_t secs = t.time_since_epoch().count();
  // Out-of-range seconds throw instead of producing text wider than four year digits, which would
  // break the sort order.
  if (!storable(secs)) throw Error(fmt::format("timestamp out of range: {} seconds since 1970", secs));
  const CivilTime c = to_civil(secs);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

UtcSeconds parse_timestamp(std::string_view text) {
  // The lambda is declared to return UtcSeconds only so that each check can read "return
  // fail(...)"; it always throws.
  auto fail = [&](const char* why) -> UtcSeconds {
    throw Error(fmt::format("parse timestamp {}", quote(text)), std::string(why));
  };
  // "YYYY-MM-DD HH:MM:SS": digits everywhere but at the separator positions.
  static constexpr std::string_view kPattern = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < kPattern.size(); ++i) {
    if (i >= text.size()) return fail("premature end of input");
    const char c = text[i];
    // Every position is either a digit or its exact separator, so signs, a 'T' separator,
    // fractions and zone suffixes are refused.
    const bool ok = kPattern[i] == 'd' ? (c >= '0' && c <= '9') : c == kPattern[i];
    if (!ok) return fail("input contains invalid characters");
  }
  if (text.size() > kPattern.size()) return fail("trailing input");
  auto num = [&](size_t pos, size_t len) {
    unsigned v = 0;
    // Fields have at most four digits, so the value stays below 10000 and cannot overflow.
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const unsigned hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // February is listed with 29 days; the next check refuses the 29th in a common year. By this
  // rule year 0 counts as a leap year (0 % 400 == 0).
  static constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return fail("input is out of range");
  // Hour 1, minute 2 and second 3 add 3723 seconds to the day's start. Any year this accepts lies
  // inside the storable range, so the result formats back to the same text.
  const int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return UtcSeconds(std::chrono::seconds(secs));
}

UtcSeconds read_timestamp_column(const db::Row& row, int index) {
  std::string text = row.text(index);
  try {
    return parse_timestamp(text);
  } catch (const Error& e) {
    // Only the outermost text is the column's message; the parser's reason is dropped.
    throw db::ColumnError(index, db::StorageClass::Text, e.message());
  }
}

std::optional<UtcSeconds> read_opt_timestamp_column(const db::Row& row, int index) {
  if (row.is_null(index)) return std::nullopt;
  return read_timestamp_column(row, index);
}

// The indexes follow the column order of the shared SELECT list. A NULL status or challenge_type
// reaches text() and fails as "(NULL): expected TEXT".
DomainRecord map_domain_row(const db::Row& row) {
  // Wraps a parse failure as a ColumnError for that index, so the caller sees which column held
  // the unknown text.
  auto convert = [&](int index, auto parse) {
    std::string text = row.text(index);
    try {
      return parse(text);
    } catch (const Error& e) {
      throw db::ColumnError(index, db::StorageClass::Text, e.message());
    }
  };
  DomainRecord r;
  // Status and challenge type first, as they are the columns most likely to hold a foreign text.
  r.status = convert(1, parse_domain_status);
  r.challenge_type = convert(11, parse_challenge_type);
  r.domain = row.text(0);
  r.cert_pem = row.opt_text(2);
  r.key_pem = row.opt_text(3);
  r.chain_pem = row.opt_text(4);
  r.serial = row.opt_text(5);
  r.issuer = row.opt_text(6);
  r.not_before = read_opt_timestamp_column(row, 7);
  r.not_after = read_opt_timestamp_column(row, 8);
  r.fingerprint = row.opt_text(9);
  r.acme_order_url = row.opt_text(10);
  r.last_attempt = read_opt_timestamp_column(row, 12);
  r.last_error = row.opt_text(13);
  // attempt_count must hold an INTEGER; a NULL value throws.
  r.attempt_count = row.integer(14);
  r.created_at = read_timestamp_column(row, 15);
  r.updated_at = read_timestamp_column(row, 16);
  r.installed_at = read_opt_timestamp_column(row, 17);
  r.cgp_cert_type = row.opt_text(18);
  return r;
}

// ---- Opening ----

namespace {

// READWRITE|CREATE makes a missing file. URI lets "file:" names carry options. NOMUTEX drops
// SQLite's per-connection locking, so a connection must be used by one thread at a time. EXRESCODE
// returns extended codes, hence the mask below.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// How long a statement waits on another connection's lock before SQLITE_BUSY is returned.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode='WAL'",
    "PRAGMA synchronous='NORMAL'",
    "PRAGMA foreign_keys='ON'",
};

// Every statement uses IF NOT EXISTS, so reopening an existing database changes nothing.
// Timestamps are TEXT in the format_timestamp form, and the (status, not_after) index matches the
// renewal query.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS domains (\n"
    "    domain TEXT PRIMARY KEY,\n"
    "    status TEXT NOT NULL DEFAULT 'pending',\n"
    "    cert_pem TEXT,\n"
    "    key_pem TEXT,\n"
    "    chain_pem TEXT,\n"
    "    serial TEXT,\n"
    "    issuer TEXT,\n"
    "    not_before TEXT,\n"
    "    not_after TEXT,\n"
    "    fingerprint TEXT,\n"
    "    acme_order_url TEXT,\n"
    "    challenge_type TEXT DEFAULT 'http-01',\n"
    "    last_attempt TEXT,\n"
    "    last_error TEXT,\n"
    "    attempt_count INTEGER DEFAULT 0,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL,\n"
    "    installed_at TEXT,\n"
    "    cgp_cert_type TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_domains_status_not_after ON domains(status, not_after);\n"
    "CREATE TABLE IF NOT EXISTS config (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS log (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    domain TEXT,\n"
    "    action TEXT,\n"
    "    detail TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_log_timestamp ON log(timestamp);\n";

// Names SQLite reads as something other than a plain file in the working directory tree:
// its temporary and in-memory databases, and URIs (which carry their own options).
bool is_plain_file_name(std::string_view path) {
  // An empty name is SQLite's temporary database.
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

}  // namespace

db::Connection open_store(const std::string& path) {
  return with_context(fmt::format("open db {}", path), [&] {
    const std::string open_context = fmt::format("open sqlite at {}", path);
    // c_str() would end the name at the NUL, and a different file would be opened.
    if (path.find('\0') != std::string::npos)
      throw Error(open_context, std::string("path contains a NUL byte"));

    // The database holds private keys: a file made here is readable by its owner alone,
    // decided at creation rather than left to the umask.
    if (is_plain_file_name(path)) {
      try {
        // The bytes are taken as UTF-8 for the filesystem path. Only the innermost reason is kept,
        // placed under open_context.
        create_owner_only_file(std::filesystem::path(std::u8string(path.begin(), path.end())));
      } catch (const Error& e) {
        throw Error(open_context, e.chain().back());
      }
    }

    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, nullptr);
    // Wrapped before the check: SQLite can return a handle even when opening fails, and the
    // destructor closes it.
    db::Connection conn(handle);
    if (rc != SQLITE_OK)
      throw Error(open_context, handle ? conn.last_error() : std::string(sqlite3_errstr(rc)));

    // Before the first statement: the switch to WAL needs the file's lock, which another
    // connection (the daemon writing, a second process opening) may hold for a moment.
    if (sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs) != SQLITE_OK) throw Error(conn.last_error());
    // SQLite reads the file only at the first statement: a file that is not a database
    // shows here, and is still a failure to open it.
    for (const char* pragma : kPragmas) {
      try {
        conn.execute_batch(pragma);
      } catch (const Error& e) {
        // The extended code is masked to its primary code. Only "not a database" is reported as an
        // open failure; other errors propagate unchanged.
        if ((sqlite3_errcode(conn.get()) & 0xFF) == SQLITE_NOTADB) throw Error(open_context, e);
        throw;
      }
    }
    with_context("apply schema", [&] { conn.execute_batch(kSchema); });
    return conn;
  });
}

// ---- Operations ----

namespace {

// Error texts and details carry peers' bytes. Stored as they came, one byte that is not
// UTF-8 would fail every later read of the row, and with it every listing.
std::optional<std::string> stored_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // nullopt stays SQL NULL; present text passes through utf8_lossy so every later read passes
  // Row::text's UTF-8 check.
  return utf8_lossy(*text);
}

// One column list serves every SELECT and the upsert, which keeps positions in map_domain_row and
// bind indexes 1 to 19 in step.
#define QUILLON_DOMAIN_COLUMNS                                                                         \
  "domain, status, cert_pem, key_pem, chain_pem, serial, issuer, not_before, not_after, fingerprint, " \
  "acme_order_url, challenge_type, last_attempt, last_error, attempt_count, created_at, updated_at, "  \
  "installed_at, "                                                                                     \
  "cgp_cert_type"

constexpr std::string_view kGetDomainSql = "SELECT " QUILLON_DOMAIN_COLUMNS " FROM domains WHERE domain = ?1";
constexpr std::string_view kListDomainsSql = "SELECT " QUILLON_DOMAIN_COLUMNS " FROM domains ORDER BY domain";
constexpr std::string_view kListManagedDomainsSql =
    "SELECT " QUILLON_DOMAIN_COLUMNS " FROM domains WHERE status != 'disabled' ORDER BY domain";
// The comparison is between texts, which matches time order because of the fixed-width format.
// Rows whose not_after is NULL never match, since a comparison with NULL is not true.
constexpr std::string_view kRenewalCandidatesSql =
    "SELECT " QUILLON_DOMAIN_COLUMNS
    " FROM domains WHERE status = 'active' AND not_after < ?1 ORDER BY not_after ASC";
// created_at is left out of the UPDATE list, so an existing row keeps its first creation time and
// the record's value is used only on insert.
constexpr std::string_view kUpsertDomainSql =
    "INSERT INTO domains ( " QUILLON_DOMAIN_COLUMNS
    " ) VALUES ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19 ) "
    "ON CONFLICT(domain) DO UPDATE SET status = excluded.status, cert_pem = excluded.cert_pem, "
    "key_pem = excluded.key_pem, chain_pem = excluded.chain_pem, serial = excluded.serial, "
    "issuer = excluded.issuer, not_before = excluded.not_before, not_after = excluded.not_after, "
    "fingerprint = excluded.fingerprint, acme_order_url = excluded.acme_order_url, "
    "challenge_type = excluded.challenge_type, last_attempt = excluded.last_attempt, "
    "last_error = excluded.last_error, attempt_count = excluded.attempt_count, updated_at = "
    "excluded.updated_at, "
    "installed_at = excluded.installed_at, cgp_cert_type = excluded.cgp_cert_type";
constexpr std::string_view kSetStatusSql =
    "UPDATE domains SET status = ?1, updated_at = ?2 WHERE domain = ?3";
constexpr std::string_view kDeleteDomainSql = "DELETE FROM domains WHERE domain = ?1";
// ?1 serves both last_attempt and updated_at. The count is incremented inside the statement
// instead of being read and written back.
constexpr std::string_view kRecordAttemptFailureSql =
    "UPDATE domains SET attempt_count = attempt_count + 1, last_attempt = ?1, last_error = ?2, updated_at = "
    "?1 "
    "WHERE domain = ?3";
constexpr std::string_view kLogEventSql =
    "INSERT INTO log (timestamp, domain, action, detail) VALUES (?1, ?2, ?3, ?4)";
// Newest first by id. SQLite treats a negative LIMIT as no limit.
constexpr std::string_view kQueryRecentLogSql =
    "SELECT id, timestamp, domain, action, detail FROM log ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kGetConfigValueSql = "SELECT value FROM config WHERE key = ?1";
constexpr std::string_view kSetConfigValueSql =
    "INSERT INTO config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

#undef QUILLON_DOMAIN_COLUMNS

// An absent time binds as SQL NULL.
std::optional<std::string> opt_timestamp(const std::optional<UtcSeconds>& t) {
  if (!t) return std::nullopt;
  return format_timestamp(*t);
}

// Shared by set_status and record_attempt_failure when an update changes no row.
[[noreturn]] void no_such_domain(std::string_view domain) {
  throw Error(fmt::format("no such domain: {}", domain));
}

}  // namespace

std::vector<DomainRecord> query_domains(db::Connection& conn, std::string_view sql,
                                        const std::vector<db::Value>& params) {
  db::Statement stmt(conn, sql);
  // Parameters bind to ?1, ?2 and so on in vector order. Every row is read into memory.
  for (size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
  std::vector<DomainRecord> rows;
  while (stmt.step()) rows.push_back(map_domain_row(stmt.row()));
  return rows;
}

std::optional<DomainRecord> get_domain(db::Connection& conn, std::string_view domain) {
  db::Statement stmt(conn, kGetDomainSql);
  stmt.bind(1, domain);
  // The primary key allows at most one row.
  if (!stmt.step()) return std::nullopt;
  return map_domain_row(stmt.row());
}

std::vector<DomainRecord> list_domains(db::Connection& conn) {
  return query_domains(conn, kListDomainsSql, {});
}

DomainCursor DomainCursor::all(db::Connection& conn) { return DomainCursor(conn, kListDomainsSql); }
DomainCursor DomainCursor::managed(db::Connection& conn) {
  return DomainCursor(conn, kListManagedDomainsSql);
}

// Streams one row per call instead of a vector. The pointer refers to row_, which the next call
// overwrites; nullptr means the end.
const DomainRecord* DomainCursor::next() {
  if (!stmt_.step()) return nullptr;
  row_ = map_domain_row(stmt_.row());
  return &row_;
}

std::vector<DomainRecord> renewal_candidates(db::Connection& conn, int64_t threshold_days) {
  return renewal_candidates(conn, threshold_days, now_utc());
}

std::vector<DomainRecord> renewal_candidates(db::Connection& conn, int64_t threshold_days, UtcSeconds now_time) {
  const int64_t now = now_time.time_since_epoch().count();
  int64_t offset = 0;
  int64_t cutoff = 0;
  // cutoff = now + threshold_days * 86400; 30 days gives 2,592,000 seconds. A negative threshold
  // puts the cutoff in the past. The storable check keeps format_timestamp from throwing and the
  // text comparison in order.
  if (__builtin_mul_overflow(threshold_days, int64_t{86400}, &offset) ||
      __builtin_add_overflow(now, offset, &cutoff) || !storable(cutoff)) {
    throw Error(fmt::format("renewal threshold of {} days puts the cutoff outside the years 0000 to 9999",
                            threshold_days));
  }
  return query_domains(conn, kRenewalCandidatesSql,
                       {format_timestamp(UtcSeconds(std::chrono::seconds(cutoff)))});
}

// updated_at is always the current time, whatever the record holds. created_at comes from the
// record, and last_error is repaired before it is stored.
void upsert_domain(db::Connection& conn, const DomainRecord& r) {
  const std::string now = format_timestamp(now_utc());
  db::Statement stmt(conn, kUpsertDomainSql);
  stmt.bind(1, r.domain);
  stmt.bind(2, to_text(r.status));
  stmt.bind(3, r.cert_pem);
  stmt.bind(4, r.key_pem);
  stmt.bind(5, r.chain_pem);
  stmt.bind(6, r.serial);
  stmt.bind(7, r.issuer);
  stmt.bind(8, opt_timestamp(r.not_before));
  stmt.bind(9, opt_timestamp(r.not_after));
  stmt.bind(10, r.fingerprint);
  stmt.bind(11, r.acme_order_url);
  stmt.bind(12, to_text(r.challenge_type));
  stmt.bind(13, opt_timestamp(r.last_attempt));
  stmt.bind(14, stored_text(r.last_error));
  stmt.bind(15, r.attempt_count);
  stmt.bind(16, format_timestamp(r.created_at));
  stmt.bind(17, now);
  stmt.bind(18, opt_timestamp(r.installed_at));
  stmt.bind(19, r.cgp_cert_type);
  stmt.run();
}

void set_status(db::Connection& conn, std::string_view domain, DomainStatus status) {
  const std::string now = format_timestamp(now_utc());
  db::Statement stmt(conn, kSetStatusSql);
  stmt.bind(1, to_text(status));
  stmt.bind(2, now);
  stmt.bind(3, domain);
  // Zero changed rows means the domain is missing, which is reported as an error.
  if (stmt.run() == 0) no_such_domain(domain);
}

bool delete_domain(db::Connection& conn, std::string_view domain) {
  db::Statement stmt(conn, kDeleteDomainSql);
  stmt.bind(1, domain);
  // True only when a row was removed; a missing domain is not an error here.
  return stmt.run() > 0;
}

void record_attempt_failure(db::Connection& conn, std::string_view domain, std::string_view error) {
  record_attempt_failure(conn, domain, error, now_utc());
}

void record_attempt_failure(db::Connection& conn, std::string_view domain, std::string_view error,
                            UtcSeconds now_time) {
  const std::string now = format_timestamp(now_time);
  db::Statement stmt(conn, kRecordAttemptFailureSql);
  stmt.bind(1, now);
  // The error text comes from peers and is repaired so later reads of the row keep working.
  stmt.bind(2, utf8_lossy(error));
  stmt.bind(3, domain);
  if (stmt.run() == 0) no_such_domain(domain);
}

void log_event(db::Connection& conn, const std::optional<std::string>& domain, std::string_view action,
               const std::optional<std::string>& detail) {
  // The event is stamped with the current time; the detail is repaired like last_error.
  const std::string now = format_timestamp(now_utc());
  db::Statement stmt(conn, kLogEventSql);
  stmt.bind(1, now);
  stmt.bind(2, domain);
  stmt.bind(3, action);
  stmt.bind(4, stored_text(detail));
  stmt.run();
}

std::vector<LogEntry> query_recent_log(db::Connection& conn, int64_t limit) {
  db::Statement stmt(conn, kQueryRecentLogSql);
  stmt.bind(1, limit);
  std::vector<LogEntry> rows;
  while (stmt.step()) {
    const db::Row row = stmt.row();
    LogEntry e;
    e.id = row.integer(0);
    // A timestamp that is not in the stored form fails the whole query through ColumnError.
    e.timestamp = read_timestamp_column(row, 1);
    e.domain = row.opt_text(2);
    e.action = row.opt_text(3);
    e.detail = row.opt_text(4);
    rows.push_back(std::move(e));
  }
  return rows;
}

std::optional<std::string> get_config_value(db::Connection& conn, std::string_view key) {
  db::Statement stmt(conn, kGetConfigValueSql);
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  // nullopt covers both a missing key and a stored NULL; the caller cannot tell them apart.
  return stmt.row().opt_text(0);
}

void set_config_value(db::Connection& conn, std::string_view key, std::string_view value) {
  db::Statement stmt(conn, kSetConfigValueSql);
  stmt.bind(1, key);
  stmt.bind(2, value);
  // Inserts, or replaces the value of an existing key.
  stmt.run();
}

}  // namespace quillon
