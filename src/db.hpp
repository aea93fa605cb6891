// The state store: one SQLite database file with the domains, config and log tables.
//
// `db::` is a thin RAII layer over the SQLite C API (connection, statement, typed column
// reads). Around it: `open_store`, the records (`DomainRecord`, `LogEntry`), the stored
// timestamp form, and the store operations. Every operation takes a connection whose
// async lock (see app_state.hpp) the caller already holds, prepares its statement, runs it
// and releases it; nothing locks, caches statements or opens transactions here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "timefmt.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillon::db {

// SQLite's storage classes, as a value holds them.
enum class StorageClass { Integer, Real, Text, Blob, Null };
std::string_view storage_class_name(StorageClass c);  // "INTEGER", "REAL", "TEXT", "BLOB", "NULL"

// A column value that cannot be read as asked: the wrong storage class, or a text that does
// not convert. Carries the column index and the storage class found; the rendered text
// names both, followed by `detail`.
class ColumnError : public Error {
 public:
  ColumnError(int index, StorageClass storage_class, std::string detail);
  int index() const { return index_; }
  StorageClass storage_class() const { return storage_class_; }
  const std::string& detail() const { return detail_; }

 private:
  int index_;
  StorageClass storage_class_;
  std::string detail_;
};

// One open SQLite connection; closed when destroyed.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Runs one or more statements, discarding any rows (sqlite3_exec).
  void execute_batch(const std::string& sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // The connection's last error message.
  std::string last_error() const;

 private:
  sqlite3* handle_ = nullptr;
};

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Statement;

// The current row of a stepped statement; valid until the next step.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int column_count() const;
  StorageClass storage_class(int index) const;
  bool is_null(int index) const { return storage_class(index) == StorageClass::Null; }

  // Required reads accept only their own storage class; the optional ones also NULL.
  // Texts must be valid UTF-8. Failures are ColumnErrors.
  std::string text(int index) const;
  std::optional<std::string> opt_text(int index) const;
  int64_t integer(int index) const;
  std::optional<int64_t> opt_integer(int index) const;

 private:
  sqlite3_stmt* stmt_;
};

// One prepared statement; finalized when destroyed.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index (from 1). Texts are copied.
  void bind(int index, std::nullptr_t);
  void bind(int index, int64_t value);
  void bind(int index, int value) { bind(index, static_cast<int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, const Value& value);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, nullptr);
    }
  }

  // Advances to the next row; false when the statement has finished.
  bool step();
  // Steps to the end, ignoring rows; returns the number of changed rows.
  int64_t run();
  Row row() const { return Row(stmt_); }

 private:
  [[noreturn]] void fail() const;
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace quillon::db

namespace quillon {

// The lifecycle of a domain's certificate, as the status column holds it.
enum class DomainStatus { Pending, Active, Failed, Disabled, NoDns, Ineligible };
// How a domain proves control to the certificate authority.
enum class ChallengeType { Http01, Dns01 };

std::string_view to_text(DomainStatus status);  // "pending", "active", ... "no_dns", "ineligible"
std::string_view to_text(ChallengeType type);   // "http-01", "dns-01"
// Exact, case-sensitive; an unknown text throws "unknown domain status: {:?}".
DomainStatus parse_domain_status(std::string_view text);
// Exact, case-sensitive; an unknown text throws "unknown challenge type: {:?}".
ChallengeType parse_challenge_type(std::string_view text);

// One row of table domains, fields in column order.
struct DomainRecord {
  std::string domain;
  DomainStatus status = DomainStatus::Pending;
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
  std::optional<std::string> chain_pem;
  std::optional<std::string> serial;
  std::optional<std::string> issuer;
  std::optional<UtcSeconds> not_before;
  std::optional<UtcSeconds> not_after;
  std::optional<std::string> fingerprint;
  std::optional<std::string> acme_order_url;
  ChallengeType challenge_type = ChallengeType::Http01;
  std::optional<UtcSeconds> last_attempt;
  std::optional<std::string> last_error;
  int64_t attempt_count = 0;
  UtcSeconds created_at{};
  UtcSeconds updated_at{};
  std::optional<UtcSeconds> installed_at;
  std::optional<std::string> cgp_cert_type;

