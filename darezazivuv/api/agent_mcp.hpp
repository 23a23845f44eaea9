#pragma once
// The MCP servers the agent programs keep in their own configuration, for
// the user and for one project: listed, added or replaced, and removed
// through the agent configuration stores. Nothing is kept here; a session
// picks changed servers up when its agent program next starts.

#include <boost/asio/awaitable.hpp>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// GET /api/v1/mcp[?project=]: every store's servers or its error, as
// {"claude":{"global":..,"project":..},"codex":{..}} (project only when given).
boost::asio::awaitable<http::Response> list_mcp_config(Call& call);

// PUT /api/v1/mcp/{agent}/{scope}/{name}[?project=] with a `Server`: 204, or
// 400 with the store's refusal.
boost::asio::awaitable<http::Response> put_mcp_server(Call& call);

// DELETE /api/v1/mcp/{agent}/{scope}/{name}[?project=]: 204 (also when the
// server was not there), or 400 with the store's refusal.
boost::asio::awaitable<http::Response> delete_mcp_server(Call& call);

}  // namespace darezazivuv::api
