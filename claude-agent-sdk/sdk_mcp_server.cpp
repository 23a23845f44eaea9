/*
 * Answers the MCP JSON-RPC messages that claude addresses to in-process tool servers. `handle`
 * finds the server by name, dispatches on "method", and builds replies with `jsonrpc_result` or
 * `jsonrpc_error`. "tools/call" goes through `call_tool`, which files a cancel flag in the shared
 * `InflightCalls` table under the request id, runs the handler with `run_tool_call`, and removes
 * the entry afterwards. The servers sit in a const map shared by pointer, so copies of the server
 * see the same tools and the same in-flight table.
 */
#include "claude-agent-sdk/sdk_mcp_server.hpp"

#include "claude-agent-sdk/process.hpp"
#include "support/log.hpp"
#include "support/json/lookup.hpp"
#include "support/version.hpp"

namespace claude {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constinit support::log::Logger kSdkMcpServerLog("claude::sdk_mcp");

using support::json::member;

// A null `value`, a missing key, or a non-string member all give an empty string. For example, a
// request with an id but no "method" ends as "method not found: ".
std::string string_member(const json* value, const char* key) {
  const json* found = value ? member(*value, key) : nullptr;
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

json initialize_result(const SdkMcpToolSet& server, const json* params) {
  // The client's "protocolVersion" is echoed when it is a string. Anything else, such as 5 or an
  // absent member, gets `kMcpProtocolVersion`.
  const json* version = params ? member(*params, "protocolVersion") : nullptr;
  return {
      {"capabilities", {{"tools", json::object()}}},
      {"protocolVersion", version && version->is_string() ? *version : json(kMcpProtocolVersion)},
      {"serverInfo", {{"name", server.name}, {"version", support::kDaemonVersion}}},
  };
}

}  // namespace

namespace mcp {

json jsonrpc_result(json id, json result) {
  return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// `id` is kept as the given JSON value, so a numeric or string id comes back in the same form.
json jsonrpc_error(json id, std::int64_t code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}},
          {"id", std::move(id)},
          {"jsonrpc", "2.0"}};
}

}  // namespace mcp

SdkMcpServer::SdkMcpServer(std::vector<SdkMcpToolSet> servers)
    : inflight_(std::make_shared<InflightCalls>()) {
  std::map<std::string, SdkMcpToolSet> by_name;
  for (auto& server : servers) {
    std::string name = server.name;
    // `insert_or_assign` lets a later set with the same name replace an earlier one. With two sets
    // named "a", only the second set's tools are served.
    by_name.insert_or_assign(std::move(name), std::move(server));
  }
  servers_ = std::make_shared<const std::map<std::string, SdkMcpToolSet>>(std::move(by_name));
}

std::vector<std::string> SdkMcpServer::server_names() const {
  std::vector<std::string> names;
  // Names come out in the map's key order and without duplicates.
  for (const auto& [name, server] : *servers_) names.push_back(name);
  return names;
}

