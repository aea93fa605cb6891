// Interim: opens the file only, until the schema and operations land.
#include "db.hpp"

#include <sqlite3.h>

#include "error.hpp"

namespace quillon::db {

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (handle_) sqlite3_close_v2(handle_);
}

}  // namespace quillon::db

namespace quillon {

db::Connection open_store(const std::string& path) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db::Connection conn(handle);
  if (rc != SQLITE_OK)
    throw Error(fmt::format("open db {}", path),
                Error(fmt::format("open sqlite at {}", path), std::string(sqlite3_errstr(rc))));
  return conn;
}

}  // namespace quillon
