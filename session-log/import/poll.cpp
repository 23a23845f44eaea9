/*
 * Reads the complete lines that a Claude transcript or Codex rollout gained past the byte offset
 * stored in the log, and hands them to the matching importer. The importer also gets the next
 * cursor and the per-line offsets, so the import itself moves the cursor.
 */
#include "session-log/import/poll.hpp"

#include "session-log/import/rollout_import.hpp"
#include "session-log/import/transcript_import.hpp"
#include "session-log/import/watch.hpp"

namespace session_log::import {

support::Result<ImportSummary> poll_transcript(SessionLog& log, const std::filesystem::path& path,
                                               bool codex, bool live, GroupBounds bounds,
                                               MissingFile missing) {
  TRY(auto cursor, log.import_state());
  TRY(auto batch, read_new_records(path, cursor.byte_offset, codex, kWatchReadLimit, missing));
  // No batch means nothing new to import, so the empty summary is returned without opening a
  // transaction.
  if (!batch) return ImportSummary{};
  ImportOptions options{.next_offset = batch->next_cursor, .offsets = batch->offsets, .bounds = bounds};
  ImportSummary summary;
  if (codex) {
    TRY(summary, import_rollout_lines(log, batch->lines, live, options));
  } else {
    TRY(summary, import_records(log, batch->records, {}, live, options));
  }
  // The importers only see lines that were read, so the count of passed-over lines comes from the
  // read.
  summary.unreadable = batch->unreadable;
  return summary;
}

}  // namespace session_log::import