asio::awaitable<json> SdkMcpServer::handle(std::string request_id, McpMessage message) const {
  const json& body = message.message;
  const std::string method = string_member(&body, "method");
  const json* id_member = member(body, "id");
  // A message without an id, or with a null one, is a notification. It still gets a reply, since
  // the coroutine must return a value: a result with id 0 and an empty object.
  if (id_member == nullptr || id_member->is_null()) {
    SUPPORT_LOG(kSdkMcpServerLog, support::log::Level::debug, "sdk mcp notification",
                {{"server", message.server_name}, {"method", method}});
    co_return mcp::jsonrpc_result(0, json::object());
  }
  // The id is taken before the server lookup, so an unknown server's error still carries the
  // request's id.
  json id = *id_member;
  auto found = servers_->find(message.server_name);
  if (found == servers_->end()) {
    co_return mcp::jsonrpc_error(std::move(id), kInvalidParams,
                                 "sdk mcp server not found: " + message.server_name);
  }
  const SdkMcpToolSet& server = found->second;
  const json* params = member(body, "params");
  if (method == "initialize") {
    co_return mcp::jsonrpc_result(std::move(id), initialize_result(server, params));
  }
  if (method == "tools/list") {
    json tools = json::array();
    for (const SdkMcpTool& tool : server.tools) tools.push_back(tool.to_json());
    co_return mcp::jsonrpc_result(std::move(id), {{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    // Missing params are passed on as JSON null.
    json call_params = params ? *params : json(nullptr);
    co_return co_await call_tool(std::move(request_id), server, std::move(id),
                                 std::move(call_params));
  }
  // No resources or prompts are ever offered; both lists are always empty.
  if (method == "resources/list") {
    co_return mcp::jsonrpc_result(std::move(id), {{"resources", json::array()}});
  }
  if (method == "prompts/list") {
    co_return mcp::jsonrpc_result(std::move(id), {{"prompts", json::array()}});
  }
  if (method == "ping") co_return mcp::jsonrpc_result(std::move(id), json::object());
  co_return mcp::jsonrpc_error(std::move(id), kMethodNotFound, "method not found: " + method);
}

asio::awaitable<json> SdkMcpServer::call_tool(std::string request_id, const SdkMcpToolSet& server,
                                              json id, json params) const {
  const std::string name = string_member(&params, "name");
  const json* given = member(params, "arguments");
  // Missing arguments default to an empty object.
  json arguments = given ? *given : json::object();

  // Registered before the lookup, so every call, found or not, can be
  // cancelled while it runs.
  auto flag = CancelFlag::make();
  // `insert` uses `insert_or_assign`, so a repeated request id replaces the earlier call's flag in
  // the table.
  inflight_->insert(request_id, flag);

  const SdkMcpTool* tool = nullptr;
  // The first tool with a matching name wins.
  for (const SdkMcpTool& candidate : server.tools) {
    if (candidate.name == name) {
      tool = &candidate;
      break;
    }
  }
  ToolCallOutcome outcome;
  if (tool == nullptr) {
    kSdkMcpServerLog.warn("unknown sdk mcp tool", {{"server", server.name}, {"tool", name}});
    // An unknown tool is reported in `outcome.result`, the same field a finished call's result
    // uses.
    outcome.result = SdkMcpToolResult::error("unknown tool: " + name);
  } else {
    SUPPORT_LOG(kSdkMcpServerLog, support::log::Level::debug, "sdk mcp tool call",
                {{"server", server.name}, {"tool", name}});
    // `run_tool_call` races the handler against `flag`, so this can return cancelled while the
    // handler is still running.
    outcome = co_await run_tool_call(tool->handler, std::move(arguments), flag);
    if (outcome.kind == ToolCallOutcome::Kind::failed) {
      kSdkMcpServerLog.warn("sdk mcp tool failed",
                {{"server", server.name}, {"tool", name}, {"err", outcome.error}});
      // A throwing handler becomes an error tool result, sent inside a normal JSON-RPC result.
      outcome.result = SdkMcpToolResult::error(outcome.error);
    } else if (outcome.kind == ToolCallOutcome::Kind::cancelled) {
      kSdkMcpServerLog.warn("sdk mcp tool cancelled", {{"server", server.name}, {"tool", name}});
    }
  }
  // The entry is removed on every path, so a later `cancel` for this id returns false. If a cancel
  // already took the flag, nothing is found here.
  inflight_->remove(request_id);

  if (outcome.kind == ToolCallOutcome::Kind::cancelled) {
    // Only a cancelled call is answered with a JSON-RPC error; every other outcome goes out as a
    // result.
    co_return mcp::jsonrpc_error(std::move(id), kRequestCancelled, "request cancelled");
  }
  co_return mcp::jsonrpc_result(std::move(id), outcome.result.to_json());
}

}  // namespace claude
