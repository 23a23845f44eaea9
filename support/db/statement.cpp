/*
 * Runs the Statement interface on a raw sqlite3_stmt: binds, steps and column reads map to SQLite
 * calls, and failing calls become Result errors through the sqlite_error helpers. Text and blob
 * binds choose SQLite's static or transient mode from borrow_, which bind_all_borrowed sets only
 * around its own binds. release decides the handle's fate by cached_: a cached handle is reset,
 * unbound and marked free in its cache entry, while an owned one is finalized.
 */
#include "support/db/statement.hpp"

#include <sqlite3.h>

#include <utility>

#include "support/db/sqlite_error.hpp"
#include "support/db/statement_cache.hpp"

namespace support::db {

namespace {
// SQLite binds a null data pointer as NULL, even with a length of 0; an empty
// text or blob must stay an empty value.
const char kEmpty[1] = {};
}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Release first, so the handle this object held goes back to its cache or is finalized before
    // it is overwritten.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  // A cached handle is reset and unbound before it is freed, so the next user starts before the
  // first row with no stale parameters.
  if (cached_ != nullptr) {
    reset();
    cached_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = nullptr;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::rewind() { sqlite3_reset(stmt_); }

Result<void> Statement::bind_failed(int index, int code) {
  return failure(
      detail::sqlite_error_code(code, "failed to bind parameter ?" + std::to_string(index)));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return bind_failed(index, rc);
  return success();
}

Result<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return bind_failed(index, rc);
  return success();
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A default string_view has a null data pointer; kEmpty stands in for it so the value binds as
  // empty text, not NULL.
  const char* data = text.data() != nullptr ? text.data() : kEmpty;
  // With borrow_ set, SQLite reads the caller's bytes in place until reset; otherwise it copies
  // them during this call.
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(),
                               borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return bind_failed(index, rc);
  return success();
}

Result<void> Statement::bind(int index, std::span<const std::byte> blob) {
  const void* data = blob.data() != nullptr ? static_cast<const void*>(blob.data()) : kEmpty;
  int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(),
                               borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return bind_failed(index, rc);
  return success();
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  return bind(index, std::as_bytes(blob));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return bind_failed(index, rc);
  return success();
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as a constraint failure, takes its message from the connection.
  return failure(detail::sqlite_error(db_, "failed to run statement"));
}

Result<void> Statement::run() {
  for (;;) {
    // Rows are stepped past and dropped; the first failing step ends the loop with its error.
    TRY(bool row, step());
    if (!row) return success();
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::text(int column) const {
  // The pointer first, then the length: that order reports the length of the
  // text form when SQLite has to convert.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const std::byte> Statement::blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  // A zero-length blob also gives a null pointer, so it reads as empty, just as NULL does.
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

}  // namespace support::db
