// The lookups that transcript pages and log handles make by event type and by
// tool-use id, kept fast however long the log grows.
//
// None of this is part of the checksummed migrations: a database that holds
// these objects still reads under the plain schema, and a build that does not
// know them leaves them alone. They are created when a log is opened, with IF
// NOT EXISTS, so every open after the first costs a few schema lookups.
//
// `rare_events_by_type` holds every event but the three kinds that make up
// nearly all of a log, so appending those costs no index write. A query uses
// it only when its WHERE clause holds the index's condition word for word;
// every query by a rare type says so with RARE_EVENT_TYPES.
//
// `tool_results_by_seq` holds the seqs of the tool results, the one common
// kind that a lookup by type asks for (the newest event that can change an
// older transcript page); without it, finding the newest result below a seq
// walks back over every event above it, the whole log when there is none.
// Its entries go in at the right edge of the tree, as seqs only grow.
//
// `tool_links` maps a tool-use id to the events that carry it: the assistant
// messages holding a "tool_use" block with that id, and the tool results
// naming it. Appends link their own events in their transaction (no trigger:
// a trigger makes SQLite keep a statement journal for every insert, which
// cost more than the insert). `tool_links_state.linked_to` is a seq up to
// which every event is linked; an open links the events above it, which only
// a writer that does not know the table leaves unlinked (or, at most, the
// plain messages appended since the last link). Rows whose payload is not
// valid JSON are left out: decoding them fails later, where a corrupt row is
// reported.
#include "session-log/schema.hpp"

#include "support/db/transaction.hpp"

namespace session_log::store {

using support::Result;

namespace {

constexpr std::string_view kTables =
    "CREATE INDEX IF NOT EXISTS rare_events_by_type ON events (event_type, seq)\n"
    "WHERE " RARE_EVENT_TYPES ";\n"
    "CREATE INDEX IF NOT EXISTS tool_results_by_seq ON events (seq)\n"
    "WHERE event_type = 'tool_result';\n"
    "CREATE TABLE IF NOT EXISTS tool_links (\n"
    "    tool_use_id,\n"
    "    event_type TEXT NOT NULL,\n"
    "    seq        INTEGER NOT NULL,\n"
    "    PRIMARY KEY (tool_use_id, event_type, seq)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS tool_links_state (\n"
    "    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "    linked_to INTEGER NOT NULL\n"
    ");\n";

// The links of the events above ?1, as the appends make them: the string ids
// of the "tool_use" blocks of a message, the id a result names. A message
// whose text names no "tool_use" (the writer never escapes a plain ASCII
// letter) is passed over unparsed.
constexpr std::string_view kLinkAbove =
    "INSERT OR IGNORE INTO tool_links (tool_use_id, event_type, seq)\n"
    "SELECT json_extract(block.value, '$.id'), e.event_type, e.seq\n"
    "  FROM events AS e, json_each(e.payload, '$.content') AS block\n"
    " WHERE e.seq > ?1 AND e.event_type = 'assistant_message'\n"
    "   AND instr(e.payload, '\"tool_use\"') > 0 AND json_valid(e.payload)\n"
    "   AND block.type = 'object' AND json_type(block.value, '$.id') = 'text'\n"
    "   AND json_extract(block.value, '$.type') = 'tool_use'\n"
    "UNION ALL\n"
    "SELECT json_extract(e.payload, '$.tool_use_id'), e.event_type, e.seq\n"
    "  FROM events AS e\n"
    " WHERE e.seq > ?1 AND e.event_type = 'tool_result' AND json_valid(e.payload)\n"
    "   AND json_extract(e.payload, '$.tool_use_id') IS NOT NULL";
constexpr std::string_view kLinkedTo =
    "SELECT (SELECT linked_to FROM tool_links_state WHERE singleton = 1),\n"
    "       (SELECT COALESCE(MAX(seq), 0) FROM events)";
constexpr std::string_view kSetLinkedTo =
    "INSERT OR REPLACE INTO tool_links_state (singleton, linked_to) VALUES (1, ?1)";
constexpr std::string_view kLink =
    "INSERT OR IGNORE INTO tool_links (tool_use_id, event_type, seq) VALUES (?1, ?2, ?3)";

// The seq up to which events are linked (0 when never) and the head.
Result<std::pair<std::int64_t, std::int64_t>> linked_to(support::db::Connection& connection,
                                                        const char* what) {
  TRY(auto statement, connection.query(kLinkedTo).context(what));
  TRY(bool row, statement.step().context(what));
  if (!row) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return std::pair{statement.is_null(0) ? std::int64_t{0} : statement.int64(0), statement.int64(1)};
}

}  // namespace

std::string lookup_index_script() { return std::string(kTables); }

Result<void> ensure_lookup_indexes(support::db::Connection& connection) {
  constexpr const char* kWhat = "failed to create the log's lookup indexes";
  TRY(connection.execute_script(kTables).context(kWhat));
  {
    // Nothing to link: no write lock is taken.
    TRY(const auto state, linked_to(connection, kWhat));
    if (state.first >= state.second) return support::success();
  }
  TRY(auto transaction,
      support::db::Transaction::begin(connection, support::db::Begin::immediate).context(kWhat));
  TRY(const auto state, linked_to(connection, kWhat));  // another open may have linked them
  if (state.first >= state.second) return support::success();
  TRY(connection.execute(kLinkAbove, state.first).context(kWhat));
  TRY(connection.execute(kSetLinkedTo, state.second).context(kWhat));
  TRY(transaction.commit().context(kWhat));
  return support::success();
}

Result<void> link_tool_use(support::db::Connection& connection, std::string_view tool_use_id,
                           std::string_view event_type, std::int64_t seq) {
  TRY(connection.execute(kLink, tool_use_id, event_type, seq).context("failed to link a tool use"));
  return support::success();
}

Result<void> mark_linked_to(support::db::Connection& connection, std::int64_t seq) {
  TRY(connection.execute(kSetLinkedTo, seq).context("failed to link a tool use"));
  return support::success();
}

}  // namespace session_log::store
