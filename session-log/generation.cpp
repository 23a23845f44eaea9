/*
 * Appends a rebuilt generation after the log's head and repoints the transcript import state at
 * it. All of this runs inside one transaction that first checks the head has not moved, so a
 * failure at any step reaches no commit.
 */
#include "session-log/generation.hpp"

#include "support/db/transaction.hpp"

namespace session_log {

using support::Result;

bool operator==(const GenerationEvent& a, const GenerationEvent& b) {
  // Compares all three members, so equal payloads at different times or on different streams are
  // different events.
  return a.created_at == b.created_at && a.stream == b.stream && a.payload == b.payload;
}

namespace store {

namespace {

// COALESCE turns an empty log's NULL into 0, so a generation built over an empty log passes the
// check with head 0.
constexpr std::string_view kHeadSeq = "SELECT COALESCE(MAX(seq), 0) FROM events";
constexpr std::string_view kInsertAt =
    "INSERT INTO events (seq, stream, event_type, payload, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kClearMappings = "DELETE FROM jsonl_map";
// The marks name seqs of the generations before; a re-read of the rebuilt
// transcript starts from the cursor written here instead.
constexpr std::string_view kClearMarks = "DELETE FROM import_marks";
constexpr std::string_view kInsertMapping = "INSERT INTO jsonl_map (uuid, seq) VALUES (?1, ?2)";
constexpr std::string_view kWriteCursor =
    "INSERT OR REPLACE INTO import_state (id, byte_offset, tip_uuid) VALUES (1, ?1, ?2)";

}  // namespace

Result<void> append_generation(SessionLog& log, std::int64_t head, std::span<const GenerationEvent> events,
                               std::span<const std::pair<std::string, std::int64_t>> mappings,
                               std::int64_t byte_offset, std::optional<std::string_view> tip_uuid) {
  TRY(auto connection, log.pool().acquire().context("failed to begin generation"));
  TRY(auto transaction, support::db::Transaction::begin(*connection, support::db::Begin::immediate)
                            .context("failed to begin generation"));
  {
    TRY(auto statement, connection->query(kHeadSeq).context("failed to read head seq"));
    TRY(statement.step().context("failed to read head seq"));
    const std::int64_t current = statement.int64(0);
    // Seqs are assigned from `head`, so a head that moved since the generation was built refuses
    // the whole append before any row is written.
    if (current != head) {
      return support::failure("the log moved from " + std::to_string(head) + " to " + std::to_string(current) +
                              " while the generation was built");
    }
  }
  std::int64_t seq = head;
  for (const GenerationEvent& event : events) {
    TRY(auto text, payload_json(event.payload));
    // The pre-increment gives the first event head + 1: with head 10 and three events, the rows
    // take seqs 11, 12 and 13.
    TRY(connection->execute(kInsertAt, ++seq, event.stream, event.payload.tag(), text, event.created_at)
            .context("failed to append generation"));
  }
  TRY(connection->execute(kClearMappings).context("failed to clear jsonl uuid mappings"));
  for (const auto& [uuid, mapped] : mappings) {
    TRY(connection->execute(kInsertMapping, uuid, mapped).context("failed to map generation"));
  }
  TRY(connection->execute(kClearMarks).context("failed to clear import marks"));
  TRY(connection->execute(kWriteCursor, byte_offset, tip_uuid).context("failed to write import state"));
  TRY(clear_pending_rollbacks(*connection));
  TRY(transaction.commit().context("failed to commit generation"));
  // Runs only after a successful commit; the value, head + 1, is the seq the first new event took.
  log.set_generation(head + 1);
  return support::success();
}

}  // namespace store
}  // namespace session_log
