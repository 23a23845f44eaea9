/*
 * Serializes a tool result into an MCP result object holding content and isError.
 */
#include "session-engine/sdk_mcp_tool.hpp"

namespace session_engine {

nlohmann::json SdkMcpToolResult::to_json() const {
  nlohmann::json result = nlohmann::json::object();
  result["content"] = content;
  result["isError"] = is_error;
  return result;
}

}  // namespace session_engine
