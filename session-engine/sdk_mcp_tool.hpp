#pragma once
// The tool side of a session's in-process MCP server: what a tool is, what a
// call hands its handler, and what the handler answers.
//
// The server itself (listing tools, running each call as its own task,
// cancelling one) lives with the agent protocol; this is only the small
// contract between it and the tools defined in this module. A handler runs on
// the blocking pool and never fails: every failure is an error result that
// the agent reads. Content items are free-form JSON, so this header carries
// nlohmann's full one.

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace session_engine {

// What a call's handler may ask of the server: only whether the call was
// cancelled. The server sets the flag; a handler looks at it before each
// step that waits, and stops there.
struct ToolCallContext {
  std::shared_ptr<const std::atomic<bool>> cancelled;

  bool is_cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

// A tool's answer: MCP content items and whether they report a failure.
struct SdkMcpToolResult {
  std::vector<nlohmann::json> content;
  bool is_error = false;

  // The MCP result object: {"content": [...], "isError": flag}.
  nlohmann::json to_json() const;
};

// Takes the call's arguments (any JSON value; tools read only objects).
using SdkMcpToolHandler =
    std::function<SdkMcpToolResult(const nlohmann::json& arguments, const ToolCallContext& call)>;

// One tool. The handler may be called any number of times, concurrently.
struct SdkMcpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  SdkMcpToolHandler handler;
};

// The tools of one named in-process server, in the order they are listed.
struct SdkMcpToolSet {
  std::string name;
  std::vector<SdkMcpTool> tools;
};

}  // namespace session_engine
