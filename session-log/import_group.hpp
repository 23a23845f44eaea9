#pragma once
// Several imported records committed in one transaction.
//
// A durable import that committed each record on its own would run at the
// disk's sync rate, whatever the code does. A group takes one connection of
// the log's pool, begins an IMMEDIATE transaction on it (the group reads
// before it writes) and pins it to the calling thread: every operation of the
// log on that thread (lookups, appends, identity rows, marks, the import
// cursor) then runs on that connection, inside the group, and sees the
// group's own writes. The writer lock is held while the group is open, so
// the importer keeps groups short.
//
// Appends inside a group are not broadcast at once: their events go out when
// the group commits, and never when it does not, so no subscriber sees an
// event that is not committed. A group that ends without a commit is rolled
// back whole: the log is as it was when the group began.
//
// A group commits without waiting for the disk (synchronous NORMAL: the WAL
// is written, not synced), and an import syncs the WAL once, with its last
// group (`GroupSync::full`), which makes every group before it durable too.
// A group not yet synced survives the daemon's own crash; only a crash of the
// machine can lose it, and then it goes with every commit after it (the WAL
// is read back only up to its first torn frame), so the log is at the start
// of a group, whose import position it holds: reading the same lines again
// appends the same events in the same order. A client may have been sent
// such events; the re-read gives them again, as they were. So an import waits
// for the disk once, not once a group.
#include "session-log/session_db.hpp"
#include "support/db/transaction.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace session_log {

// Whether a group's commit waits for the disk: the last group of an import
// does, and so makes the groups before it durable.
enum class GroupSync { full, deferred };

class ImportGroup {
 public:
  // Begins a group on `log`, which must outlive it; the calling thread's
  // operations on `log` run inside it until it ends. Fails with "failed to
  // begin import group".
  static support::Result<std::unique_ptr<ImportGroup>> begin(SessionLog& log);
  ImportGroup(const ImportGroup&) = delete;
  ImportGroup& operator=(const ImportGroup&) = delete;
  // Rolls back a group that was not committed.
  ~ImportGroup();

  // Commits the group, broadcasts its events and, with `GroupSync::full`,
  // syncs the WAL. When the commit fails nothing of the group stays and
  // nothing is broadcast ("failed to commit import group"); a sync that fails
  // after it is reported, the group staying committed. Call at most once.
  support::Result<void> commit(GroupSync sync);

 private:
  ImportGroup(SessionLog& log, support::db::PooledConnection connection);
  // Puts the connection's own synchronous level back.
  support::Result<void> restore_level();

  SessionLog& log_;
  support::db::PooledConnection connection_;
  std::optional<support::db::Transaction> transaction_;
  std::optional<support::db::PoolPin> pin_;
  // The connection's own synchronous level, while the group runs at NORMAL.
  std::optional<std::int64_t> level_;
};

}  // namespace session_log
