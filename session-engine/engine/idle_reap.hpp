#pragma once
// One sweep of the idle reaper over the open sessions: each session whose
// agent process runs and that is not pinned (`keep_alive`) is asked to stop
// its process if it has been idle long enough. The session stays open either
// way; its next message starts a new process.
//
// The sweep itself is written over seams (the flag, the catalog read and the
// ask of each session), so that its counting and its handling of failures can
// be tested without agents; `Engine::reap_idle` fills them from the map of
// open sessions.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "session-engine/harness/lifecycle_messages.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_engine::engine {

struct ReapReport {
  std::uint64_t reaped = 0;  // processes stopped
  std::uint64_t held = 0;    // sessions asked that kept their process
  std::uint64_t pinned = 0;  // sessions skipped for `keep_alive`

  friend bool operator==(const ReapReport&, const ReapReport&) = default;
};

// One open session as the sweep sees it.
struct ReapSession {
  support::Uuid id;
  std::function<bool()> process_alive;
  // Asks the session's actor to reap itself if idle; no time limit.
  std::function<boost::asio::awaitable<support::Result<harness::ReapOutcome>>()> ask;
};

// Reads a session's `keep_alive`; none when the session has no catalog row.
using KeepAliveRead =
    std::function<boost::asio::awaitable<support::Result<std::optional<bool>>>(const support::Uuid&)>;

// Visits `sessions` one after another: a session without a process is
// skipped uncounted; one whose row cannot be read is logged (WARN "skipping
// reap check; catalog read failed") and skipped; a pinned one is counted in
// `pinned`; the others are asked, and counted by their answer (a failed ask
// and `NotRunning` count nothing).
boost::asio::awaitable<ReapReport> reap_sessions(std::vector<ReapSession> sessions,
                                                 KeepAliveRead read_keep_alive);

}  // namespace session_engine::engine
