#pragma once
// One SQLite connection with the settings every database of the daemon uses.
//
// Each new connection gets, in this order: the busy time-out (a statement
// that finds the database locked retries for that long before it fails), the
// journal mode (WAL for files, so readers never block the writer), foreign-key
// enforcement, and the synchronous level. The level is FULL by default and set
// explicitly, not left to the engine's build default: in WAL mode anything
// weaker can lose the last commits on power loss, and a committed event must
// never be lost.
//
// A connection is used by one thread at a time (the pool sees to that), so it
// is opened without SQLite's per-connection mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "support/db/statement.hpp"
#include "support/error.hpp"

struct sqlite3;

namespace support::db {

enum class CreateIfMissing { no, yes };
enum class JournalMode { engine_default, wal };
enum class ForeignKeys { off, on };
enum class Synchronous { normal, full, extra };

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kDefaultStatementCacheCapacity = 100;

struct ConnectionOptions {
  std::filesystem::path path;  // the database file; unused for an in-memory database
  bool in_memory = false;      // a private in-memory database of the connection
  CreateIfMissing create = CreateIfMissing::yes;
  JournalMode journal_mode = JournalMode::wal;
  ForeignKeys foreign_keys = ForeignKeys::on;
  Synchronous synchronous = Synchronous::full;
  std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout;
  std::size_t statement_cache_capacity = kDefaultStatementCacheCapacity;

  // The file at `path`, created when missing, in WAL mode.
  static ConnectionOptions file(std::filesystem::path path);
  // A private in-memory database, in the engine's default journal mode.
  static ConnectionOptions memory();
};

class Connection {
 public:
  // Opens the database and applies the settings of `options`. The file is
  // read at once, so a path that is not a database fails here.
  static Result<Connection> open(const ConnectionOptions& options);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The statement for `sql` (one statement), from this connection's cache when
  // it was prepared before; prepared and cached otherwise.
  Result<Statement> prepare(std::string_view sql);
  // A statement for `sql` that bypasses the cache (for one-off texts).
  Result<Statement> prepare_uncached(std::string_view sql);

  // Prepares `sql` (cached) and binds `args` to `?1`, `?2`, ...
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args);
  // Runs `sql` (cached) with `args` to completion; returns the rows changed
  // by it when it is an INSERT, UPDATE or DELETE.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);
  // Runs every statement of `sql`, which takes no parameters (migrations).
  Result<void> execute_script(std::string_view sql);

  // Syncs the database's journal (in WAL mode, the write-ahead log) to disk,
  // so that every commit made so far is durable whatever synchronous level
  // it was made at. Nothing to do where no journal file is open. Fails with
  // "failed to sync the journal".
  Result<void> sync_journal();

  // True between a BEGIN and its COMMIT or ROLLBACK.
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // SQLite's extended result code of the last failed call, so that a caller
  // can tell a constraint violation (SQLITE_CONSTRAINT_*) from other failures.
  int extended_error_code() const;
  // Number of statements in the cache.
  std::size_t cached_statements() const;

  sqlite3* handle() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Result<Statement> prepare_new(std::string_view sql, bool persistent);

  std::unique_ptr<Impl> impl_;
};

template <class... Args>
Result<Statement> Connection::query(std::string_view sql, const Args&... args) {
  TRY(auto statement, prepare(sql));
  TRY(statement.bind_all(args...));
  return statement;
}

template <class... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  // The statement ends (reset, bindings cleared) before `args` do, so their
  // text is bound without a copy.
  TRY(auto statement, prepare(sql));
  TRY(statement.bind_all_borrowed(args...));
  TRY(statement.run());
  return changes();
}

}  // namespace support::db
