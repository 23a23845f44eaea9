// Attaching to a log: the receiver is taken before the read it goes with, so
// that an event committed while the read runs reaches the reader at least
// once (in the read, on the receiver, or both); the reader drops the second
// copy by its seq.
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"

namespace session_log {

using support::Result;

Result<LogSubscription> SessionLog::subscribe_from(std::int64_t first_seq) {
  EventReceiver receiver = subscribe();
  TRY(auto events, events_from(first_seq));
  return LogSubscription{std::move(receiver), std::move(events)};
}

Result<WindowSubscription> SessionLog::subscribe_window(std::uint64_t items) {
  EventReceiver receiver = subscribe();
  TRY(auto index, effective_ranges());
  TRY(auto page, transcript::build_page(pool_, index, std::nullopt, items));
  return WindowSubscription{std::move(receiver), std::move(page)};
}

}  // namespace session_log
