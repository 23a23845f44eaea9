/*
 * Runs an import group: `begin` takes a connection from the log's pool, lowers its synchronous
 * level to NORMAL when it is higher, begins an IMMEDIATE transaction and pins the connection to
 * the calling thread. `commit` releases the pin, commits, broadcasts the grouped events, restores
 * the level and, with `GroupSync::full`, syncs the journal. The destructor undoes the same steps
 * in the same order and drops the events held back. `level_` holds the saved level only when it
 * was lowered, so `restore_level` does nothing otherwise.
 */
#include "session-log/import_group.hpp"

namespace session_log {

using support::Result;

namespace {

// SQLite's synchronous levels are OFF 0, NORMAL 1, FULL 2 and EXTRA 3.
constexpr std::int64_t kSynchronousNormal = 1;

// The connection's synchronous level, as its pragma reports it (0 to 3).
Result<std::int64_t> synchronous_level(support::db::Connection& connection) {
  TRY(auto statement, connection.prepare_uncached("PRAGMA synchronous"));
  TRY(const bool row, statement.step());
  if (!row) return support::failure("the synchronous level is not known");
  return statement.int64(0);
}

// The level can only change outside a transaction.
Result<void> set_synchronous_level(support::db::Connection& connection, std::int64_t level) {
  return connection.execute_script("PRAGMA synchronous = " + std::to_string(level));
}

}  // namespace

ImportGroup::ImportGroup(SessionLog& log, support::db::PooledConnection connection)
    : log_(log), connection_(std::move(connection)) {}

Result<std::unique_ptr<ImportGroup>> ImportGroup::begin(SessionLog& log) {
  constexpr const char* kWhat = "failed to begin import group";
  TRY(auto connection, log.pool().acquire().context(kWhat));
  // A connection already inside a transaction cannot begin the group's own, and its level could
  // not be changed either.
  if (connection->in_transaction()) return support::failure(std::string(kWhat) + ": one is open already");
  std::unique_ptr<ImportGroup> group(new ImportGroup(log, std::move(connection)));
  TRY(const auto level, synchronous_level(*group->connection_).context(kWhat));
  // For example, a connection at FULL (2) is lowered to 1 and 2 is kept in `level_`; one at OFF or
  // NORMAL keeps its level and `level_` stays empty.
  if (level > kSynchronousNormal) {
    TRY(set_synchronous_level(*group->connection_, kSynchronousNormal).context(kWhat));
    group->level_ = level;
  }
  // The level is changed before the transaction begins because it cannot change inside one; if
  // this step fails, the destructor of `group` still puts the level back.
  TRY(auto transaction,
      support::db::Transaction::begin(*group->connection_, support::db::Begin::immediate).context(kWhat));
  group->transaction_.emplace(std::move(transaction));
  // The pin comes last, so a group that failed to begin never leaves the connection pinned to the
  // thread.
  group->pin_.emplace(log.pool().pin(group->connection_));
  return group;
}

ImportGroup::~ImportGroup() {
  // The transaction is rolled back before the level is restored, because the level can only change
  // outside a transaction.
  pin_.reset();
  transaction_.reset();  // rolls back when not committed
  (void)restore_level();
  log_.drop_grouped();
}

Result<void> ImportGroup::restore_level() {
  if (!level_) return support::success();
  TRY(set_synchronous_level(*connection_, *level_));
  level_.reset();
  return support::success();
}

Result<void> ImportGroup::commit(GroupSync sync) {
  constexpr const char* kWhat = "failed to commit import group";
  // The pin is released even when the commit below fails or the group has already ended.
  pin_.reset();
  if (!transaction_) return support::failure(std::string(kWhat) + ": it has ended");
  TRY(transaction_->commit().context(kWhat));
  transaction_.reset();
  // Committed: its events are the log's now, whatever follows.
  log_.broadcast_grouped();
  // A failure here is reported although the group stays committed and its events are already
  // broadcast.
  TRY(restore_level().context("failed to restore the synchronous level after an import group"));
  if (sync == GroupSync::full) {
    TRY(connection_->sync_journal().context(kWhat));
  }
  return support::success();
}

}  // namespace session_log
