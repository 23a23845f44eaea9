/*
 * Holds the read-only lookups an import makes on the log. Each one acquires a pooled connection
 * and runs one fixed SQL statement. It returns either the first row's `seq` or the decoded event
 * rows, and it tags any failure with a message naming the lookup.
 */
#include "session-log/import/import_queries.hpp"

#include "session-log/event_rows.hpp"
#include "session-log/schema.hpp"

namespace session_log::import {

using support::Result;

namespace {

// Finds the lowest `seq` of an 'interrupted' event that has no row in `jsonl_map`.
constexpr std::string_view kFirstUnmappedInterrupt =
    "SELECT seq FROM events WHERE event_type = 'interrupted'\n"
    "             AND seq NOT IN (SELECT seq FROM jsonl_map) ORDER BY seq LIMIT 1";
// `?1` is bound to `from_seq`, and the comparison includes it: from 40, a 'compacted' event at seq
// 40 is returned.
constexpr std::string_view kCompactedFrom =
    "SELECT seq FROM events WHERE event_type = 'compacted'\n"
    "             AND seq >= ?1 ORDER BY seq LIMIT 1";
// Sorting by descending `seq` with LIMIT 1 picks the latest matching init.
constexpr std::string_view kNewestSessionInit =
    "SELECT seq FROM events WHERE event_type = 'session_init' AND " RARE_EVENT_TYPES "\n"
    "             ORDER BY seq DESC LIMIT 1";
// The range is half-open, and only rows of the main conversation (a null `stream`) count. With
// after 10, up_to 20 and limit 5, it returns at most the first five such rows with seq from 11 to
// 20, in ascending order.
constexpr std::string_view kMainEventsBetween =
    "SELECT seq, stream, payload, created_at FROM events\n"
    "             WHERE stream IS NULL AND seq > ?1 AND seq <= ?2 ORDER BY seq LIMIT ?3";

template <class... Args>
Result<std::optional<std::int64_t>> first_seq(SessionLog& log, std::string_view sql, const char* what,
                                              const Args&... args) {
  TRY(auto connection, log.pool().acquire().context(what));
  TRY(auto statement, connection->query(sql, args...).context(what));
  TRY(bool row, statement.step().context(what));
  // No matching row is a success holding an empty optional, which callers can tell apart from a
  // failed query.
  if (!row) return std::optional<std::int64_t>();
  // Column 0 is the `seq` the statement selects.
  return std::optional<std::int64_t>(statement.int64(0));
}

template <class... Args>
Result<std::vector<LogEvent>> events(SessionLog& log, std::string_view sql, const char* what,
                                     const Args&... args) {
  TRY(auto connection, log.pool().acquire().context(what));
  TRY(auto statement, connection->query(sql, args...).context(what));
  // The pooled connection stays held until decoding has read every row, since the connection is
  // released only when this function returns.
  return store::decode_event_rows(statement, what);
}

}  // namespace

Result<std::optional<std::int64_t>> first_unmapped_interrupt(SessionLog& log) {
  return first_seq(log, kFirstUnmappedInterrupt, "failed to look up interrupt");
}

Result<std::optional<std::int64_t>> compacted_at_or_after(SessionLog& log, std::int64_t from_seq) {
  return first_seq(log, kCompactedFrom, "failed to look up compacted event", from_seq);
}

Result<std::optional<std::int64_t>> newest_session_init_seq(SessionLog& log) {
  return first_seq(log, kNewestSessionInit, "failed to look up session init");
}

Result<std::vector<LogEvent>> main_events_between(SessionLog& log, std::int64_t after, std::int64_t up_to,
                                                  std::int64_t limit) {
  return events(log, kMainEventsBetween, "failed to read main-conversation events", after, up_to, limit);
}

}  // namespace session_log::import
