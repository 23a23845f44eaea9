// Durable intents of agent-side rollbacks: recorded before the agent is asked,
// then completed (the `rollback` event and the deletion of the intent in one
// transaction) or cleared once the answer is known.
#include "session-log/session_db.hpp"

#include "support/db/transaction.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace session_log {

using support::Result;
using support::db::Begin;
using support::db::Transaction;

namespace {

// This is a plain `INSERT` into a table whose key is held to 1. While an intent is pending, a
// second record fails with a constraint error instead of replacing it.
constexpr std::string_view kRecordCodex =
    "INSERT INTO codex_pending_rollback\n"
    "                 (singleton, to_seq, before_turn_ids, after_turn_ids)\n"
    "             VALUES (1, ?1, ?2, ?3)";
constexpr std::string_view kReadCodex =
    "SELECT to_seq, before_turn_ids, after_turn_ids\n"
    "             FROM codex_pending_rollback WHERE singleton = 1";
// `INSERT OR REPLACE`: a new rewind request overwrites any pending one.
constexpr std::string_view kRecordClaude =
    "INSERT OR REPLACE INTO claude_pending_rewind (singleton, to_seq, jsonl_offset)\n"
    "             VALUES (1, ?1, ?2)";
constexpr std::string_view kReadClaude =
    "SELECT to_seq, jsonl_offset FROM claude_pending_rewind WHERE singleton = 1";
// The stream is always NULL, and the seq is left to `INTEGER PRIMARY KEY`, read back through
// `last_insert_rowid`.
constexpr std::string_view kInsertRollback =
    "INSERT INTO events (stream, event_type, payload, created_at)\n"
    "             VALUES (NULL, ?1, ?2, ?3)";

// Builds a JSON array of strings, escaping each id through the writer. An empty list gives `[]`.
std::string turn_ids_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out.push_back(',');
    support::json::append_string(out, ids[i]);
  }
  out.push_back(']');
  return out;
}

// The inverse of `turn_ids_text`. A non-array value, or any non-string element, fails the whole
// read.
Result<std::vector<std::string>> read_turn_ids(std::string_view text) {
  auto node = support::json::read(text);
  if (!node) return support::failure(node.error().to_error());
  if (!node.value().is_array()) return support::failure("expected a JSON array of strings");
  std::vector<std::string> ids;
  for (const auto& element : node.value().elements()) {
    if (!element.is_string()) return support::failure("expected a JSON array of strings");
    ids.push_back(element.as_string());
  }
  return ids;
}

// Runs one statement on a connection of its own, outside any transaction shared with the other
// calls.
template <class... Args>
Result<void> run(support::db::Pool& pool, std::string_view sql, const char* what,
                 const Args&... args) {
  TRY(auto connection, pool.acquire().context(what));
  TRY(connection->execute(sql, args...).context(what));
  return support::success();
}

}  // namespace

// The statements and texts that tell the two kinds of completion apart.
struct SessionLog::Completion {
  // Used both when acquiring the connection and when the transaction fails to begin.
  const char* begin_failed;
  // Must yield `to_seq` as its first column from the singleton row.
  std::string_view read_sql;
  const char* read_failed;
  // Returned when no intent row exists, so completing twice fails the second time.
  const char* nothing_pending;
  const char* append_failed;
  std::string_view delete_sql;
  const char* delete_failed;
  const char* commit_failed;
};

namespace {

constexpr std::string_view kDeleteCodex = "DELETE FROM codex_pending_rollback WHERE singleton = 1";
constexpr std::string_view kDeleteClaude = "DELETE FROM claude_pending_rewind WHERE singleton = 1";

}  // namespace

// The turn lists are stored as JSON text. See `kRecordCodex` for what happens when an intent is
// already pending.
Result<void> SessionLog::record_codex_rollback(std::int64_t to_seq,
                                               const std::vector<std::string>& before_turn_ids,
                                               const std::vector<std::string>& after_turn_ids) {
  const std::string before = turn_ids_text(before_turn_ids);
  const std::string after = turn_ids_text(after_turn_ids);
  return run(pool_, kRecordCodex, "failed to record pending Codex rollback", to_seq, before, after);
}

Result<std::optional<PendingCodexRollback>> SessionLog::pending_codex_rollback() {
  constexpr const char* kWhat = "failed to read pending Codex rollback";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kReadCodex).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  if (!row) return std::optional<PendingCodexRollback>();
  // The turn lists are filled in below. A corrupt list in either column fails the read, with its
  // own context.
  PendingCodexRollback pending{statement.int64(0), {}, {}};
  TRY(pending.before_turn_ids, read_turn_ids(statement.text(1))
                                   .context("corrupt pending Codex rollback before-turn identities"));
  TRY(pending.after_turn_ids, read_turn_ids(statement.text(2))
                                  .context("corrupt pending Codex rollback after-turn identities"));
  return std::optional<PendingCodexRollback>(std::move(pending));
}

