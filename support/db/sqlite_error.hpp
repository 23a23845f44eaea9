#pragma once
// Turns a failed SQLite call into an `Error`: SQLite's own message is the
// cause, and the caller's short description of what it was doing sits on top.
// Internal to the database layer.

#include <string>

#include "support/error.hpp"

struct sqlite3;

namespace support::db::detail {

// The error of the last failed call on `db`, with `what` as its context.
Error sqlite_error(sqlite3* db, std::string what);

// The error for result code `code` when no connection is at hand (or the
// connection's message is not about this code), with `what` as its context.
Error sqlite_error_code(int code, std::string what);

}  // namespace support::db::detail
