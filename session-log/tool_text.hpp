#pragma once
// Rules that turn the agent's message content into payload text, shared by the
// live tracker and the transcript importer so that a session recorded live and
// the same session imported from its transcript carry the same events (the
// importer finds the tracker's events again by comparing these texts).
// All pure; content of an unexpected shape gives an empty text, false or
// nothing, never an error.

#include <optional>
#include <string>
#include <string_view>

#include "session-log/event_payload.hpp"

namespace session_log {

// The start of the agent's marker for a turn the user interrupted. It has no
// closing bracket, so that "[Request interrupted by user]" and
// "[Request interrupted by user for tool use]" both begin with it.
inline constexpr std::string_view kInterruptMarker = "[Request interrupted by user";

// The text of a tool result's content (the `output` of a `tool_result`):
// a string as it is; an array as the string `text` members of its elements
// joined with "\n" (other elements add nothing); anything else as its compact
// JSON text.
std::string tool_result_text(const nlohmann::json& content);

// Whether one content block, or a whole content that is not an array, is the
// interrupt marker: a string beginning with the marker, or a block with `type`
// "text" whose `text` is one. An array is never a marker; test its blocks.
bool is_interrupt_marker(const nlohmann::json& content);

// The `agent_error` recorded in place of an assistant message that the agent
// marks as an API error: `message` the content's tool-result text, `kind` the
// error kind. Nothing when the mark is off or the text is empty, and the
// caller records an ordinary `assistant_message`.
std::optional<EventPayload::AgentError> api_error_payload(bool is_api_error,
                                                          std::optional<std::string> error_kind,
                                                          const nlohmann::json& content);

}  // namespace session_log
