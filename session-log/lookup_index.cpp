// The lookups that transcript pages and log handles make by event type and by
// tool-use id, kept fast however long the log grows.
//
// None of this is part of the checksummed migrations: a database that holds
// these objects still reads under the plain schema, and a build that does not
// know them leaves them alone (SQLite itself keeps the index and runs the
// triggers, whoever writes). They are created when a log is opened, with IF
// NOT EXISTS so that every open after the first costs a few schema lookups.
//
// `tool_links` maps a tool-use id to the events that carry it: the
// assistant messages holding a "tool_use" block with that id, and the tool
// results naming it. It is filled by triggers on insert; a log written before
// the triggers existed is filled once, in the transaction that creates them.
// Rows whose payload is not valid JSON are left out (and left insertable):
// decoding them fails later, where a corrupt row is reported.
#include "session-log/schema.hpp"

#include "support/db/transaction.hpp"

namespace session_log::store {

using support::Result;

namespace {

constexpr std::string_view kTables =
    "CREATE INDEX IF NOT EXISTS events_by_type ON events (event_type, seq);\n"
    "CREATE TABLE IF NOT EXISTS tool_links (\n"
    "    tool_use_id,\n"
    "    event_type TEXT NOT NULL,\n"
    "    seq        INTEGER NOT NULL,\n"
    "    PRIMARY KEY (tool_use_id, event_type, seq)\n"
    ") WITHOUT ROWID;\n";

// The links of the events `e` as rows of (tool_use_id, event_type, seq);
// `events` is the table expression that `e` ranges over.
std::string call_links(const std::string& events) {
  return "SELECT json_extract(block.value, '$.id'), e.event_type, e.seq\n"
         "  FROM " + events + " AS e, json_each(e.payload, '$.content') AS block\n"
         " WHERE block.type = 'object' AND json_type(block.value, '$.id') = 'text'\n"
         "   AND json_extract(block.value, '$.type') = 'tool_use'";
}
std::string result_links(const std::string& events) {
  return "SELECT json_extract(e.payload, '$.tool_use_id') AS id, e.event_type, e.seq\n"
         "  FROM " + events + " AS e WHERE id IS NOT NULL";
}

using Links = std::string (*)(const std::string&);

struct Linked {
  const char* trigger;
  const char* event_type;
  Links links;
};
constexpr Linked kLinked[] = {{"tool_links_of_calls", "assistant_message", call_links},
                              {"tool_links_of_results", "tool_result", result_links}};

constexpr std::string_view kInsert = "INSERT OR IGNORE INTO tool_links (tool_use_id, event_type, seq)\n";

// Made last, so its presence says that everything else is there.
constexpr std::string_view kTriggerExists =
    "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'tool_links_of_results'";

std::string triggers() {
  std::string out;
  for (const Linked& linked : kLinked) {
    out += "CREATE TRIGGER IF NOT EXISTS " + std::string(linked.trigger) + " AFTER INSERT ON events\n" +
           "WHEN NEW.event_type = '" + linked.event_type + "' AND json_valid(NEW.payload)\nBEGIN\n" +
           std::string(kInsert) +
           linked.links("(SELECT NEW.seq AS seq, NEW.event_type AS event_type, NEW.payload AS payload)") +
           ";\nEND;\n";
  }
  return out;
}

// Links the events already in the log.
std::string backfill() {
  std::string out;
  for (const Linked& linked : kLinked) {
    out += std::string(kInsert) +
           linked.links("(SELECT seq, event_type, payload FROM events WHERE event_type = '" +
                        std::string(linked.event_type) + "' AND json_valid(payload))") +
           ";\n";
  }
  return out;
}

}  // namespace

std::string lookup_index_script() {
  return std::string(kTables) + triggers();
}

Result<void> ensure_lookup_indexes(support::db::Connection& connection) {
  constexpr const char* kWhat = "failed to create the log's lookup indexes";
  {
    // Opened before: nothing to write, so no write lock is taken.
    TRY(auto statement, connection.query(kTriggerExists).context(kWhat));
    TRY(bool row, statement.step().context(kWhat));
    if (row && statement.int64(0) == 1) return support::success();
  }
  TRY(auto transaction,
      support::db::Transaction::begin(connection, support::db::Begin::immediate).context(kWhat));
  {
    // Another handle may have made them since the check above.
    TRY(auto statement, connection.query(kTriggerExists).context(kWhat));
    TRY(bool row, statement.step().context(kWhat));
    if (row && statement.int64(0) == 1) return support::success();
  }
  TRY(connection.execute_script(std::string(kTables) + backfill() + triggers()).context(kWhat));
  TRY(transaction.commit().context(kWhat));
  return support::success();
}

}  // namespace session_log::store
