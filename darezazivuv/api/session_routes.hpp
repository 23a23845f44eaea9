#pragma once
// The handlers of the session resources and of session control: each finds
// its session (`session_handle`), asks the engine or the session's actor,
// and turns the outcome into an answer. They keep a clone of the session's
// handle for the request's life and take no lock of their own.

#include <boost/asio/awaitable.hpp>

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/query_records.hpp"

namespace darezazivuv::api {

// ---- sessions.cpp
// GET /api/v1/sessions: every catalog row, newest activity first, each with
// its liveness ("open", "process_alive", "harness_version", "provider_missing").
boost::asio::awaitable<http::Response> list_sessions(Call& call);
// POST /api/v1/sessions: reopens the session `session_id` names, or opens a
// new one; answers {"session_id": ...}.
boost::asio::awaitable<http::Response> create_session(Call& call, CreateSession body);
// DELETE /api/v1/sessions/{id}: 204, or 404 when the catalog had no row.
boost::asio::awaitable<http::Response> delete_session(Call& call);

// ---- session_settings.cpp
// PATCH /api/v1/sessions/{id}: title, permission bypass, effort, provider and
// keep-alive pin, in that order; the first failing step ends the request and
// the steps before it stay applied.
boost::asio::awaitable<http::Response> rename_session(Call& call, UpdateSession body);

// ---- session_info.cpp
// GET /api/v1/sessions/{id}/models: the first source that can answer.
boost::asio::awaitable<http::Response> list_models(Call& call);
// GET /api/v1/sessions/{id}/context: claude's answer, or codex's last usage.
boost::asio::awaitable<http::Response> context_usage(Call& call);

// ---- session_control.cpp
boost::asio::awaitable<http::Response> compact(Call& call);
boost::asio::awaitable<http::Response> interrupt(Call& call);
boost::asio::awaitable<http::Response> stop_task(Call& call);
boost::asio::awaitable<http::Response> set_model(Call& call, SetModel body);
boost::asio::awaitable<http::Response> approve(Call& call, Approval body);

// ---- session_mcp.cpp
// GET /api/v1/sessions/{id}/mcp: {"servers": the agent's report, "session":
// the set stored for the session, {} when none}.
boost::asio::awaitable<http::Response> mcp_status(Call& call);
// PUT /api/v1/sessions/{id}/mcp: replaces the session's own set; answers
// claude's payload, or {"restart_required":true} for codex.
boost::asio::awaitable<http::Response> set_mcp_servers(Call& call, SetMcpServers body);
// POST .../mcp/{name}/toggle: 204; claude sessions only.
boost::asio::awaitable<http::Response> toggle_mcp_server(Call& call, ToggleMcpServer body);
// POST .../mcp/{name}/reconnect: 204 once claude reconnected the server or
// codex reloaded its MCP configuration.
boost::asio::awaitable<http::Response> reconnect_mcp_server(Call& call);

// ---- session_mcp_auth.cpp
// POST .../mcp/{name}/auth: the agent begins the server's sign-in; answers
// {"authUrl": ...} (claude's whole payload for claude). A codex sign-in is
// recorded for its callback.
boost::asio::awaitable<http::Response> start_mcp_auth(Call& call);
// POST .../mcp/{name}/auth/callback: 204 once the address the browser landed
// on reached the agent (replayed to codex's listener, or handed to claude).
boost::asio::awaitable<http::Response> complete_mcp_auth(Call& call, CompleteMcpAuth body);
// DELETE .../mcp/{name}/auth: 204 once claude forgot the server's tokens;
// codex sessions are refused.
boost::asio::awaitable<http::Response> clear_mcp_auth(Call& call);

// ---- session_rollback.cpp
boost::asio::awaitable<http::Response> rollback_points(Call& call);
boost::asio::awaitable<http::Response> rollback(Call& call, Rollback body);

// ---- session_restart.cpp
// POST .../adopt: 204 once the watcher on `jsonl_path` was started.
boost::asio::awaitable<http::Response> adopt(Call& call, Adopt body);
boost::asio::awaitable<http::Response> restart(Call& call, routes::Restart body);
boost::asio::awaitable<http::Response> reimport(Call& call, ReimportQuery query);

}  // namespace darezazivuv::api
