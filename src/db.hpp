// The state store: one SQLite database file with the domains, config and log tables.
#pragma once

#include <string>

struct sqlite3;

namespace quillon::db {

// One open SQLite connection.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  sqlite3* get() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace quillon::db

namespace quillon {
// Opens (creating when missing) the database at `path` and applies the schema.
db::Connection open_store(const std::string& path);
}  // namespace quillon
