#pragma once
// The asks of a session handle about the conversation itself: sending a
// user's message, interrupting the turn, and codex's side requests (its
// background terminals, its context usage).
//
// Each maps a failure to deliver its message with `ask_error` and passes the
// handler's own error through unchanged.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session-engine/engine/session_handle.hpp"
#include "session-log/event.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

// What one user's message carries into the session.
struct UserContent {
  nlohmann::json content;  // the text, or content blocks whose first is the text
  std::vector<session_log::UserUpload> uploads;
  std::optional<std::string> author;
  bool queue = false;  // codex only: a turn of its own rather than steered in
};

// Puts the message into the session; answers its `user_message` event as
// appended. The ask has no limit of its own: codex may hold the answer until
// it has taken the message into a turn.
boost::asio::awaitable<support::Result<session_log::LogEvent>> send_content(SessionHandle& handle,
                                                                           UserContent content);

// Stops the running turn; success at once when none runs.
boost::asio::awaitable<support::Result<void>> interrupt(SessionHandle& handle);

// Stops the background terminal codex started as item `task_id`; an id codex
// does not list is no error.
boost::asio::awaitable<support::Result<void>> stop_codex_terminal(SessionHandle& handle,
                                                                  std::string task_id);

// How full codex's context is, from its last token usage ({} before any).
boost::asio::awaitable<support::Result<nlohmann::json>> codex_context_usage(SessionHandle& handle);

}  // namespace session_engine::engine
