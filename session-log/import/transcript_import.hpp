#pragma once
// Bringing claude transcript records into a session's log.
//
// Every record that reaches the log is entered in `jsonl_map` under its uuid
// (a record yielding several events under the last of them), together with
// its events in one transaction, and a record whose uuid is mapped already is
// passed over: reading the same lines again never appends their events twice.
// The import follows the transcript's chain of parent uuids and keeps a tip,
// the uuid of the main-chain record at which the log's conversation stands
// (`tip_uuid` of `import_state`); when the transcript's conversation moves
// back to an earlier record, a `rollback` makes the log's effective list
// follow. With `live` set (a session the daemon drives itself), a record is
// first looked for among the events the daemon already recorded from the
// agent's output and mapped to that event instead of appended again.
//
// Synchronous like the store it writes: run it on the blocking pool.
#include "session-log/import/import_options.hpp"
#include "session-log/import/import_summary.hpp"
#include "session-log/import/record_events.hpp"
#include "session-log/session_db.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace session_log::import {

// Imports `records` (in transcript order) into `log`. The summary's
// `ai_title` is the trimmed text of the batch's last non-blank "ai-title"
// record; `skipped` counts the records passed over. Side-chain records yield
// events only with `live` false and their sub-agent in `subagents`, on the
// stream of the tool use that started it. A main-chain record whose parent
// the log does not know follows the tip.
//
// Records are committed in groups (`options.bounds`), each record's events,
// identity rows and mark atomic and in order: the mark keeps where the tip
// stood once the record was taken in, and a record met again (already
// mapped) restores it, so a re-read of lines that were taken in before, after
// a crash or with a stale cursor, makes the decisions the first reading made
// and appends nothing. At the end `import_state` gets the tip (and
// `options.next_offset` when set) in the last group. The first store failure
// ends the call: the groups committed before it stay, the failing one is
// rolled back whole, and `import_state` is not touched.
support::Result<ImportSummary> import_records(SessionLog& log, std::span<const JsonlRecord> records,
                                              const Subagents& subagents, bool live,
                                              const ImportOptions& options = {});

}  // namespace session_log::import
