#pragma once
// Reading a session's log through its handle: history pages, transcript pages
// and the subscriptions a client attaches with.
//
// None of these asks the actor or sets a time limit: each runs the log's own
// operation on the blocking pool and gives its result or failure unchanged,
// so reading never waits behind a long message, and still works once the
// actor has stopped.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "session-engine/engine/session_handle.hpp"
#include "session-log/effective_index.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

// The `limit` events just below `before`, ascending, as stored
// (`SessionLog::history_before`).
boost::asio::awaitable<support::Result<std::vector<session_log::LogEvent>>> history_before(
    const SessionHandle& handle, std::int64_t before, std::int64_t limit);
// The `limit` events just above `after`, ascending, as stored.
boost::asio::awaitable<support::Result<std::vector<session_log::LogEvent>>> history_after(
    const SessionHandle& handle, std::int64_t after, std::int64_t limit);

// The log's effective index brought up to its head, as a copy.
boost::asio::awaitable<support::Result<session_log::EffectiveIndex>> effective_ranges(
    const SessionHandle& handle);
// The newest seq at or below `upto` of an event that can add to an older
// page's `later`; 0 when none (`transcript::newest_later_seq`).
boost::asio::awaitable<support::Result<std::int64_t>> newest_later_seq(const SessionHandle& handle,
                                                                       std::int64_t upto);
// The log's highest seq, 0 when it is empty.
boost::asio::awaitable<support::Result<std::int64_t>> head_seq(const SessionHandle& handle);
// Where a backlog of the last `turns` completed turns starts.
boost::asio::awaitable<support::Result<std::int64_t>> tail_start(const SessionHandle& handle,
                                                                 std::int64_t turns);

// One page of the effective transcript below `before` (absent: the newest),
// read against `index`, a copy the caller took with `effective_ranges`, so
// that what it derives from that copy (an entity tag) matches the page.
boost::asio::awaitable<support::Result<session_log::EventsPage>> transcript_page(
    const SessionHandle& handle, std::optional<std::int64_t> before,
    session_log::EffectiveIndex index, std::uint64_t items);

// What an attach from a seq takes: the generation receiver, then the log
// receiver, both taken before the backlog was read; the generation current
// at that moment counts as seen.
struct LogAttach {
  session_log::GenerationReceiver generation;
  session_log::EventReceiver log;
  std::vector<session_log::LogEvent> backlog;  // ascending seq
};
boost::asio::awaitable<support::Result<LogAttach>> attach_from(const SessionHandle& handle,
                                                               std::int64_t first_seq);

// The same with the newest transcript page of `items` rows in place of the
// backlog.
struct WindowAttach {
  session_log::GenerationReceiver generation;
  session_log::EventReceiver log;
  session_log::EventsPage page;
};
boost::asio::awaitable<support::Result<WindowAttach>> attach_window(const SessionHandle& handle,
                                                                    std::uint64_t items);

}  // namespace session_engine::engine
