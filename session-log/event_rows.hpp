#pragma once
// Decoding `events` rows: the one reader of whole event rows, used by every
// query that returns events, and the reader of rollback rows that the
// effective index refreshes from.
//
// Columns are found by name, so a statement may select them in any order.
// A payload that does not decode fails the read; it is never skipped.
#include "session-log/event.hpp"
#include "support/db/statement.hpp"
#include "support/error.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace session_log::store {

// Where a statement's row holds the four columns of an event.
struct EventColumns {
  int seq = -1;
  int stream = -1;
  int payload = -1;
  int created_at = -1;
  // Finds them by name; fails when one is missing.
  static support::Result<EventColumns> of(const support::db::Statement& statement);
};

// The `LogEvent` of the current row: "corrupt payload json" over the decoding
// failure when its payload does not decode.
support::Result<LogEvent> decode_event_row(const support::db::Statement& row,
                                           const EventColumns& columns);
support::Result<LogEvent> decode_event_row(const support::db::Statement& row);

// Steps `statement` to the end and decodes every row, in row order. The first
// row that fails ends the read with its error; `what` is the context of a
// failing step.
support::Result<std::vector<LogEvent>> decode_event_rows(support::db::Statement& statement,
                                                         std::string_view what);
// The same into `into`, emptied first: a reader of many chunks reuses one
// buffer rather than growing a new one for each.
support::Result<void> decode_event_rows(support::db::Statement& statement, std::string_view what,
                                        std::vector<LogEvent>& into);

// The `to_seq` of the rollback event stored at `seq` with `payload`:
// "corrupt rollback payload" over the decoding failure, or "rollback row
// {seq} holds another event".
support::Result<std::int64_t> decode_rollback(std::int64_t seq, std::string_view payload);

}  // namespace session_log::store
