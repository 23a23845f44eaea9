#pragma once
// A session's in-process MCP servers: the daemon itself answers the MCP
// JSON-RPC 2.0 messages that claude sends inside "mcp_message" control
// requests. No process or socket is involved; a message comes in as a JSON
// value and the reply goes back as one.
//
// Methods: initialize, tools/list, tools/call, resources/list, prompts/list,
// ping. A message without an id (or with a null one) is a notification and
// gets {"id":0,"jsonrpc":"2.0","result":{}}. A missing server, an unknown
// method and a cancelled call are JSON-RPC errors (-32602, -32601, -32800);
// an unknown tool and a failed tool are results with "isError" true, so the
// agent reads what went wrong.
//
// Copies share the servers (never changed after construction) and the table
// of calls in flight; the session keeps one and hands copies to the tasks
// that answer calls, which may run at once on several threads.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "claude-agent-sdk/control_request.hpp"
#include "claude-agent-sdk/sdk_mcp_tool.hpp"

namespace claude {

// The protocol version answered when the client names none.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

// JSON-RPC error codes of the server.
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kRequestCancelled = -32800;

// The tool calls now running, by request id, each with its flag.
class InflightCalls {
 public:
  // Records `flag` under `request_id`, replacing (not cancelling) an earlier one.
  void insert(const std::string& request_id, std::shared_ptr<CancelFlag> flag);
  // Forgets the call under `request_id`, if any, without cancelling it.
  void remove(const std::string& request_id);
  // Takes the call under `request_id` out of the table.
  std::shared_ptr<CancelFlag> take(const std::string& request_id);
  // Takes every call out of the table.
  std::vector<std::shared_ptr<CancelFlag>> take_all();

 private:
  std::mutex mutex_;  // held for one map operation only
  std::map<std::string, std::shared_ptr<CancelFlag>> calls_;
};

// How a raced tool call ended.
struct ToolCallOutcome {
  enum class Kind { finished, failed, cancelled };
  Kind kind = Kind::finished;
  SdkMcpToolResult result;  // when finished
  std::string error;        // when failed: the report's whole text

  static ToolCallOutcome finished(SdkMcpToolResult result) {
    ToolCallOutcome out;
    out.result = std::move(result);
    return out;
  }
  static ToolCallOutcome failed(std::string error) {
    ToolCallOutcome out;
    out.kind = Kind::failed;
    out.error = std::move(error);
    return out;
  }
  static ToolCallOutcome cancelled() {
    ToolCallOutcome out;
    out.kind = Kind::cancelled;
    return out;
  }
};

class SdkMcpServer {
 public:
  // The servers, keyed by their names.
  explicit SdkMcpServer(std::vector<SdkMcpToolSet> servers);

  // Answers one message; never fails. `request_id` names a tool call for
  // `cancel`: the id of claude's "mcp_message" control request.
  boost::asio::awaitable<nlohmann::json> handle(std::string request_id, McpMessage message) const;

  // The server names, in byte order.
  std::vector<std::string> server_names() const;

  // Cancels the call under `request_id`; false when none is in flight.
  bool cancel(const std::string& request_id) const;

  // Cancels every call in flight; gives how many.
  std::size_t cancel_all() const;

  // Runs `handler` on the blocking pool and races it against `flag`. The
  // tool's completion wins over the flag when both are ready; on
  // cancellation the call is no longer waited for (the handler, which
  // watches the same flag, stops at its next look).
  static boost::asio::awaitable<ToolCallOutcome> run_tool_call(SdkMcpToolHandler handler,
                                                               nlohmann::json arguments,
                                                               std::shared_ptr<CancelFlag> flag);

 private:
  boost::asio::awaitable<nlohmann::json> call_tool(std::string request_id,
                                                   const SdkMcpToolSet& server, nlohmann::json id,
                                                   nlohmann::json params) const;

  std::shared_ptr<const std::map<std::string, SdkMcpToolSet>> servers_;
  std::shared_ptr<InflightCalls> inflight_;
};

namespace mcp {

// {"id": id, "jsonrpc": "2.0", "result": result}
nlohmann::json jsonrpc_result(nlohmann::json id, nlohmann::json result);

// {"error": {"code": code, "message": message}, "id": id, "jsonrpc": "2.0"}
nlohmann::json jsonrpc_error(nlohmann::json id, std::int64_t code, std::string message);

}  // namespace mcp

}  // namespace claude
