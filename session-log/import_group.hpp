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
// event that is not durable. A group that ends without a commit is rolled
// back whole: the log is as it was when the group began.
#include "session-log/session_db.hpp"
#include "support/db/transaction.hpp"

#include <memory>
#include <optional>

namespace session_log {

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

  // Commits the group and then broadcasts its events. On failure nothing of
  // the group stays and nothing is broadcast ("failed to commit import
  // group"). Call at most once.
  support::Result<void> commit();

 private:
  ImportGroup(SessionLog& log, support::db::PooledConnection connection);

  SessionLog& log_;
  support::db::PooledConnection connection_;
  std::optional<support::db::Transaction> transaction_;
  std::optional<support::db::PoolPin> pin_;
};

}  // namespace session_log
