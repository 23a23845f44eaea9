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
// stream of the tool use that started it. At the end `import_state` gets the
// tip, keeping the `byte_offset` it holds (the caller's read position). The
// first store failure ends the call: what was written before it stays (each
// record whole or not at all), `import_state` is not touched, and a repeated
// call passes over every record that was mapped.
support::Result<ImportSummary> import_records(SessionLog& log, std::span<const JsonlRecord> records,
                                              const Subagents& subagents, bool live);

}  // namespace session_log::import
