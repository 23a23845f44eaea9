/*
 * Turns event rows into LogEvents: EventColumns::of finds the four columns by name once per
 * statement, decode_event_row reads one row through those positions, decode_event_rows steps a
 * statement to its end, and decode_rollback parses a rollback payload only for its to_seq.
 */
#include "session-log/event_rows.hpp"

#include "session-log/payload_reader.hpp"

#include <sqlite3.h>

#include <string_view>

namespace session_log::store {

using support::Result;

Result<EventColumns> EventColumns::of(const support::db::Statement& statement) {
  EventColumns columns;
  for (int i = 0; i < statement.column_count(); ++i) {
    // Matched by result name, so columns may come in any order or under an alias, and other
    // columns are ignored.
    const std::string_view name = sqlite3_column_name(statement.handle(), i);
    if (name == "seq") columns.seq = i;
    else if (name == "stream") columns.stream = i;
    else if (name == "payload") columns.payload = i;
    else if (name == "created_at") columns.created_at = i;
  }
  // Checked before any step, so a wrong query fails without reading rows.
  if (columns.seq < 0 || columns.stream < 0 || columns.payload < 0 || columns.created_at < 0) {
    return support::failure("an event query must select seq, stream, payload and created_at");
  }
  return columns;
}

Result<LogEvent> decode_event_row(const support::db::Statement& row, const EventColumns& columns) {
  auto payload = read_payload(row.text(columns.payload));
  // The failure does not name the row's seq.
  if (!payload) return support::failure(payload.error().to_error().context("corrupt payload json"));
  return LogEvent{row.int64(columns.seq), row.get<std::optional<std::string>>(columns.stream),
                  std::string(row.text(columns.created_at)), std::move(payload).value()};
}

Result<LogEvent> decode_event_row(const support::db::Statement& row) {
  TRY(auto columns, EventColumns::of(row));
  return decode_event_row(row, columns);
}

Result<std::vector<LogEvent>> decode_event_rows(support::db::Statement& statement,
                                                std::string_view what) {
  std::vector<LogEvent> events;
  TRY(decode_event_rows(statement, what, events));
  return events;
}

Result<void> decode_event_rows(support::db::Statement& statement, std::string_view what,
                               std::vector<LogEvent>& into) {
  // Earlier contents go first; after a failure, into holds the rows decoded before it.
  into.clear();
  TRY(auto columns, EventColumns::of(statement));
  for (;;) {
    TRY(bool row, statement.step().context(std::string(what)));
    if (!row) break;
    TRY(auto event, decode_event_row(statement, columns));
    into.push_back(std::move(event));
  }
  return support::success();
}

Result<std::int64_t> decode_rollback(std::int64_t seq, std::string_view text) {
  auto payload = read_payload(text);
  if (!payload) {
    return support::failure(payload.error().to_error().context("corrupt rollback payload"));
  }
  // A parsed payload of another type under the rollback tag fails, naming the seq.
  const auto* rollback = payload.value().get_if<EventPayload::Rollback>();
  if (rollback == nullptr) {
    return support::failure("rollback row " + std::to_string(seq) + " holds another event");
  }
  return rollback->to_seq;
}

}  // namespace session_log::store