Result<void> SessionLog::clear_pending_codex_rollback() {
  return run(pool_, kDeleteCodex, "failed to clear pending Codex rollback");
}

Result<LogEvent> SessionLog::complete_codex_rollback() {
  static constexpr Completion kCodex{
      "failed to begin Codex rollback completion", "SELECT to_seq FROM codex_pending_rollback WHERE singleton = 1",
      "failed to read pending Codex rollback",     "no pending Codex rollback to complete",
      "failed to append completed Codex rollback", kDeleteCodex,
      "failed to clear completed Codex rollback",  "failed to commit Codex rollback completion"};
  // A Codex rollback carries no claude anchor.
  return complete_pending(kCodex, std::nullopt);
}

Result<void> SessionLog::record_claude_rewind(std::int64_t to_seq, std::int64_t jsonl_offset) {
  // Replaces any pending rewind (see `kRecordClaude`).
  return run(pool_, kRecordClaude, "failed to record pending claude rewind", to_seq, jsonl_offset);
}

Result<std::optional<PendingClaudeRewind>> SessionLog::pending_claude_rewind() {
  constexpr const char* kWhat = "failed to read pending claude rewind";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kReadClaude).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  if (!row) return std::optional<PendingClaudeRewind>();
  return std::optional<PendingClaudeRewind>(
      PendingClaudeRewind{statement.int64(0), statement.int64(1)});
}

Result<void> SessionLog::clear_pending_claude_rewind() {
  return run(pool_, kDeleteClaude, "failed to clear pending claude rewind");
}

Result<LogEvent> SessionLog::complete_claude_rewind(std::optional<std::string> claude_anchor) {
  static constexpr Completion kClaude{
      "failed to begin claude rewind completion", "SELECT to_seq FROM claude_pending_rewind WHERE singleton = 1",
      "failed to read pending claude rewind",     "no pending claude rewind to complete",
      "failed to append claude rewind",           kDeleteClaude,
      "failed to clear completed claude rewind",  "failed to commit claude rewind completion"};
  // The anchor is moved into the rollback payload that this completion appends.
  return complete_pending(kClaude, std::move(claude_anchor));
}

// The steps run in one transaction: read `to_seq`, append a `rollback` event, delete the intent,
// commit. Either the event and the deletion both land, or neither does.
Result<LogEvent> SessionLog::complete_pending(const Completion& kind,
                                              std::optional<std::string> claude_anchor) {
  TRY(auto connection, pool_.acquire().context(kind.begin_failed));
  // IMMEDIATE: the intent is read and then written. A deferred transaction
  // would read from a snapshot that a commit on another connection could make
  // stale before the insert, which then fails at once as "database is locked".
  TRY(auto transaction,
      Transaction::begin(*connection, Begin::immediate).context(kind.begin_failed));
  // The read statement is scoped so it is finished before the writes on the same connection begin.
  std::int64_t to_seq = 0;
  {
    TRY(auto statement, connection->query(kind.read_sql).context(kind.read_failed));
    TRY(bool row, statement.step().context(kind.read_failed));
    // With no intent there is nothing to append, and the function returns before commit.
    if (!row) return support::failure(kind.nothing_pending);
    to_seq = statement.int64(0);
  }
  EventPayload payload = EventPayload::Rollback{to_seq, std::move(claude_anchor)};
  std::string created_at = now_text();
  TRY(auto text, store::payload_json(payload).context("failed to serialize rollback payload"));
  TRY(connection->execute(kInsertRollback, payload.tag(), text, created_at)
          .context(kind.append_failed));
  // The seq is taken right after the insert, before the delete runs.
  LogEvent event{connection->last_insert_rowid(), std::nullopt, std::move(created_at),
                 std::move(payload)};
  TRY(connection->execute(kind.delete_sql).context(kind.delete_failed));
  TRY(transaction.commit().context(kind.commit_failed));
  // Subscribers are told only after the commit, so they never see an event that was not stored.
  // With no receivers, no shared copy is made.
  if (events_.receiver_count() != 0) events_.send(std::make_shared<const LogEvent>(event));
  return event;
}

namespace store {

// Works on the caller's connection, and so inside whatever transaction the caller holds. It
// deletes every row of both intent tables, with no singleton filter.
Result<void> clear_pending_rollbacks(support::db::Connection& connection) {
  constexpr const char* kWhat = "failed to clear a pending rollback";
  TRY(connection.execute("DELETE FROM claude_pending_rewind").context(kWhat));
  TRY(connection.execute("DELETE FROM codex_pending_rollback").context(kWhat));
  return support::success();
}

}  // namespace store
}  // namespace session_log
