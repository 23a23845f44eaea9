/*
 * Turns Claude transcript records into log event payloads and answers the questions the import
 * asks of a record: whether to skip it, whether it is agent-side, its timestamp, its sub-agent's
 * tool use id and a title. An assistant record gives one payload, an API error or a message. A
 * user record is tried as a task notification, then tool results with media and an interrupt, then
 * a bare interrupt, and finally a plain user message. Queued-command attachments are rebuilt as
 * user records so they take the same path. Missing members read as one shared null, so lookups
 * chain without checks.
 */
#include "session-log/import/record_events.hpp"

#include "session-log/media_payload.hpp"
#include "session-log/task_notification.hpp"
#include "session-log/tool_text.hpp"
#include "session-log/tool_use_result.hpp"
#include "support/json/lookup.hpp"
#include "support/unicode.hpp"

#include <nlohmann/json.hpp>

namespace session_log::import {

namespace {

// This is the shared null that member_or_null returns; it lives for the program, so returned
// references stay valid.
const nlohmann::json kNull;

using support::json::string_member;

// Over a JSON value or a record's `extra`.
template <class Object>
std::optional<std::string> optional_string(const Object& value, std::string_view key) {
  if (const std::string* text = string_member(value, key)) return *text;
  return std::nullopt;
}

template <class Object>
std::optional<double> optional_number(const Object& value, std::string_view key) {
  const nlohmann::json* found = support::json::member(value, key);
  // A member that is present but not a number, a string included, reads as absent.
  if (found == nullptr || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

const nlohmann::json& content_of(const MessageRecord& record) {
  return member_or_null(record.message, "content");
}

bool is_task_notification_origin(const MessageRecord& record) {
  if (!record.origin) return false;
  const std::string* kind = string_member(*record.origin, "kind");
  return kind != nullptr && *kind == "task-notification";
}

EventPayload assistant_payload(const MessageRecord& record) {
  const nlohmann::json& content = content_of(record);
  // An API error record gives the error payload instead of a message.
  if (auto error = api_error_payload(record.is_api_error_message.value_or(false), record.error, content)) {
    return std::move(*error);
  }
  const std::string* id = string_member(record.message, "id");
  // Without a message id the record's uuid stands in; a missing model gives "".
  return EventPayload::AssistantMessage{
      .message_id = id != nullptr ? *id : record.uuid,
      .model = optional_string(record.message, "model").value_or(""),
      .content = content,
      .stop_reason = optional_string(record.message, "stop_reason"),
  };
}

// Tool results and the interrupt marker of array content, in block order.
std::vector<EventPayload> block_payloads(const MessageRecord& record, const nlohmann::json& blocks) {
  std::vector<EventPayload> payloads;
  // The record's tool-use result is slimmed once and attached to every tool result in the record.
  const std::optional<nlohmann::json> result = slim_tool_use_result(record.tool_use_result);
  for (const nlohmann::json& block : blocks) {
    const std::string* type = string_member(block, "type");
    const std::string* tool_use_id = string_member(block, "tool_use_id");
    // Blocks that are not tool results, or that lack a string tool_use_id, give nothing.
    if (type == nullptr || *type != "tool_result" || tool_use_id == nullptr) continue;
    const nlohmann::json& is_error = member_or_null(block, "is_error");
    EventPayload::ToolResult tool_result{
        .tool_use_id = *tool_use_id,
        .output = tool_result_text(member_or_null(block, "content")),
        .is_error = is_error.is_boolean() && is_error.get<bool>(),
        .result = result,
    };
    // Media is computed before the result is moved, and each media payload follows its own result.
    auto media = media_payload(tool_result.tool_use_id, tool_result.output, tool_result.is_error);
    payloads.emplace_back(std::move(tool_result));
    if (media) payloads.emplace_back(std::move(*media));
  }
  // A second pass adds at most one interrupt, always after every result, wherever the marker sits.
  for (const nlohmann::json& block : blocks) {
    if (is_interrupt_marker(block)) {
      payloads.emplace_back(EventPayload::Interrupted{});
      break;
    }
  }
  return payloads;
}

std::vector<EventPayload> user_payloads(const MessageRecord& record) {
  const nlohmann::json& content = content_of(record);
  // A task-notification origin wins over whatever the content holds.
  if (auto notification = origin_task_notification(record)) return {std::move(*notification)};
  if (content.is_array()) {
    auto payloads = block_payloads(record, content);
    // An array with neither results nor an interrupt falls through to a user message with the
    // whole array.
    if (!payloads.empty()) return payloads;
  } else if (is_interrupt_marker(content)) {
    return {EventPayload::Interrupted{}};
  }
  return {EventPayload::UserMessage{.content = content}};
}

}  // namespace

const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = support::json::member(value, key);
  return found != nullptr ? *found : kNull;
}

std::vector<EventPayload> message_payloads(RecordKind kind, const MessageRecord& record) {
  if (kind == RecordKind::assistant) return {assistant_payload(record)};
  return user_payloads(record);
}

std::vector<EventPayload> side_chain_payloads(RecordKind kind, const MessageRecord& record) {
  std::vector<EventPayload> payloads = message_payloads(kind, record);
  // Side chains keep only agent-side payloads; a sub-agent's prompts and notifications are
  // removed.
  std::erase_if(payloads, [](const EventPayload& payload) {
    return payload.is<EventPayload::UserMessage>() || payload.is<EventPayload::TaskNotification>();
  });
  return payloads;
}

std::optional<EventPayload::TaskNotification> origin_task_notification(const MessageRecord& record) {
  if (!is_task_notification_origin(record)) return std::nullopt;
  return parse_task_notification(content_of(record));
}

std::optional<JsonlRecord> queued_command_record(const JsonlRecord& record) {
  const nlohmann::json* raw = record.unknown();
  if (raw == nullptr) return std::nullopt;
  const std::string* type = string_member(*raw, "type");
  // Only "attachment" records of type queued_command with a commandMode are rewritten. Of these,
  // only modes "prompt" and "task-notification" pass.
  if (type == nullptr || *type != "attachment") return std::nullopt;
  const nlohmann::json& attachment = member_or_null(*raw, "attachment");
  const std::string* attachment_type = string_member(attachment, "type");
  const std::string* mode = string_member(attachment, "commandMode");
  if (attachment_type == nullptr || *attachment_type != "queued_command" || mode == nullptr) {
    return std::nullopt;
  }
  nlohmann::json origin;
  if (*mode == "task-notification") {
    origin = {{"kind", "task-notification"}};
  } else if (*mode != "prompt") {
    return std::nullopt;
  }
  nlohmann::json user = {
      {"type", "user"},
      {"origin", std::move(origin)},
      {"message", {{"role", "user"}, {"content", member_or_null(attachment, "prompt")}}},
  };
  // These members are copied so the rebuilt record keeps the attachment's identity, parent and
  // timing; missing ones become null.
  for (const char* key : {"uuid", "parentUuid", "timestamp", "isSidechain", "agentId"}) {
    user[key] = member_or_null(*raw, key);
  }
  return claude::jsonl::record_from_value(user);
}

std::optional<std::string_view> queued_command_source(const JsonlRecord& record) {
  const nlohmann::json* raw = record.unknown();
  if (raw == nullptr) return std::nullopt;
  const std::string* source = string_member(member_or_null(*raw, "attachment"), "source_uuid");
  if (source == nullptr) return std::nullopt;
  return std::string_view(*source);
}

bool is_skipped_user_record(RecordKind kind, const MessageRecord& record) {
  if (kind != RecordKind::user) return false;
  // Compact summaries and meta records never become events.
  if (record.is_compact_summary.value_or(false) || record.is_meta.value_or(false)) return true;
  // Any origin other than a task notification that parses is skipped.
  if (record.origin) return !origin_task_notification(record).has_value();
  const nlohmann::json& content = content_of(record);
  if (!content.is_string()) return false;
  const std::string& text = content.get_ref<const std::string&>();
  // Command echoes such as "<command-name>" are skipped.
  return text.starts_with("<command-") || text.starts_with("<local-command-");
}

bool is_agent_side(RecordKind kind, const MessageRecord& record) {
  if (kind == RecordKind::assistant) return true;
  if (kind != RecordKind::user) return false;
  const nlohmann::json& content = content_of(record);
  // An empty array, or any non-result block, makes the record the user's.
  if (!content.is_array() || content.empty()) return false;
  for (const nlohmann::json& block : content) {
    const std::string* type = string_member(block, "type");
    if (type == nullptr || *type != "tool_result") return false;
  }
  return true;
}

std::optional<std::string_view> timestamp(const JsonlRecord& record) {
  const std::optional<std::string>* stamp = nullptr;
  if (const MessageRecord* message = record.message()) stamp = &message->timestamp;
  if (const SystemRecord* system = record.system()) stamp = &system->timestamp;
  // Message and system records answer from their own field, even when it is empty; only other
  // records read the raw JSON.
  if (stamp != nullptr) {
    if (!*stamp) return std::nullopt;
    return std::string_view(**stamp);
  }
  if (const nlohmann::json* raw = record.unknown()) {
    if (const std::string* text = string_member(*raw, "timestamp")) return std::string_view(*text);
  }
  return std::nullopt;
}

std::optional<std::string_view> agent_id(const JsonlRecord& record, const Subagents& subagents) {
  const MessageRecord* message = record.message();
  // Only side-chain message records are looked up. The agentId from extra is mapped to its tool
  // use id, and an unmapped agent gives none.
  if (message == nullptr || !record.is_sidechain()) return std::nullopt;
  const std::string* id = string_member(message->extra, "agentId");
  if (id == nullptr) return std::nullopt;
  const auto found = subagents.find(*id);
  if (found == subagents.end()) return std::nullopt;
  return std::string_view(found->second);
}

EventPayload::Compacted compacted_payload(const SystemRecord& record, std::optional<std::string> summary) {
  const nlohmann::json& metadata = record.compact_metadata ? *record.compact_metadata : kNull;
  const nlohmann::json& pre_tokens = member_or_null(metadata, "preTokens");
  std::optional<std::uint64_t> tokens;
  // Unsigned and non-negative integers are kept; -5 or 1.5 give no count.
  if (pre_tokens.is_number_unsigned()) {
    tokens = pre_tokens.get<std::uint64_t>();
  } else if (pre_tokens.is_number_integer() && pre_tokens.get<std::int64_t>() >= 0) {
    tokens = static_cast<std::uint64_t>(pre_tokens.get<std::int64_t>());
  }
  return EventPayload::Compacted{
      .trigger = optional_string(metadata, "trigger").value_or("manual"),
      .pre_tokens = tokens,
      .summary = std::move(summary),
  };
}

EventPayload::TurnCompleted turn_completed_payload(const SystemRecord& record) {
  // A turn read from a transcript is always a success without error; cost and duration come from
  // extra when numeric.
  return EventPayload::TurnCompleted{
      .subtype = "success",
      .is_error = false,
      .cost_usd = optional_number(record.extra, "costUSD"),
      .duration_ms = optional_number(record.extra, "durationMs"),
  };
}

EventPayload::ModelFallback model_fallback_payload(const SystemRecord& record) {
  return EventPayload::ModelFallback{
      .from = optional_string(record.extra, "originalModel").value_or(""),
      .to = optional_string(record.extra, "fallbackModel").value_or(""),
      .scope = optional_string(record.extra, "scope").value_or("session"),
      .reason = optional_string(record.extra, "apiRefusalCategory"),
      .explanation = optional_string(record.extra, "apiRefusalExplanation"),
  };
}

std::optional<std::string> ai_title(const JsonlRecord& record) {
  const nlohmann::json* raw = record.unknown();
  if (raw == nullptr) return std::nullopt;
  const std::string* type = string_member(*raw, "type");
  const std::string* title = string_member(*raw, "aiTitle");
  if (type == nullptr || *type != "ai-title" || title == nullptr) return std::nullopt;
  // A title of only whitespace gives none; "  Fix bug " gives "Fix bug".
  std::string_view trimmed = support::trim(*title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace session_log::import
