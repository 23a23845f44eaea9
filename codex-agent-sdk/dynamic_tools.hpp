#pragma once
// The in-process MCP tools as Codex sees them: "dynamic tools" offered when a
// thread starts.

#include <nlohmann/json_fwd.hpp>

namespace codex {

// One dynamic tool entry per MCP tool object of `tools` (the array of
// a tools/list answer), in order: {"description", "inputSchema", "name",
// "type": "function"}, each member copied whole (null when the tool lacks
// it), so an input schema reaches Codex exactly as the server declared it.
// Anything but an array gives an empty array.
nlohmann::json dynamic_tool_spec(const nlohmann::json& tools);

// The MCP tools/call message for a Codex `item/tool/call` request's
// `params`: {"id": 0, "jsonrpc": "2.0", "method": "tools/call", "params":
// {"arguments": its `arguments`, "name": its `tool`}}, each copied whole
// (null when absent).
nlohmann::json dynamic_tool_call(const nlohmann::json& params);

// Codex's answer to `item/tool/call` from the MCP server's JSON-RPC reply:
// {"contentItems": [{"text": …, "type": "inputText"}], "success": …}. A reply
// with an `error` gives its `message` (when a string, else "sdk tool call
// failed") and false; otherwise the `text` strings of the result's
// `content`, joined with "\n", and false only when `isError` is true.
nlohmann::json dynamic_tool_result(const nlohmann::json& reply);

namespace mcp {

// The dynamic tool entries of a JSON-RPC reply to tools/list. An
// error reply, a reply without `result`, or a `tools` that is not an array
// gives an empty array: Codex then simply gets no tools.
nlohmann::json parse_tools_list(const nlohmann::json& reply);

}  // namespace mcp
}  // namespace codex
