/*
 * Bridges Codex's dynamic tool requests to the presentation tool set of an in-process MCP server.
 * Each function builds an MCP message addressed to `tools::kServerName`, awaits `server.handle`
 * under a request name, and reshapes the reply for Codex. Listing uses a fixed name. A call
 * registers under the text that `dynamic_tool_call_id` derives, so that a cancel can find it.
 */
#include "session-engine/codex_dynamic_tools.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "codex-agent-sdk/dynamic_tools.hpp"
#include "session-engine/path_display.hpp"
#include "session-engine/presentation_tools.hpp"
#include "support/json/writer.hpp"

namespace session_engine {

boost::asio::awaitable<nlohmann::json> handle_dynamic_tools(const claude::SdkMcpServer& server,
                                                            std::filesystem::path cwd) {
  claude::McpMessage list{std::string(tools::kServerName),
                          {{"id", 0}, {"jsonrpc", "2.0"}, {"method", "tools/list"}}};
  // A tools/list request never enters the in-flight table; the id only names it.
  const nlohmann::json reply = co_await server.handle("codex-dynamic-tools", std::move(list));
  co_return nlohmann::json{{"cwd", display(cwd)},
                           {"dynamicTools", codex::mcp::parse_tools_list(reply)}};
}

std::string dynamic_tool_call_id(const nlohmann::json& id) {
  // A string id is used as it is, and any other id as its JSON text. For example, "abc" gives abc
  // and the number 7 gives 7.
  return id.is_string() ? id.get<std::string>() : support::json::to_text(id);
}

boost::asio::awaitable<nlohmann::json> answer_dynamic_tool_call(const claude::SdkMcpServer& server,
                                                                nlohmann::json request_id,
                                                                nlohmann::json params) {
  claude::McpMessage call{std::string(tools::kServerName), codex::dynamic_tool_call(params)};
  const nlohmann::json reply =
      co_await server.handle(dynamic_tool_call_id(request_id), std::move(call));
  co_return codex::dynamic_tool_result(reply);
}

}  // namespace session_engine
