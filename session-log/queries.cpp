// Reading a log: whole events from a seq, the newest event of a type by a
// payload member, the newest session start, and the blobs a log names. None of
// these consults the effective index: rolled-back events are found like any.
#include "session-log/event_rows.hpp"
#include "session-log/payload_reader.hpp"
#include "session-log/schema.hpp"
#include "session-log/session_db.hpp"
#include "support/json/writer.hpp"

namespace session_log {

using support::Result;

namespace {

// The bound is inclusive, so the event at `from_seq` itself is returned, and rows come oldest
// first.
constexpr std::string_view kEventsFrom =
    "SELECT seq, stream, payload, created_at FROM events WHERE seq >= ?1 ORDER BY seq";
// Only the newest session start by seq is read. Rolled-back ones count like any other.
constexpr std::string_view kLatestSessionInit =
    "SELECT payload FROM events WHERE event_type = 'session_init' AND " RARE_EVENT_TYPES "\n"
    "             ORDER BY seq DESC LIMIT 1";
// Looks in `tool_links` rather than in the payloads. If several results share the id, the highest
// seq wins.
constexpr std::string_view kFindToolResult =
    "SELECT seq FROM tool_links WHERE tool_use_id = ?1 AND event_type = 'tool_result'\n"
    "             ORDER BY seq DESC LIMIT 1";
// The id is read out of each stored payload. When several messages carry it, the newest one is
// found.
constexpr std::string_view kFindAssistantMessage =
    "SELECT seq FROM events WHERE event_type = 'assistant_message'\n"
    "             AND json_extract(payload, '$.message_id') = ?1 ORDER BY seq DESC LIMIT 1";
// Passing the bound text through `json_extract(?1, '$')` gives it the same form that
// `json_extract` gives the stored member. A string content then compares as plain text on both
// sides, and an array or object compares as compact JSON text on both sides.
constexpr std::string_view kFindUserMessage =
    "SELECT seq FROM events WHERE event_type = 'user_message'\n"
    "             AND json_extract(payload, '$.content') = json_extract(?1, '$')\n"
    "             ORDER BY seq DESC LIMIT 1";
// A row exists only when the seq is present and is a user message. Any other type at that seq
// counts as absent.
constexpr std::string_view kHasUserMessage =
    "SELECT 1 FROM events WHERE seq = ?1 AND event_type = 'user_message'";
// `UNION` drops names that appear more than once. A media event or upload without a `blob` member
// yields NULL, which `referenced_blobs` skips.
constexpr std::string_view kReferencedBlobs =
    "SELECT json_extract(payload, '$.blob') FROM events WHERE event_type = 'media'\n"
    "             UNION\n"
    "             SELECT json_extract(upload.value, '$.blob') FROM events,\n"
    "                    json_each(json_extract(payload, '$.uploads')) AS upload\n"
    "              WHERE event_type = 'user_message'\n"
    "                AND json_extract(payload, '$.uploads') IS NOT NULL";

// The first column of the first row as a seq, if there is a row.
template <class... Args>
Result<std::optional<std::int64_t>> first_seq(support::db::Pool& pool, std::string_view sql,
                                              const char* what, const Args&... args) {
  // Each call takes its own connection from the pool. Every failure is wrapped with `what`.
  TRY(auto connection, pool.acquire().context(what));
  TRY(auto statement, connection->query(sql, args...).context(what));
  TRY(bool row, statement.step().context(what));
  // Only the first row is read. No rows gives an empty optional rather than an error.
  if (!row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(statement.int64(0));
}

}  // namespace

// Whole rows go to the shared row decoder with the same context text, so a bad row fails the whole
// read.
Result<std::vector<LogEvent>> SessionLog::events_from(std::int64_t from_seq) {
  constexpr const char* kWhat = "failed to read events";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kEventsFrom, from_seq).context(kWhat));
  return store::decode_event_rows(statement, kWhat);
}

Result<std::optional<EventPayload>> SessionLog::latest_session_init() {
  constexpr const char* kWhat = "failed to look up session init";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kLatestSessionInit).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  // An empty log, or one with no session start, gives an empty optional. A stored payload that
  // does not decode is an error, not an empty result.
  if (!row) return std::optional<EventPayload>();
  // The text is decoded while the statement still holds the row.
  auto payload = read_payload(statement.text(0));
  if (!payload) {
    return support::failure(payload.error().to_error().context("corrupt session_init payload"));
  }
  return std::optional<EventPayload>(std::move(payload).value());
}

Result<std::optional<std::int64_t>> SessionLog::find_tool_result(std::string_view tool_use_id) {
  return first_seq(pool_, kFindToolResult, "failed to look up tool result", tool_use_id);
}

Result<std::optional<std::int64_t>> SessionLog::find_assistant_message(std::string_view message_id) {
  return first_seq(pool_, kFindAssistantMessage, "failed to look up assistant message", message_id);
}

// The content is compared as stored JSON, so the newest user message with equal content is
// returned.
Result<std::optional<std::int64_t>> SessionLog::find_user_message(const nlohmann::json& content) {
  // The writer of stored payloads: compact, object members in key order, so
  // an equal content gives equal text on both sides of the comparison.
  const std::string text = support::json::to_text(content);
  return first_seq(pool_, kFindUserMessage, "failed to look up user message", text);
}

// Reuses `first_seq` only for its row test. The seq it returns is ignored.
Result<bool> SessionLog::has_user_message(std::int64_t seq) {
  TRY(auto found, first_seq(pool_, kHasUserMessage, "failed to look up a user message", seq));
  return found.has_value();
}

Result<std::unordered_set<std::string>> SessionLog::referenced_blobs() {
  constexpr const char* kWhat = "failed to list blobs this log refers to";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kReferencedBlobs).context(kWhat));
  std::unordered_set<std::string> blobs;
  for (;;) {
    TRY(bool row, statement.step().context(kWhat));
    if (!row) break;
    // NULL names come from events without a blob member and are skipped. The set also merges names
    // found in both halves of the query.
    if (!statement.is_null(0)) blobs.emplace(statement.text(0));
  }
  return blobs;
}

}  // namespace session_log
