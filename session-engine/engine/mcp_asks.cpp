/*
 * Carries out a session handle's MCP asks, each branching on the session's driver: a codex session
 * goes through `codex_rpc` to its app-server, or through an ask to the actor when servers are set,
 * and a claude session goes through `claude_control` with a control purpose and a request. Each
 * awaits its one answer and passes a failure on unchanged, reshaping only a successful answer.
 * Nothing is kept here between calls; all state lives behind the handle.
 */
#include "session-engine/engine/mcp_asks.hpp"

#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/session_handle_impl.hpp"
#include "session-engine/transcode/shaping.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
using nlohmann::json;
namespace purpose = harness::control_purpose;

awaitable<support::Result<json>> mcp_status(SessionHandle& handle) {
  if (handle.driver() == Driver::codex) {
    auto asking = codex_rpc(handle, "mcpServerStatus/list",
                            json{{"threadId", nullptr}, {"detail", "toolsAndAuthOnly"}});
    auto listed = co_await std::move(asking);
    if (!listed) co_return support::failure(std::move(listed).error());
    json servers = json::array();
    const json& result = listed.value();
    // A result that is not an object, or that has no "data" array, gives an empty list rather than
    // a failure.
    if (result.is_object()) {
      if (auto data = result.find("data"); data != result.end() && data->is_array()) {
        // Entries keep the order codex listed them in, each reshaped on its own by
        // `transcode::mcp_server_status`.
        for (const auto& entry : *data) servers.push_back(transcode::mcp_server_status(entry));
      }
    }
    co_return servers;
  }
  auto asking = claude_control(handle, purpose::Query{}, claude::McpStatusRequest{});
  auto answer = co_await std::move(asking);
  if (!answer) co_return support::failure(std::move(answer).error());
  const json& body = answer.value();
  // A body that is not an object counts as having no `mcpServers` too, so every successful claude
  // answer yields some JSON value, null in that case.
  if (!body.is_object() || !body.contains("mcpServers")) co_return json();
  co_return body["mcpServers"];
}

awaitable<support::Result<json>> set_mcp_servers(SessionHandle& handle,
                                                 session_log::McpServers servers) {
  if (handle.driver() == Driver::codex) {
    // The lambda owns the servers by move and is `mutable` so it can move them again into the
    // `SetCodexMcpServers` message, together with the reply the actor answers through.
    auto make = [servers = std::move(servers)](support::Reply<support::Result<void>> reply) mutable {
      return harness::SetCodexMcpServers{std::move(servers), std::move(reply)};
    };
    auto asking = handle.impl().ask<void>(std::move(make));
    auto stored = co_await std::move(asking);
    if (!stored) co_return support::failure(std::move(stored).error());
    co_return json{{"restart_required", true}};
  }
  json sent = json::object();
  // `sent` is built from the map before `servers` is moved into the purpose on the next line;
  // reversing the two would send an empty object.
  for (const auto& [name, server] : servers) sent[name] = server;
  auto asking = claude_control(handle, purpose::ReplaceMcpServers{std::move(servers)},
                               claude::McpSetServersRequest{std::move(sent)});
  // Claude's answer, success or failure, is passed back as it is.
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> toggle_mcp_server(SessionHandle& handle, std::string name,
                                                   bool enabled) {
  // There is no driver branch here: the request goes to `claude_control` whatever the session's
  // driver.
  auto asking =
      claude_control(handle, purpose::Command{}, claude::McpToggleRequest{std::move(name), enabled});
  auto answer = co_await std::move(asking);
  if (!answer) co_return support::failure(std::move(answer).error());
  co_return support::success();
}

awaitable<support::Result<void>> reconnect_mcp_server(SessionHandle& handle, std::string name) {
  // Starts as null JSON so that both branches can assign into one `Result`; only success or
  // failure is kept from the answer, never its content.
  support::Result<json> answer = json();
  if (handle.driver() == Driver::codex) {
    // `name` is not used on this branch.
    auto asking = codex_rpc(handle, "config/mcpServer/reload", json::object());
    answer = co_await std::move(asking);
  } else {
    auto asking =
        claude_control(handle, purpose::Command{}, claude::McpReconnectRequest{std::move(name)});
    answer = co_await std::move(asking);
  }
  if (!answer) co_return support::failure(std::move(answer).error());
  co_return support::success();
}

}  // namespace session_engine::engine
