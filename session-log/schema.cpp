/*
 * Declares the session database schema as an ordered list of numbered migrations, each with a name
 * and its SQL. The list runs from the event table, through the transcript-import tables, to the
 * two pending-rollback intent tables. `session_migrations` hands the list out as a read-only span
 * over a static array.
 */
#include "session-log/schema.hpp"

#include <array>

namespace session_log::store {
namespace {

// `seq INTEGER PRIMARY KEY` is the rowid, so an insert that omits it gets the next number.
// `stream` may be NULL.
constexpr std::string_view kInitial =
    "CREATE TABLE events (\n"
    "    seq        INTEGER PRIMARY KEY,\n"
    "    stream     TEXT,\n"
    "    event_type TEXT NOT NULL,\n"
    "    payload    TEXT NOT NULL,\n"
    "    created_at TEXT NOT NULL\n"
    ");\n";

// `CHECK (id = 1)` limits `import_state` to a single cursor row.
constexpr std::string_view kJsonlImport =
    "-- jsonl record uuid \xE2\x86\x92 log seq; makes imports idempotent under re-reads\n"
    "CREATE TABLE jsonl_map (\n"
    "    uuid TEXT PRIMARY KEY,\n"
    "    seq  INTEGER NOT NULL\n"
    ");\n"
    "\n"
    "-- tail-watcher cursor: byte offset into the jsonl + active tip uuid\n"
    "CREATE TABLE import_state (\n"
    "    id          INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    byte_offset INTEGER NOT NULL,\n"
    "    tip_uuid    TEXT\n"
    ");\n";

// `CHECK (singleton = 1)` together with the primary key allows at most one pending rollback.
constexpr std::string_view kCodexPendingRollback =
    "-- Durable intent for reconciling an ambiguous Codex thread/rollback result.\n"
    "-- A singleton row blocks further upstream work until thread/resume proves\n"
    "-- whether the requested turn removal happened.\n"
    "CREATE TABLE codex_pending_rollback (\n"
    "    singleton       INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    to_seq          INTEGER NOT NULL,\n"
    "    before_turn_ids TEXT NOT NULL,\n"
    "    after_turn_ids  TEXT NOT NULL\n"
    ");\n";

// The same singleton rule holds here: at most one pending rewind at a time.
constexpr std::string_view kClaudePendingRewind =
    "-- Durable intent for a claude rewind asked for but not yet answered. The CLI\n"
    "-- writes its cut to the transcript as a `last-prompt` record marked\n"
    "-- `rewound`; if its answer never reaches the harness, the next start looks\n"
    "-- for that record past `jsonl_offset` to learn whether the cut happened.\n"
    "CREATE TABLE claude_pending_rewind (\n"
    "    singleton    INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    to_seq       INTEGER NOT NULL,\n"
    "    jsonl_offset INTEGER NOT NULL\n"
    ");\n";

// `tip_seq` is required, while `tip_uuid` may be NULL.
constexpr std::string_view kImportMarks =
    "-- Where a transcript import stood once it had taken a record in: the tip\n"
    "-- uuid and its seq. A re-read that passes over the record goes on from\n"
    "-- there, so an import resumed after a crash makes the decisions that an\n"
    "-- uninterrupted one made. Keyed by the record's uuid, or by its position\n"
    "-- in the transcript for a record that has none.\n"
    "CREATE TABLE import_marks (\n"
    "    record   TEXT PRIMARY KEY,\n"
    "    tip_uuid TEXT,\n"
    "    tip_seq  INTEGER NOT NULL\n"
    ");\n";

// Numbers run 1 to 5 in order, and the array size must equal the entry count. A new step goes at
// the end with the next number.
constexpr std::array<support::db::Migration, 5> kMigrations = {{
    {1, "initial", kInitial},
    {2, "jsonl import", kJsonlImport},
    {3, "codex pending rollback", kCodexPendingRollback},
    {4, "claude pending rewind", kClaudePendingRewind},
    {5, "import marks", kImportMarks},
}};

}  // namespace

// The span points at a static array, so it stays valid for the whole program.
std::span<const support::db::Migration> session_migrations() { return kMigrations; }

}  // namespace session_log::store
