/*
 * Each helper indexes a fixed array of names with a variant's index(), so every array must list
 * the variant's alternatives in the same order and in the same number as event.hpp declares them.
 * path_of joins the outer name to an inner name with '/', and descends only into System, Stream,
 * ControlRequest and Assistant events. For an assistant message it lists each content block's name
 * in brackets, separated by commas, and gives "[]" when there are none. stream_path descends one
 * level further, into the block of a ContentBlockStart and the delta of a ContentBlockDelta.
 */
#pragma once
// Names the variants an `Event` holds, outermost first, so that a test row
// can say where a line landed: "Stream/ContentBlockStart/Unknown",
// "Assistant/[Text,Unknown]", "System/Init".

#include <array>
#include <string>
#include <string_view>

#include "claude-agent-sdk/event.hpp"

namespace claude::testing {

// The five names follow ContentBlock's alternatives, with Unknown last.
inline std::string block_name(const ContentBlock& block) {
  constexpr std::array<std::string_view, 5> names{"Text", "Thinking", "ToolUse", "ToolResult",
                                                  "Unknown"};
  return std::string(names[block.index()]);
}

inline std::string delta_name(const ContentDelta& delta) {
  constexpr std::array<std::string_view, 5> names{"TextDelta", "InputJsonDelta", "ThinkingDelta",
                                                  "SignatureDelta", "Unknown"};
  return std::string(names[delta.index()]);
}

// For example, a content_block_start carrying an unrecognised block gives
// "ContentBlockStart/Unknown", and a text delta gives "ContentBlockDelta/TextDelta".
inline std::string stream_path(const StreamEvent& event) {
  constexpr std::array<std::string_view, 7> names{
      "MessageStart",     "ContentBlockStart", "ContentBlockDelta",
      "ContentBlockStop", "MessageDelta",      "MessageStop",
      "Unknown"};
  std::string path(names[event.index()]);
  if (const auto* start = std::get_if<ContentBlockStart>(&event))
    path += "/" + block_name(start->content_block);
  if (const auto* delta = std::get_if<ContentBlockDelta>(&event))
    path += "/" + delta_name(delta->delta);
  return path;
}

// Fifteen names, one for each SystemEvent alternative, with the catch-all Unknown at the end.
inline std::string system_path(const SystemEvent& event) {
  constexpr std::array<std::string_view, 15> names{"Init",
                                                   "Status",
                                                   "CompactBoundary",
                                                   "TaskStarted",
                                                   "TaskUpdated",
                                                   "TaskProgress",
                                                   "TaskNotification",
                                                   "BackgroundTasksChanged",
                                                   "ApiRetry",
                                                   "AgentNotice",
                                                   "HarnessVersion",
                                                   "ContextUsage",
                                                   "AgentError",
                                                   "ModelRefusalFallback",
                                                   "Unknown"};
  return std::string(names[event.index()]);
}

inline std::string request_path(const IncomingControlRequest& request) {
  constexpr std::array<std::string_view, 4> names{"CanUseTool", "McpMessage", "HookCallback",
                                                  "Unknown"};
  return std::string(names[request.index()]);
}

inline std::string path_of(const Event& event) {
  constexpr std::array<std::string_view, 12> names{"System",
                                                   "Stream",
                                                   "Assistant",
                                                   "User",
                                                   "ToolResult",
                                                   "Result",
                                                   "RateLimit",
                                                   "CommandLifecycle",
                                                   "ControlResponse",
                                                   "ControlRequest",
                                                   "ControlCancelRequest",
                                                   "Unknown"};
  // Events without inner variants, such as Result or ControlResponse, get only their outer name.
  std::string path(names[event.index()]);
  if (const auto* system = std::get_if<SystemEvent>(&event)) path += "/" + system_path(*system);
  if (const auto* stream = std::get_if<StreamEventEnvelope>(&event))
    path += "/" + stream_path(stream->event);
  if (const auto* request = std::get_if<ControlRequestEvent>(&event))
    path += "/" + request_path(request->request);
  // An assistant message with a text block and then an unrecognised block gives
  // "Assistant/[Text,Unknown]".
  if (const auto* assistant = std::get_if<AssistantEvent>(&event)) {
    path += "/[";
    for (std::size_t i = 0; i < assistant->message.content.size(); ++i) {
      if (i > 0) path += ",";
      path += block_name(assistant->message.content[i]);
    }
    path += "]";
  }
  return path;
}

}  // namespace claude::testing
