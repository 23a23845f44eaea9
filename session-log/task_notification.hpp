#pragma once
// The task-notification text of the Claude agent's transcript. When a
// background task ends, the live stream reports a structured event, but the
// transcript holds only a user message whose text is a small tagged document:
//
//   <task-notification>
//   <task-id>t1</task-id><tool-use-id>toolu_1</tool-use-id><status>completed</status>
//   <summary>…</summary><output-file>/tmp/t1.out</output-file>
//   <result>what the task found</result>
//   <usage><subagent_tokens>1200</subagent_tokens><tool_uses>3</tool_uses>
//   <duration_ms>5400</duration_ms></usage>
//
// The importer turns it into the same `task_notification` payload the tracker
// records live. Fields are found by searching, not by position, and each only
// in its part: the head before the result block, the tail from the result
// block's closing tag on. Values are taken exactly as they stand between their
// tags, except the result text, which is trimmed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "session-log/event_payload.hpp"

namespace session_log {

// The text between the first "<tag>" in `text` and the first "</tag>" after
// it, unchanged; nothing when either is missing.
std::optional<std::string_view> notification_tag_text(std::string_view text, std::string_view tag);

// `text`, trimmed of white space, read as an unsigned decimal with an optional
// leading "+" and at most 18446744073709551615; nothing for anything else.
std::optional<std::uint64_t> notification_number(std::string_view text);

// The `task_notification` of a transcript user message's content: only a JSON
// string that begins with "<task-notification>" at its first byte and has a
// `task-id` in its head gives one. `summary` is the trimmed result text when
// there is a result block, else the head's `summary`; `usage` is built only
// when the tail holds a usage block, with `total_tokens`, `tool_uses` and
// `duration_ms` each a number or null.
std::optional<EventPayload::TaskNotification> parse_task_notification(
    const nlohmann::json& content);

}  // namespace session_log
