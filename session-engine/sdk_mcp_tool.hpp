#pragma once
// The tool side of a session's in-process MCP server, as the presentation
// tools see it. The contract lives with the server, in the claude agent
// module; these names keep the tools' code independent of where that is.

#include "claude-agent-sdk/sdk_mcp_tool.hpp"

namespace session_engine {

using claude::SdkMcpTool;
using claude::SdkMcpToolHandler;
using claude::SdkMcpToolResult;
using claude::SdkMcpToolSet;
using claude::ToolCallContext;

}  // namespace session_engine
