#pragma once
// The parts of the live tracker that deal with what the agent's tools return,
// with the questions the agent puts to the user, and with the agent's tasks.
// `Tracker::track_event` calls them; the transcript import maps its records'
// tool results with the same rules, and a client that is shown a pending
// approval sees its input through `ask_user_question`.
//
// All pure: content that does not fit is skipped, nothing fails.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "claude-agent-sdk/event.hpp"
#include "session-log/import/snapshot.hpp"
#include "session-log/session_db.hpp"

namespace session_log::import {

// Tool use id to tool name, for naming the tool results that follow.
using ToolNames = std::unordered_map<std::string, std::string>;

// The `tool_result` payloads of the `tool_result` blocks of a user message's
// content, in content order, each followed by its `media` payload when the
// output is a presentation tool's answer. A block counts only when its `type`
// is "tool_result" and its `tool_use_id` a string; `name` comes from
// `tool_names` (empty when unknown), `output` is the tool-result text of its
// `content`, `is_error` its boolean `is_error` (else false), and `result` a
// copy of `result` on every one. Each event carries `stream`.
std::vector<PendingEvent> tool_result_payloads(const nlohmann::json& content,
                                               const std::optional<std::string>& stream,
                                               const ToolNames& tool_names,
                                               const std::optional<nlohmann::json>& result);

// The same rules for a transcript record's content: bare payloads, every
// `name` empty.
std::vector<EventPayload> tool_result_payloads(const nlohmann::json& content,
                                               const std::optional<nlohmann::json>& result);

// What a live `user` event records, in its stream: nothing unless its content
// is an array; else its tool results (with the slimmed `tool_use_result`),
// then one `interrupted` when any block is the interrupt marker.
std::vector<PendingEvent> user_event_payloads(const claude::UserEvent& event,
                                              const ToolNames& tool_names);

// What a `tool_result` event records: its `tool_result` as it came (no
// `result`), then the `media` of its output when there is one; no stream.
std::vector<PendingEvent> tool_result_event_payloads(const claude::ToolResultEvent& event);

// The input of a tool call as a client is shown it. For "AskUserQuestion",
// every object in a `questions` array gets the members it lacks: `id` (a copy
// of its `question`, null without one), `isOther` true and `isSecret` false;
// members already there are never changed. Any other tool's input, or one
// without a `questions` array, comes back as it is. Always a copy.
nlohmann::json ask_user_question(std::string_view tool_name, const nlohmann::json& input);

// The notice shown while the agent retries its model request:
// "Reconnecting... 2/10" (or "Reconnecting... 2" without a maximum),
// severity "error", detail "retrying in 500ms" when the delay is known, and
// the error text as kind.
claude::AgentNotice retry_notice(const claude::ApiRetry& retry);

// The task records as the log and the live state keep them: each member
// copied when present, unrecognised keys dropped.
EventPayload::TaskStarted task_started_payload(const claude::TaskStarted& event);
EventPayload::TaskUpdated task_updated_payload(const claude::TaskUpdated& event);
EventPayload::TaskNotification task_notification_payload(const claude::TaskNotification& event);
TaskProgressEntry task_progress_entry(const claude::TaskProgress& event);
BackgroundTaskEntry background_task_entry(const claude::BackgroundTask& task);

}  // namespace session_log::import
