// The statements behind transcript pages. Each key list is bound as one JSON
// array, so a lookup costs one statement however many keys it asks for.
#include "session-log/event_rows.hpp"
#include "session-log/schema.hpp"
#include "session-log/transcript_page.hpp"
#include "support/json/writer.hpp"

namespace session_log::store {

using support::Result;

namespace {

// The newest rows come first, at most ?3 of them, from seqs ?1 to ?2 inclusive; for example, lo=1,
// hi=100 and limit=10 give seqs 100 down to 91 when all of them exist.
constexpr std::string_view kChunk =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "WHERE seq >= ?1 AND seq <= ?2 ORDER BY seq DESC LIMIT ?3";
// Both through `tool_links`, which the log keeps by tool-use id: a lookup
// costs the same wherever in the log its events lie, or when none is there.
constexpr std::string_view kToolCalls =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "WHERE seq IN (SELECT seq FROM tool_links\n"
    "WHERE tool_use_id IN (SELECT value FROM json_each(?2))\n"
    "AND event_type = 'assistant_message' AND seq < ?1)\n"
    "ORDER BY seq DESC";
// Both seq bounds are exclusive.
constexpr std::string_view kToolResults =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "WHERE seq IN (SELECT seq FROM tool_links\n"
    "WHERE tool_use_id IN (SELECT value FROM json_each(?3))\n"
    "AND event_type = 'tool_result' AND seq > ?1 AND seq < ?2)\n"
    "ORDER BY seq DESC";
// The condition text RARE_EVENT_TYPES is repeated so that SQLite can use the partial index. ?4 is
// a JSON path into the payload: an event matches when any value that json_each yields there (the
// scalar itself, each array element or each object value) equals one of the keys.
constexpr std::string_view kKeyed =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "WHERE event_type = ?1 AND " RARE_EVENT_TYPES " AND seq > ?2 AND seq < ?3\n"
    "AND EXISTS (SELECT 1 FROM json_each(payload, ?4) AS field\n"
    "WHERE field.value IN (SELECT value FROM json_each(?5)))\n"
    "ORDER BY seq DESC";
// Unlike the other lookups this one returns rows in ascending order; seqs that do not exist are
// simply absent.
constexpr std::string_view kBySeq =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "WHERE seq IN (SELECT value FROM json_each(?1)) ORDER BY seq";

// An empty list gives "[]", which makes the IN set empty, so the lookup returns no rows. For
// example, {"a","b"} gives ["a","b"], with each string escaped by `append_string`.
std::string json_array(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out.push_back(',');
    support::json::append_string(out, keys[i]);
  }
  out.push_back(']');
  return out;
}

// For example, {3, -1} gives [3,-1].
std::string json_array(const std::vector<std::int64_t>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out.push_back(',');
    support::json::append_signed(out, keys[i]);
  }
  out.push_back(']');
  return out;
}

// Uses one connection and one statement, and decodes every row; errors carry `what` as their
// context.
template <class... Args>
Result<std::vector<LogEvent>> read_events(support::db::Pool& pool, std::string_view sql,
                                          const std::string& what, const Args&... args) {
  TRY(auto connection, pool.acquire().context(what));
  TRY(auto statement, connection->query(sql, args...).context(what));
  return decode_event_rows(statement, what);
}

}  // namespace

// Appends to `into` instead of returning a new vector, so a caller can gather several chunks in
// one place.
Result<void> transcript_chunk(support::db::Pool& pool, std::int64_t lo, std::int64_t hi,
                              std::int64_t limit, std::vector<LogEvent>& into) {
  constexpr std::string_view kWhat = "failed to read transcript events";
  TRY(auto connection, pool.acquire().context(std::string(kWhat)));
  TRY(auto statement, connection->query(kChunk, lo, hi, limit).context(std::string(kWhat)));
  return decode_event_rows(statement, kWhat, into);
}

// Only assistant messages with seqs below `below` are returned, newest first.
Result<std::vector<LogEvent>> tool_call_messages(support::db::Pool& pool, std::int64_t below,
                                                 const std::vector<std::string>& ids) {
  return read_events(pool, kToolCalls, "failed to look up tool calls", below, json_array(ids));
}

Result<std::vector<LogEvent>> tool_results(support::db::Pool& pool, std::int64_t after,
                                           std::int64_t before, const std::vector<std::string>& ids) {
  return read_events(pool, kToolResults, "failed to look up tool_result events", after, before,
                     json_array(ids));
}

// String keys are bound as JSON strings, so they match only text values at `path`, not numbers.
Result<std::vector<LogEvent>> keyed_events(support::db::Pool& pool, std::string_view event_type,
                                           std::int64_t after, std::int64_t before,
                                           std::string_view path,
                                           const std::vector<std::string>& keys) {
  return read_events(pool, kKeyed, "failed to look up " + std::string(event_type) + " events",
                     event_type, after, before, path, json_array(keys));
}

// Integer keys are bound as JSON numbers, so they match only numeric values at `path`, not strings
// such as "5".
Result<std::vector<LogEvent>> keyed_events(support::db::Pool& pool, std::string_view event_type,
                                           std::int64_t after, std::int64_t before,
                                           std::string_view path,
                                           const std::vector<std::int64_t>& keys) {
  return read_events(pool, kKeyed, "failed to look up " + std::string(event_type) + " events",
                     event_type, after, before, path, json_array(keys));
}

// All seqs are bound as one array, so a single statement serves any number of them.
Result<std::vector<LogEvent>> events_by_seq(support::db::Pool& pool,
                                            const std::vector<std::int64_t>& seqs) {
  return read_events(pool, kBySeq, "failed to read events by seq", json_array(seqs));
}

}  // namespace session_log::store
