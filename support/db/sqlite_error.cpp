/*
 * Wraps SQLite failures in an Error, with SQLite's message as the cause and the caller's
 * description as context above it.
 */
#include "support/db/sqlite_error.hpp"

#include <sqlite3.h>

namespace support::db::detail {

Error sqlite_error(sqlite3* db, std::string what) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return Error(message).context(std::move(what));
}

Error sqlite_error_code(int code, std::string what) {
  return Error(sqlite3_errstr(code)).context(std::move(what));
}

}  // namespace support::db::detail
