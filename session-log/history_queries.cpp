// Paging the log as stored, by seq, and the lookups by type that attaching
// and page caching make. Each statement reads a range of the primary key or
// of a lookup index (lookup_index.cpp), never the log from one end.
#include "session-log/event_rows.hpp"
#include "session-log/schema.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"

#include <algorithm>

namespace session_log {

using support::Result;

namespace {

constexpr std::string_view kTailStart =
    "SELECT seq FROM events WHERE event_type = 'turn_completed' AND " RARE_EVENT_TYPES "\n"
    "             ORDER BY seq DESC LIMIT 1 OFFSET ?1";
constexpr std::string_view kHistoryBefore =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "             WHERE seq < ?1 ORDER BY seq DESC LIMIT ?2";
constexpr std::string_view kHistoryAfter =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "             WHERE seq > ?1 ORDER BY seq LIMIT ?2";

// The newest event of one type at or below ?1, by the index that holds the
// type. A partial index serves a query only when the query names its
// condition in literal text, so each index has a statement of its own.
constexpr std::string_view kNewestRare =
    "SELECT seq FROM events WHERE event_type = ?2 AND " RARE_EVENT_TYPES "\n"
    "             AND seq <= ?1 ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kNewestToolResult =
    "SELECT seq FROM events WHERE event_type = 'tool_result'\n"
    "             AND seq <= ?1 ORDER BY seq DESC LIMIT 1";
// The two message kinds are most of any log, so the walk down the primary
// key meets one within a few rows.
constexpr std::string_view kNewestMessage =
    "SELECT seq FROM events WHERE event_type = ?2\n"
    "             AND seq <= ?1 ORDER BY seq DESC LIMIT 1";

Result<support::db::Statement> newest_of_type(support::db::Connection& connection,
                                              std::int64_t upto, std::string_view type) {
  if (type == "tool_result") return connection.query(kNewestToolResult, upto);
  if (type == "assistant_message" || type == "user_message") {
    return connection.query(kNewestMessage, upto, type);
  }
  return connection.query(kNewestRare, upto, type);
}

}  // namespace

Result<std::int64_t> SessionLog::tail_start(std::int64_t turns) {
  constexpr const char* kWhat = "failed to locate tail window start";
  if (turns < 1) return std::int64_t{1};
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kTailStart, turns).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  return row ? statement.int64(0) + 1 : std::int64_t{1};
}

Result<std::vector<LogEvent>> SessionLog::history_before(std::int64_t before, std::int64_t limit) {
  constexpr const char* kWhat = "failed to read history page";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kHistoryBefore, before, limit).context(kWhat));
  TRY(auto events, store::decode_event_rows(statement, kWhat));
  std::reverse(events.begin(), events.end());
  return events;
}

Result<std::vector<LogEvent>> SessionLog::history_after(std::int64_t after, std::int64_t limit) {
  constexpr const char* kWhat = "failed to read forward history page";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kHistoryAfter, after, limit).context(kWhat));
  return store::decode_event_rows(statement, kWhat);
}

Result<std::optional<std::int64_t>> SessionLog::newest_event_of_types(
    std::int64_t upto, std::span<const std::string_view> types) {
  constexpr const char* kWhat = "failed to look up the newest event of a type";
  std::optional<std::int64_t> newest;
  if (types.empty()) return newest;
  TRY(auto connection, pool_.acquire().context(kWhat));
  for (const std::string_view type : types) {
    TRY(auto statement, newest_of_type(*connection, upto, type).context(kWhat));
    TRY(bool row, statement.step().context(kWhat));
    if (row && (!newest || statement.int64(0) > *newest)) newest = statement.int64(0);
  }
  return newest;
}

namespace transcript {

Result<std::int64_t> newest_later_seq(SessionLog& log, std::int64_t upto) {
  TRY(auto newest, log.newest_event_of_types(upto, kLaterTypes));
  return newest.value_or(0);
}

}  // namespace transcript
}  // namespace session_log