  bool operator==(const DomainRecord&) const = default;
};

// One row of table log.
struct LogEntry {
  int64_t id = 0;
  UtcSeconds timestamp{};
  std::optional<std::string> domain;
  std::optional<std::string> action;
  std::optional<std::string> detail;

  bool operator==(const LogEntry&) const = default;
};

// Opens (creating when missing) the database at `path`, applies the connection settings and
// the schema. A plain file path that does not exist yet is first created owner-only; an
// existing file keeps its permissions, and "file:" URI names are left to SQLite.
// Errors carry "open db {path}" outermost.
db::Connection open_store(const std::string& path);

// The stored time form "%Y-%m-%d %H:%M:%S" (UTC). The fraction of a second is dropped.
// Instants whose year does not fit four digits throw: their text would not sort by time.
std::string format_timestamp(UtcSeconds t);
template <class Duration>
std::string format_timestamp(std::chrono::time_point<std::chrono::system_clock, Duration> t) {
  return format_timestamp(std::chrono::floor<std::chrono::seconds>(t));
}
// Reads the stored form back; failures are "parse timestamp {:?}" around the reason.
UtcSeconds parse_timestamp(std::string_view text);
// Column `index` as a required / nullable stored timestamp; failures are ColumnErrors.
UtcSeconds read_timestamp_column(const db::Row& row, int index);
std::optional<UtcSeconds> read_opt_timestamp_column(const db::Row& row, int index);
// A row of the nineteen domains columns in schema order.
DomainRecord map_domain_row(const db::Row& row);

// Runs a domains SELECT with its parameters (?1, ?2, ... in order) and maps every row;
// the first row that fails to map fails the whole call.
std::vector<DomainRecord> query_domains(db::Connection& conn, std::string_view sql,
                                        const std::vector<db::Value>& params);

std::optional<DomainRecord> get_domain(db::Connection& conn, std::string_view domain);
std::vector<DomainRecord> list_domains(db::Connection& conn);

// The rows of a domains SELECT one at a time, stepped by the caller's own loop: a reader that
// keeps no list of 10,000 records, and that may suspend between rows. The statement stays
// open meanwhile, so the caller holds the store lock from the first row to the last.
class DomainCursor {
 public:
  // The rows of list_domains.
  static DomainCursor all(db::Connection& conn);
  // Every row but the "disabled" ones, in the same order.
  static DomainCursor managed(db::Connection& conn);

  // The next row, valid until the next call; nullptr after the last. A row that fails to
  // map throws.
  const DomainRecord* next();

 private:
  DomainCursor(db::Connection& conn, std::string_view sql) : stmt_(conn, sql) {}
  db::Statement stmt_;
  DomainRecord row_;
};

// "active" rows whose not_after lies before now + threshold_days, oldest expiry first.
// A threshold that takes the cutoff outside four-digit years is an error.
std::vector<DomainRecord> renewal_candidates(db::Connection& conn, int64_t threshold_days);
// The same as of `now`, the caller's clock.
std::vector<DomainRecord> renewal_candidates(db::Connection& conn, int64_t threshold_days, UtcSeconds now);
// Inserts the row, or updates every column but domain and created_at; updated_at is now.
void upsert_domain(db::Connection& conn, const DomainRecord& record);
// Throws "no such domain: {}" when there is no row.
void set_status(db::Connection& conn, std::string_view domain, DomainStatus status);
// True when a row was deleted.
bool delete_domain(db::Connection& conn, std::string_view domain);
// attempt_count + 1, last_attempt = updated_at = now, last_error = error.
// Throws "no such domain: {}" when there is no row.
void record_attempt_failure(db::Connection& conn, std::string_view domain, std::string_view error);
void record_attempt_failure(db::Connection& conn, std::string_view domain, std::string_view error, UtcSeconds now);
void log_event(db::Connection& conn, const std::optional<std::string>& domain, std::string_view action,
               const std::optional<std::string>& detail);
// The newest `limit` log rows, newest first.
std::vector<LogEntry> query_recent_log(db::Connection& conn, int64_t limit);
// None for a missing key and for a NULL value.
std::optional<std::string> get_config_value(db::Connection& conn, std::string_view key);
void set_config_value(db::Connection& conn, std::string_view key, std::string_view value);

}  // namespace quillon
