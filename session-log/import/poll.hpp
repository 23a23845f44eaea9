#pragma once
// One poll of a transcript watcher: the complete lines that a claude
// transcript or a codex rollout gained past the cursor stored in the log,
// imported, with the cursor moved past them in the import's last
// transaction. A poll cut short (a crash, a failing store) leaves the log
// at the end of a commit group and the cursor where it was; the next poll
// reads the same lines again and the import's identities and marks make it
// give the log that an uninterrupted poll would have given.
//
// Synchronous file and database work: run it on the blocking pool.
#include "session-log/import/grouped_commits.hpp"
#include "session-log/import/import_summary.hpp"
#include "session-log/import/watch.hpp"
#include "session-log/session_db.hpp"

#include <filesystem>

namespace session_log::import {

// Imports what `path` gained past the cursor (`codex`: a rollout, else a
// transcript; `live`: the daemon drives the session itself); the empty
// summary when nothing was new. `missing` says whether a file that cannot be
// looked at is nothing new or a failed poll (watch.hpp). The summary's `unreadable` counts the lines
// passed over because they could not be read.
support::Result<ImportSummary> poll_transcript(SessionLog& log, const std::filesystem::path& path,
                                               bool codex, bool live, GroupBounds bounds = {},
                                               MissingFile missing = MissingFile::nothing_new);

}  // namespace session_log::import
