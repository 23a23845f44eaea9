#pragma once
// The store root: where every session's database, the shared blobs and the
// uploads live, and the door through which a session's log is opened.
//
//   <root>/<session id>.db   (+ -wal, -shm)   one session's event log
//   <root>/blobs                               blobs shared by all sessions
//   <root>/uploads/<session id>                a session's uploaded files
//   <root>/catalog.db                          the catalog, not a session
//
// The store keeps no state beyond its root and holds no open file, so any
// number of threads may use one at once.
#include "session-log/session_db.hpp"
#include "support/error.hpp"
#include "support/file_sync.hpp"
#include "support/uuid.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace session_log {

class SessionStore {
 public:
  // `clock` and `sync` must outlive the store.
  explicit SessionStore(std::filesystem::path root, const support::Clock& clock = support::real_clock(),
                        const support::FileSync& sync = support::system_file_sync())
      : root_(std::move(root)), clock_(&clock), sync_(&sync) {}

  const std::filesystem::path& root() const { return root_; }

  // Where the session's database is, for every use of it (open, delete,
  // rebuild): `<root>/<id>.db` with the id in lower-case hyphenated form when
  // that exists; else an entry that the listing reads as this id under
  // another name (upper case, braces, URN form), the first such name in byte
  // order, so that a session never gets a second, empty database beside its
  // existing one; else `<root>/<id>.db`, where a new one goes. A root that
  // cannot be read fails ("cannot read the session store") rather than
  // passing for one without such a file.
  support::Result<std::filesystem::path> db_path(const support::Uuid& session_id) const;
  std::filesystem::path blobs_dir() const;
  std::filesystem::path uploads_dir(const support::Uuid& session_id) const;

  // The ids of the session databases in the root, in directory order, neither
  // sorted nor freed of duplicates: every entry named `<id>.db` with the id in
  // any standard UUID text form. A missing root lists nothing.
  support::Result<std::vector<support::Uuid>> list_sessions() const;

  // Opens (creating the root and the database when missing) and migrates the
  // session's log at `db_path`. A root or database created here is synced
  // into its directory, so that it outlasts a power loss.
  support::Result<std::shared_ptr<SessionLog>> open(const support::Uuid& session_id) const;

 private:
  std::filesystem::path root_;
  const support::Clock* clock_;
  const support::FileSync* sync_;
};

}  // namespace session_log
