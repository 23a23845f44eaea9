#pragma once
// Control requests from claude: the "request" of a "control_request" line,
// tagged by "subtype" (by name or by position). claude asks whether a tool
// may run, hands a JSON-RPC message to one of our in-process MCP servers, or
// reports that a hook we registered fired. Each is answered with a control
// response carrying the same request id.
//
// A request that fits no variant is held whole as `Unknown`, so the line
// around it still types and its request id is still known.

#include <optional>
#include <string>
#include <variant>

#include "support/json/record.hpp"

namespace claude {

using support::json::Unknown;

struct CanUseTool {
  std::string tool_name;
  support::json::FreeValue input;  // the tool call's input; null is a present value
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> agent_id;
  std::optional<support::json::FreeValue> permission_suggestions;
  std::optional<bool> requires_user_interaction;
  support::json::ExtraMembers extra;
};

// No `extra`: unnamed keys are dropped. Also read from an array.
struct McpMessage {
  std::string server_name;
  support::json::FreeValue message;  // the JSON-RPC message, undecoded
};

// No `extra`: unnamed keys are dropped. Also read from an array, which may
// end before `tool_use_id`.
struct HookCallback {
  std::string callback_id;
  support::json::FreeValue input;
  std::optional<std::string> tool_use_id;
};

struct IncomingControlRequest : std::variant<CanUseTool, McpMessage, HookCallback, Unknown> {
  using variant::variant;
};

}  // namespace claude

namespace support::json {

template <>
struct Describe<claude::CanUseTool> {
  using T = claude::CanUseTool;
  static constexpr std::string_view name = "CanUseTool";
  static constexpr auto fields = std::tuple{
      field("tool_name", &T::tool_name),
      field("input", &T::input),
      field("display_name", &T::display_name),
      field("description", &T::description),
      field("tool_use_id", &T::tool_use_id),
      field("agent_id", &T::agent_id),
      field("permission_suggestions", &T::permission_suggestions),
      field("requires_user_interaction", &T::requires_user_interaction),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::McpMessage> {
  using T = claude::McpMessage;
  static constexpr std::string_view name = "McpMessage";
  static constexpr auto fields =
      std::tuple{field("server_name", &T::server_name), field("message", &T::message)};
};

template <>
struct Describe<claude::HookCallback> {
  using T = claude::HookCallback;
  static constexpr std::string_view name = "HookCallback";
  static constexpr auto fields = std::tuple{
      field("callback_id", &T::callback_id),
      field("input", &T::input),
      field("tool_use_id", &T::tool_use_id, defaulted),
  };
};

template <>
struct Describe<claude::IncomingControlRequest> {
  static constexpr std::string_view name = "IncomingControlRequest";
  static constexpr std::string_view tag_key = "subtype";
  static constexpr auto tags = tag_names("can_use_tool", "mcp_message", "hook_callback");
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json
