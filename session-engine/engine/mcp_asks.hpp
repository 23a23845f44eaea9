#pragma once
// The asks of a session handle about its agent's MCP servers. Each picks its
// way by the session's driver: claude through a control request, codex
// through its app-server or the actor's own store of the session's servers.
//
// Refusals are `ControlRefused` (claude's or codex's error answer, a codex
// session asked what only claude does, an in-process server named in a new
// set); delivery failures are those of `ask_error`.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "session-engine/engine/session_handle.hpp"
#include "session-log/catalog/mcp.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

// Every MCP server the agent knows, as it reports them: codex's list, each
// entry reshaped to {name, status[, error]}; claude's `mcpServers` (null
// when its answer has none).
boost::asio::awaitable<support::Result<nlohmann::json>> mcp_status(SessionHandle& handle);

// Replaces the servers added to this session. Claude takes them live and
// answers what it did; codex takes them at its next start:
// {"restart_required": true}. The set is stored either way, once accepted.
boost::asio::awaitable<support::Result<nlohmann::json>> set_mcp_servers(
    SessionHandle& handle, session_log::McpServers servers);

// Enables or disables one server of a claude session; a codex session is
// refused with "codex cannot do this for a running session".
boost::asio::awaitable<support::Result<void>> toggle_mcp_server(SessionHandle& handle,
                                                                std::string name, bool enabled);

// Makes claude reconnect one server, or codex reload its MCP configuration
// (the name takes no part then).
boost::asio::awaitable<support::Result<void>> reconnect_mcp_server(SessionHandle& handle,
                                                                   std::string name);

}  // namespace session_engine::engine
