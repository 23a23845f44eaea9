#pragma once
// The asks of a session handle that cut its conversation back or rebuild it:
// rollback points, planning and carrying out a rollback, following an
// adopted transcript, and re-importing the log from claude's transcript.
//
// Each maps a failure to deliver its message with `ask_error` and passes the
// handler's own error (a `RollbackRefused`, an `InvalidRollbackTarget`, a
// `SessionBusy`) through unchanged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "session-engine/engine/session_handle.hpp"
#include "session-engine/harness/rollback.hpp"
#include "session-log/event.hpp"
#include "session-log/import/rebuild.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

// The seqs of the user messages a client may roll back to, oldest first.
boost::asio::awaitable<support::Result<std::vector<std::int64_t>>> rollback_points(
    SessionHandle& handle);

// Checks a rollback to `message_seq` against the log and the client's view
// (`last_seen_seq`) and says how the agent is to be cut back.
boost::asio::awaitable<support::Result<harness::RollbackPlan>> plan_rollback(
    SessionHandle& handle, std::int64_t message_seq, std::optional<std::int64_t> last_seen_seq);

// Carries out a codex rollback that keeps the log up to `to_seq`; answers
// the appended `rollback` event. No limit of its own: the actor bounds each
// of the codex requests it makes.
boost::asio::awaitable<support::Result<session_log::LogEvent>> rollback_to(
    SessionHandle& handle, std::optional<std::int64_t> message_seq, std::int64_t to_seq);

// Follows the transcript file `jsonl_path` (polled every `interval`), in
// place of whatever watcher ran.
boost::asio::awaitable<support::Result<void>> start_watcher(SessionHandle& handle,
                                                            std::filesystem::path jsonl_path,
                                                            std::chrono::milliseconds interval);

// Rebuilds the log from claude's transcript, carrying the daemon's own
// events over from the log as it was at `as_of`; answered when the rebuild
// has ended, with no limit of its own.
boost::asio::awaitable<support::Result<session_log::import::GenerationPage>> reimport(
    SessionHandle& handle, std::optional<std::int64_t> as_of);

}  // namespace session_engine::engine
