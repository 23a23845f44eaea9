#pragma once
// The engine's steps of a client's change to a session's settings: each
// reaches the session's actor when the session is open and otherwise changes
// only its catalog row, except the effort, which always needs the actor.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_engine::engine {

// The live push of a new effort failed; logged with the session id.
inline constexpr std::string_view kEffortNotLive = "claude did not take the effort live";

// A person's title for `id`, replacing a title of any source, announced on
// the title broadcast; whether the session's row changed.
boost::asio::awaitable<support::Result<bool>> set_user_title(Engine& engine, support::Uuid id,
                                                             std::string title);

// Asks `SetEffort` with `effort` (none resets it). When the actor answers
// that its running claude is to take the level live, sends claude the
// `apply_flag_settings` request; should that fail, it logs `kEffortNotLive`
// and asks for the process to be replaced once the session is idle. Only
// the actor's own refusal fails.
boost::asio::awaitable<support::Result<void>> set_effort_live(SessionHandle& handle,
                                                              std::optional<std::string> effort);

// Points the session at provider `name` (none: the daemon's own
// environment): the open session's actor chooses the model and decides about
// its process; a closed session's row gets the provider and a model it
// accepts. Fails with "unknown session {id}" when there is no session,
// "this daemon has no built-in provider; a session must name one" for none
// while the registry has `builtin` off, and the resolution's refusals.
boost::asio::awaitable<support::Result<void>> set_session_provider(
    Engine& engine, support::Uuid id, std::optional<std::string> name);

// The keep-alive pin of the open session (through its actor) or of the row;
// whether the session exists.
boost::asio::awaitable<support::Result<bool>> set_keep_alive(Engine& engine, support::Uuid id,
                                                             bool keep_alive);

// The model a closed session keeps when its provider becomes `provider`
// (none: the daemon's own environment) while its row names `current`.
std::optional<std::string> model_for_provider(const std::optional<ProviderConfig>& provider,
                                              const std::optional<std::string>& current);

}  // namespace session_engine::engine
