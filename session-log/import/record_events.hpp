#pragma once
// Which log events one transcript record stands for. The live tracker records
// a session from the agent's output; the transcript holds the same
// conversation as records. These rules turn a record into the same payloads,
// so that the importer can find the tracker's events again and a session
// imported from its transcript reads like one recorded live. All pure: a
// record of unexpected shape yields fewer payloads or none, never an error.
#include "claude-agent-sdk/jsonl_record.hpp"
#include "session-log/event_payload.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session_log::import {

using claude::jsonl::JsonlRecord;
using claude::jsonl::MessageRecord;
using claude::jsonl::RecordKind;
using claude::jsonl::SystemRecord;

// Sub-agent id → the id of the tool use that started it: the stream of that
// sub-agent's events. Empty for a transcript poll; the rebuild fills it.
using Subagents = std::map<std::string, std::string, std::less<>>;

// The member `key` of `value`, or null (a reference to a shared null) when
// `value` is no object or lacks it.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key);

// The payloads of a `User` or `Assistant` record (`kind` says which); never
// empty. An assistant record gives one `agent_error` (an API error with text)
// or one `assistant_message`. A user record gives, by the first rule that
// yields: its `task_notification` (task-notification origin that parses);
// for array content, a `tool_result` per tool-result block (each followed by
// its `media` when the call presented one) and one `interrupted` when any
// block is the interrupt marker; `interrupted` for marker content that is no
// array; else one `user_message` of the whole content.
std::vector<EventPayload> message_payloads(RecordKind kind, const MessageRecord& record);

// The payloads that a sub-agent's record contributes to its stream: those of
// `message_payloads` without `user_message` and `task_notification` (the
// sub-agent's prompt is the tool call's input, already on the main chain).
std::vector<EventPayload> side_chain_payloads(RecordKind kind, const MessageRecord& record);

// The `task_notification` that a user record with a task-notification
// `origin` carries in its content; none for any other record.
std::optional<EventPayload::TaskNotification> origin_task_notification(const MessageRecord& record);

// claude writes a command queued during a turn as an attachment, which the
// record model keeps as `Unknown`. For a queued "prompt" or "task-notification"
// command, the user record it stands for; none for every other record.
std::optional<JsonlRecord> queued_command_record(const JsonlRecord& record);

// The `source_uuid` of a queued command's attachment, when a string.
std::optional<std::string_view> queued_command_source(const JsonlRecord& record);

// Whether a main-chain `User` record yields no events: a compact summary, a
// meta record, one with an origin other than a parsable task notification,
// or a slash command's echo. Always false for `Assistant`.
bool is_skipped_user_record(RecordKind kind, const MessageRecord& record);

// Whether the record is the agent's side of a turn: every `Assistant` record,
// and a `User` record whose content is a non-empty array of tool results only.
bool is_agent_side(RecordKind kind, const MessageRecord& record);

// The record's own time, passed on unparsed: the `timestamp` of a message or
// system record, the string member "timestamp" of an `Unknown` object.
std::optional<std::string_view> timestamp(const JsonlRecord& record);

// The stream of a side-chain `User` or `Assistant` record: the tool use id
// that `subagents` holds for the string `agentId` of its `extra`; none when
// the record is of another kind or its sub-agent is not known.
std::optional<std::string_view> agent_id(const JsonlRecord& record, const Subagents& subagents);

// The payloads of the three system records that carry one. `summary` is the
// compact summary that follows the boundary, when there is one.
EventPayload::Compacted compacted_payload(const SystemRecord& record, std::optional<std::string> summary);
EventPayload::TurnCompleted turn_completed_payload(const SystemRecord& record);
EventPayload::ModelFallback model_fallback_payload(const SystemRecord& record);

// The session title of an "ai-title" record: its `aiTitle` trimmed of white
// space, when not empty.
std::optional<std::string> ai_title(const JsonlRecord& record);

}  // namespace session_log::import
