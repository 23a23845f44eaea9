#pragma once
// The file half of a transcript watcher: from a byte cursor into an agent's
// JSON-lines file (a claude transcript or a codex rollout), the complete lines
// appended since, parsed, and the cursor after them.
//
// The cursor is always 0 or a position just after a line feed. A line still
// being written (no line feed yet) is left for a later read. One read takes at
// most `limit` bytes and ends at the last line feed within them, so a huge
// backlog is taken in slices, one per read, and never held in memory at once.
//
// Synchronous file I/O: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "claude-agent-sdk/jsonl_record.hpp"
#include "session-log/import/rollout_import.hpp"
#include "support/error.hpp"

namespace session_log::import {

// The most one read takes from the file.
inline constexpr std::uint64_t kWatchReadLimit = std::uint64_t{64} << 20;

// What one read found past the cursor.
struct WatchBatch {
  std::vector<claude::jsonl::JsonlRecord> records;  // a claude transcript's
  std::vector<std::uint64_t> offsets;               // where each record's line starts
  std::vector<RolloutLine> lines;                   // a codex rollout's
  std::int64_t next_cursor = 0;                     // just after the last line taken
  std::uint64_t unreadable = 0;                     // lines passed over unread
  bool operator==(const WatchBatch&) const = delete;
};

// What a file that cannot be looked at means to a reader. The agent's own
// file does not exist until the agent writes it, so its absence is nothing
// new; a file a client named should be there, so its absence is a failure
// the reader reports at every poll.
enum class MissingFile { nothing_new, fails };

// The complete lines of `path` from `cursor` on, parsed as rollout lines
// (`codex`) or transcript records, with the cursor after them; none when
// there is nothing new: the file cannot be looked at (it may not exist yet;
// with `MissingFile::fails` that fails with "failed to read jsonl metadata"
// over the I/O error instead), it ends at the cursor, or no line is complete. A file shorter than the
// cursor was rewritten: a warning is logged and it is read from 0 (the
// reset reaches the store only with the next cursor). A line that does not
// parse, or a single line longer than `limit` (once its line feed is there),
// is passed over with a warning that names where it starts, and counted in
// `unreadable`: it can never hold the cursor back for good. A path that is no
// regular file once links are followed (a directory, FIFO, socket or device)
// fails with "jsonl is not a regular file: {path}", never blocking on it.
// Fails with "failed to open jsonl",
// "failed to seek jsonl" or "failed to read jsonl tail" over the I/O error.
support::Result<std::optional<WatchBatch>> read_new_records(const std::filesystem::path& path,
                                                            std::int64_t cursor, bool codex,
                                                            std::uint64_t limit = kWatchReadLimit,
                                                            MissingFile missing = MissingFile::nothing_new);

}  // namespace session_log::import
