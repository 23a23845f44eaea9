#pragma once
// The asks of a session handle that carry the harness's own message types
// (control requests, settings, restarts), apart from session_handle.hpp so
// that holders of a handle need not see those types.
//
// Each maps a failure to deliver its message with `ask_error` and passes the
// handler's own error through unchanged.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "claude-agent-sdk/outgoing.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-engine/harness/control_messages.hpp"
#include "session-engine/harness/lifecycle_messages.hpp"
#include "session-engine/harness/settings_messages.hpp"
#include "session-engine/harness/turn_messages.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

// How long the actor gives claude to answer a control request.
inline constexpr std::chrono::seconds kControlDeadline{15};

// Sends the control request `request` (whose id is `request_id`) to claude;
// the actor enforces a deadline of now plus 15 s, so the ask itself has no
// limit of its own. Answers claude's answer.
boost::asio::awaitable<support::Result<nlohmann::json>> control_rpc(
    SessionHandle& handle, harness::ControlPurpose purpose, std::string request_id,
    claude::OutgoingMessage request);

// Wraps `body` in a control request with a fresh id and sends it as
// `control_rpc` does. A codex session fails at once with "codex cannot do
// this for a running session", asking nothing.
boost::asio::awaitable<support::Result<nlohmann::json>> claude_control(
    SessionHandle& handle, harness::ControlPurpose purpose, claude::ControlRequest body);

// Replaces the agent process with a fresh one; `force` replaces a busy one
// too. The reasons the session was busy when a restart was refused; empty
// when it restarted.
boost::asio::awaitable<support::Result<std::vector<std::string>>> restart(SessionHandle& handle,
                                                                          bool force);

// The session's live state for one attaching client.
boost::asio::awaitable<support::Result<harness::AttachSnapshot>> attach_state(
    SessionHandle& handle);

// The settings asks; each answers once the change is durable (or refused).
boost::asio::awaitable<support::Result<void>> set_skip_permissions(SessionHandle& handle,
                                                                   bool skip_permissions);
boost::asio::awaitable<support::Result<void>> set_keep_alive(SessionHandle& handle,
                                                             bool keep_alive);
// Answers the effort now in force.
boost::asio::awaitable<support::Result<std::optional<std::string>>> set_effort(
    SessionHandle& handle, std::optional<std::string> effort);
boost::asio::awaitable<support::Result<void>> set_provider(
    SessionHandle& handle, std::optional<harness::SessionProvider> provider,
    std::optional<std::string> model);

// Changes the model of a codex session.
boost::asio::awaitable<support::Result<void>> set_codex_model(SessionHandle& handle,
                                                              std::string model);

// A client's decision on the agent's permission request `request_id`.
struct ApprovalDecision {
  std::string request_id;
  bool allow = false;
  std::optional<nlohmann::json> updated_input;        // allow only
  std::optional<nlohmann::json> updated_permissions;  // allow only
  std::optional<std::string> message;                 // deny only: the reason the model sees
  std::optional<std::string> decider;                 // who decided
};
// Delivers the decision; answers the recorded `approval_decided` event.
boost::asio::awaitable<support::Result<session_log::LogEvent>> respond_approval(
    SessionHandle& handle, ApprovalDecision decision);

// Retires the agent process when the session is not busy and has been idle
// for at least `idle_after`; the session stays open either way. No limit of
// its own: the actor answers between its other messages.
boost::asio::awaitable<support::Result<harness::ReapOutcome>> reap_if_idle(
    SessionHandle& handle, std::chrono::nanoseconds idle_after);

// The models the session's agent offers: codex's listing, or the "models"
// member of claude's answer (null when the answer has none).
boost::asio::awaitable<support::Result<nlohmann::json>> list_models(SessionHandle& handle);

// `params` with a null "threadId" member replaced by `thread_id`; anything
// else unchanged.
nlohmann::json with_thread_id(nlohmann::json params, const std::string& thread_id);

// Sends `method` to the session's codex app-server with the thread id filled
// in (`with_thread_id`) and waits at most 30 s for its answer.
boost::asio::awaitable<support::Result<nlohmann::json>> codex_rpc(SessionHandle& handle,
                                                                  std::string method,
                                                                  nlohmann::json params);

// Compacts a codex session's thread; answered once the compaction started.
boost::asio::awaitable<support::Result<void>> compact(SessionHandle& handle);

}  // namespace session_engine::engine
