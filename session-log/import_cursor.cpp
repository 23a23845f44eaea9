// The transcript import cursor and the map from transcript identities to seqs.
// Each operation is one statement, its own transaction.
#include "session-log/session_db.hpp"

namespace session_log {

using support::Result;

namespace {

// The cursor is the single row with id 1; with no row yet, `import_state` returns a default
// `ImportState`, and `tip_uuid` may be NULL.
constexpr std::string_view kReadCursor = "SELECT byte_offset, tip_uuid FROM import_state WHERE id = 1";
// OR REPLACE rewrites the whole row, so the offset and the tip change together in one statement.
constexpr std::string_view kWriteCursor =
    "INSERT OR REPLACE INTO import_state (id, byte_offset, tip_uuid) VALUES (1, ?1, ?2)";
// Upserts that touch one column: the other column keeps whatever the last
// writer of it left, even if that writer committed a moment ago.
constexpr std::string_view kWriteOffset =
    "INSERT INTO import_state (id, byte_offset, tip_uuid) VALUES (1, ?1, NULL)\n"
    "ON CONFLICT (id) DO UPDATE SET byte_offset = excluded.byte_offset";
// On a first insert the offset starts at 0; for example, a fresh database given tip "a" then holds
// (1, 0, "a").
constexpr std::string_view kWriteTip =
    "INSERT INTO import_state (id, byte_offset, tip_uuid) VALUES (1, 0, ?1)\n"
    "ON CONFLICT (id) DO UPDATE SET tip_uuid = excluded.tip_uuid";
// When the insert conflicts with a uniqueness constraint of `jsonl_map`, OR REPLACE swaps the old
// row out instead of failing.
constexpr std::string_view kMapIdentity = "INSERT OR REPLACE INTO jsonl_map (uuid, seq) VALUES (?1, ?2)";
constexpr std::string_view kReadMark = "SELECT tip_uuid, tip_seq FROM import_marks WHERE record = ?1";
constexpr std::string_view kWriteMark =
    "INSERT OR REPLACE INTO import_marks (record, tip_uuid, tip_seq) VALUES (?1, ?2, ?3)";
constexpr std::string_view kSeqForIdentity = "SELECT seq FROM jsonl_map WHERE uuid = ?1";
// The join keeps only mappings whose event is a user_message, and rowid order lets the earliest
// mapping of a seq be read first.
constexpr std::string_view kUserMessageIdentities =
    "SELECT jsonl_map.seq, jsonl_map.uuid FROM jsonl_map\n"
    "             JOIN events ON events.seq = jsonl_map.seq\n"
    "             WHERE events.event_type = 'user_message'\n"
    "             ORDER BY jsonl_map.rowid";
// Every mapping comes back in rowid order, including those to events that are not user messages.
constexpr std::string_view kAllMappings = "SELECT uuid, seq FROM jsonl_map ORDER BY rowid";

// Acquires a pooled connection and runs one statement, binding `args` to ?1, ?2 and so on in
// order; either failure is tagged with `what`.
template <class... Args>
Result<void> write(support::db::Pool& pool, std::string_view sql, const char* what,
                   const Args&... args) {
  TRY(auto connection, pool.acquire().context(what));
  TRY(connection->execute(sql, args...).context(what));
  return support::success();
}

}  // namespace

// The tip column is read as an optional, so a NULL tip comes back as nullopt.
Result<ImportState> SessionLog::import_state() {
  constexpr const char* kWhat = "failed to read import state";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kReadCursor).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  if (!row) return ImportState{};
  return ImportState{statement.int64(0), statement.get<std::optional<std::string>>(1)};
}

// Both columns are written in one statement, so no reader sees one of them updated without the
// other.
Result<void> SessionLog::set_import_state(std::int64_t byte_offset,
                                          std::optional<std::string_view> tip_uuid) {
  return write(pool_, kWriteCursor, "failed to write import state", byte_offset, tip_uuid);
}

// The tip keeps whatever value it last had, or NULL if the row is new.
Result<void> SessionLog::set_import_offset(std::int64_t byte_offset) {
  return write(pool_, kWriteOffset, "failed to write import state", byte_offset);
}

// The offset keeps whatever value it last had, or 0 if the row is new.
Result<void> SessionLog::set_import_tip(std::optional<std::string_view> tip_uuid) {
  return write(pool_, kWriteTip, "failed to write import state", tip_uuid);
}

// Returns none when `record` has no mark; a NULL tip inside a row becomes an empty optional in the
// mark.
Result<std::optional<ImportMark>> SessionLog::import_mark(std::string_view record) {
  constexpr const char* kWhat = "failed to read import mark";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kReadMark, record).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  if (!row) return std::optional<ImportMark>();
  return std::optional<ImportMark>(
      ImportMark{statement.get<std::optional<std::string>>(0), statement.int64(1)});
}

Result<void> SessionLog::set_import_mark(std::string_view record, const ImportMark& mark) {
  return write(pool_, kWriteMark, "failed to write import mark", record, mark.tip_uuid, mark.tip_seq);
}

Result<void> SessionLog::map_jsonl_uuid(std::string_view uuid, std::int64_t seq) {
  return write(pool_, kMapIdentity, "failed to record jsonl uuid mapping", uuid, seq);
}

// Returns none when `uuid` has no mapping.
Result<std::optional<std::int64_t>> SessionLog::seq_for_jsonl_uuid(std::string_view uuid) {
  constexpr const char* kWhat = "failed to look up jsonl uuid";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kSeqForIdentity, uuid).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  if (!row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(statement.int64(0));
}

// The result is keyed by seq; for example, rows (5, "a") and then (5, "b") give {5: "a"}.
Result<std::map<std::int64_t, std::string>> SessionLog::user_message_jsonl_uuids() {
  constexpr const char* kWhat = "failed to read user message jsonl uuids";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kUserMessageIdentities).context(kWhat));
  std::map<std::int64_t, std::string> identities;
  for (;;) {
    TRY(bool row, statement.step().context(kWhat));
    if (!row) break;
    // The first mapping row of a message wins; later ones are skipped.
    identities.try_emplace(statement.int64(0), statement.text(1));
  }
  return identities;
}

// Duplicates of a seq are kept here, in the order the query returns them.
Result<std::vector<std::pair<std::string, std::int64_t>>> SessionLog::jsonl_mappings() {
  constexpr const char* kWhat = "failed to read jsonl uuid mappings";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kAllMappings).context(kWhat));
  std::vector<std::pair<std::string, std::int64_t>> mappings;
  for (;;) {
    TRY(bool row, statement.step().context(kWhat));
    if (!row) break;
    mappings.emplace_back(statement.text(0), statement.int64(1));
  }
  return mappings;
}

}  // namespace session_log
