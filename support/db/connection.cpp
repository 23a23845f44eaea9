#include "support/db/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "support/db/sqlite_error.hpp"
#include "support/db/statement_cache.hpp"

namespace support::db {

namespace {
struct Handle {
  sqlite3* db;
  ~Handle() { sqlite3_close_v2(db); }
};
}  // namespace

// Members end in reverse order: the cached statements are finalized before
// the handle closes.
struct Connection::Impl {
  Impl(sqlite3* db, std::size_t cache_capacity) : handle{db}, db(db), cache(cache_capacity) {}
  Handle handle;
  sqlite3* db;
  detail::StatementCache cache;
};

namespace {

// The file name as SQLite should see it. This build interprets names that
// begin with "file:" as URIs, and ":memory:" is not a file; both are made
// plain file names by a leading "./".
std::string sqlite_file_name(const std::filesystem::path& path) {
  std::string name = path.string();
  if (path.is_relative() && (name.rfind("file:", 0) == 0 || name == ":memory:")) {
    name.insert(0, "./");
  }
  return name;
}

// Gives the database file mode 0600 whatever the umask, creating it empty
// (which SQLite takes for a new database) when asked to create. SQLite gives
// its -wal and -shm files the mode of the database, so they follow; ones an
// older run left looser are tightened too. A file that cannot be opened here
// is left for SQLite to report.
void make_owner_only(const std::filesystem::path& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += suffix;
    ::chmod(side.c_str(), 0600);
  }
}

// Runs a pragma and returns the text of the first column of its first row,
// empty when it returns none.
Result<std::string> pragma(sqlite3* db, const char* sql, const char* what) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return failure(detail::sqlite_error(db, what));
  }
  std::string value;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (const auto* text = sqlite3_column_text(stmt, 0))
      value = reinterpret_cast<const char*>(text);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) {
    auto error = detail::sqlite_error(db, what);
    sqlite3_finalize(stmt);
    return failure(std::move(error));
  }
  sqlite3_finalize(stmt);
  return value;
}

// Switching a new file to WAL needs the file to itself, and SQLite reports a
// concurrent opener's lock at once instead of calling the busy handler. Two
// opens of one new session database at the same moment are normal, so wait
// here as the busy time-out would.
Result<std::string> set_wal(sqlite3* db, std::chrono::milliseconds busy_timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + busy_timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto mode = pragma(db, "PRAGMA journal_mode = WAL", "failed to set the journal mode");
    if (mode || (sqlite3_errcode(db) & 0xff) != SQLITE_BUSY || Clock::now() + pause > deadline) {
      return mode;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<void> apply_settings(sqlite3* db, const ConnectionOptions& options) {
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    return failure(detail::sqlite_error(db, "failed to set the busy timeout"));
  }
  if (options.journal_mode == JournalMode::wal) {
    // This is the first statement that reads the file, so an unreadable file
    // or one that is not a database fails here.
    TRY(auto mode, set_wal(db, options.busy_timeout));
    for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mode != "wal") {
      return failure(Error("journal mode stayed '" + mode + "' instead of 'wal'")
                         .context("failed to set the journal mode"));
    }
  }
  if (options.foreign_keys == ForeignKeys::on) {
    TRY(pragma(db, "PRAGMA foreign_keys = ON", "failed to enable foreign keys"));
  }
  const char* synchronous =
      options.synchronous == Synchronous::normal ? "PRAGMA synchronous = NORMAL"
      : options.synchronous == Synchronous::full ? "PRAGMA synchronous = FULL"
                                                 : "PRAGMA synchronous = EXTRA";
  TRY(pragma(db, synchronous, "failed to set the synchronous level"));
  return success();
}

// True when nothing but white space, semicolons and comments follows.
bool only_trailing_noise(sqlite3* db, const char* tail) {
  while (*tail != '\0' && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (*tail == '\0') return true;
  sqlite3_stmt* next = nullptr;
  int rc = sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
  bool empty = rc == SQLITE_OK && next == nullptr;
  sqlite3_finalize(next);
  return empty;
}

}  // namespace

ConnectionOptions ConnectionOptions::file(std::filesystem::path path) {
  ConnectionOptions options;
  options.path = std::move(path);
  return options;
}

ConnectionOptions ConnectionOptions::memory() {
  ConnectionOptions options;
  options.in_memory = true;
  options.journal_mode = JournalMode::engine_default;
  return options;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const ConnectionOptions& options) {
  std::string name;
  if (options.in_memory) {
    name = ":memory:";
  } else {
    if (options.path.empty()) return failure("the database path is empty");
    name = sqlite_file_name(options.path);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create == CreateIfMissing::yes) flags |= SQLITE_OPEN_CREATE;

  if (!options.in_memory) make_owner_only(options.path, options.create == CreateIfMissing::yes);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // From here the handle, even a failed one, is owned and closed by `impl`.
  auto impl = std::make_unique<Impl>(db, options.statement_cache_capacity);
  if (rc != SQLITE_OK) return failure(detail::sqlite_error(db, "failed to open database"));
  TRY(apply_settings(db, options));
  return Connection(std::move(impl));
}

Result<Statement> Connection::prepare_new(std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(impl_->db, sql.data(), static_cast<int>(sql.size()), flags, &stmt,
                         &tail) != SQLITE_OK) {
    return failure(detail::sqlite_error(impl_->db, "failed to prepare statement"));
  }
  if (stmt == nullptr) return failure("failed to prepare statement: the text holds no statement");
  // Anything after the first statement would be silently ignored; say so
  // instead. The tail is checked on a copy because `sql` need not end in NUL.
  std::string rest(tail, sql.data() + sql.size() - tail);
  if (!only_trailing_noise(impl_->db, rest.c_str())) {
    sqlite3_finalize(stmt);
    return failure("failed to prepare statement: the text holds more than one statement");
  }
  return Statement(impl_->db, stmt, nullptr);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (auto* cached = impl_->cache.checkout(sql)) return Statement(impl_->db, cached->stmt, cached);
  TRY(auto statement, prepare_new(sql, /*persistent=*/true));
  if (auto* cached = impl_->cache.insert(sql, statement.stmt_)) {
    statement.stmt_ = nullptr;  // now owned by the cache
    return Statement(impl_->db, cached->stmt, cached);
  }
  return statement;
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  return prepare_new(sql, /*persistent=*/false);
}

Result<void> Connection::sync_journal() {
  constexpr const char* kWhat = "failed to sync the journal";
  // In WAL mode the pager's journal file is the write-ahead log.
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(impl_->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) != SQLITE_OK) {
    return failure(detail::sqlite_error(impl_->db, kWhat));
  }
  if (journal == nullptr || journal->pMethods == nullptr) return success();
  if (const int rc = journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return failure(Error(sqlite3_errstr(rc)).context(kWhat));
  }
  return success();
}

Result<void> Connection::execute_script(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs a NUL-terminated text
  char* message = nullptr;
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return failure(std::move(error.context("failed to run sql script")));
  }
  return success();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(impl_->db) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(impl_->db); }

std::int64_t Connection::changes() const { return sqlite3_changes64(impl_->db); }

int Connection::extended_error_code() const { return sqlite3_extended_errcode(impl_->db); }

std::size_t Connection::cached_statements() const { return impl_->cache.size(); }

sqlite3* Connection::handle() const { return impl_->db; }

}  // namespace support::db
