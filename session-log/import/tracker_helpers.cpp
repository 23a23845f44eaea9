/*
 * Builds the payload values the tracker emits from event fields, copying them so the event is left
 * unchanged. Tool results in a message's content go through one walk shared by two forms. The live
 * form tags each payload with a stream and names tools from the session's map, and the transcript
 * form has no names. Each result may be followed by a media payload. The other functions map one
 * event kind onto a payload or entry field by field, or derive defaulted AskUserQuestion fields
 * and a reconnect notice.
 */
#include "session-log/import/tracker_helpers.hpp"

#include <fmt/format.h>

#include "session-log/media_payload.hpp"
#include "session-log/tool_text.hpp"
#include "session-log/tool_use_result.hpp"
#include "support/json/lookup.hpp"

namespace session_log::import {
namespace {

// Steps shared by the live and the transcript form: calls `emit` with each
// payload in content order.
template <class Emit>
void each_tool_result(const nlohmann::json& content, const ToolNames* tool_names,
                      const std::optional<nlohmann::json>& result, Emit&& emit) {
  // Non-array content yields nothing; a block that is not a tool_result, or that lacks a string
  // id, is skipped without notice.
  if (!content.is_array()) return;
  for (const auto& block : content) {
    const auto* type = support::json::member(block, "type");
    if (type == nullptr || !type->is_string() ||
        type->get_ref<const std::string&>() != "tool_result") {
      continue;
    }
    const auto* id = support::json::member(block, "tool_use_id");
    if (id == nullptr || !id->is_string()) continue;
    const auto& tool_use_id = id->get_ref<const std::string&>();

    // The name stays empty when no map is given, as in the transcript form, or when the id is
    // unknown.
    std::string name;
    if (tool_names != nullptr) {
      if (const auto found = tool_names->find(tool_use_id); found != tool_names->end()) {
        name = found->second;
      }
    }
    const auto* block_content = support::json::member(block, "content");
    // Missing content is passed to tool_result_text as a JSON null.
    std::string output = tool_result_text(block_content ? *block_content : nlohmann::json());
    const auto* error_flag = support::json::member(block, "is_error");
    // Only an explicit true marks an error.
    const bool is_error = error_flag != nullptr && error_flag->is_boolean() && error_flag->get<bool>();

    // media_payload reads output before the ToolResult takes it by move; swapping the two would
    // hand it a moved-from string.
    auto media = media_payload(tool_use_id, output, is_error);
    emit(EventPayload::ToolResult{.tool_use_id = tool_use_id,
                                  .name = std::move(name),
                                  .output = std::move(output),
                                  .is_error = is_error,
                                  .result = result});
    // The media payload, when there is one, directly follows its tool result.
    if (media) emit(std::move(*media));
  }
}

}  // namespace

std::vector<PendingEvent> tool_result_payloads(const nlohmann::json& content,
                                               const std::optional<std::string>& stream,
                                               const ToolNames& tool_names,
                                               const std::optional<nlohmann::json>& result) {
  std::vector<PendingEvent> out;
  // All results of one call share the stream given.
  each_tool_result(content, &tool_names, result, [&](EventPayload payload) {
    out.push_back(PendingEvent{.stream = stream, .payload = std::move(payload)});
  });
  return out;
}

std::vector<EventPayload> tool_result_payloads(const nlohmann::json& content,
                                               const std::optional<nlohmann::json>& result) {
  std::vector<EventPayload> out;
  each_tool_result(content, nullptr, result,
                   [&](EventPayload payload) { out.push_back(std::move(payload)); });
  return out;
}

std::vector<PendingEvent> user_event_payloads(const claude::UserEvent& event,
                                              const ToolNames& tool_names) {
  const nlohmann::json& content = event.message.content;
  if (!content.is_array()) return {};
  // The tool_use_result is slimmed once and attached to every tool result in the content.
  auto out = tool_result_payloads(content, event.parent_tool_use_id, tool_names,
                                  slim_tool_use_result(event.tool_use_result));
  for (const auto& block : content) {
    // Only one Interrupted is added, after all tool results, however many markers appear.
    if (is_interrupt_marker(block)) {
      out.push_back(PendingEvent{.stream = event.parent_tool_use_id,
                                 .payload = EventPayload::Interrupted{}});
      break;
    }
  }
  return out;
}

std::vector<PendingEvent> tool_result_event_payloads(const claude::ToolResultEvent& event) {
  std::vector<PendingEvent> out;
  auto media = media_payload(event.tool_use_id, event.output, event.is_error);
  // The payload has no stream, so it goes to the main conversation.
  out.push_back(PendingEvent{.payload = EventPayload::ToolResult{.tool_use_id = event.tool_use_id,
                                                                 .name = event.name,
                                                                 .output = event.output,
                                                                 .is_error = event.is_error}});
  if (media) out.push_back(PendingEvent{.payload = std::move(*media)});
  return out;
}

nlohmann::json ask_user_question(std::string_view tool_name, const nlohmann::json& input) {
  // Works on a copy, and input to other tools comes back unchanged.
  nlohmann::json copy = input;
  if (tool_name != "AskUserQuestion" || !copy.is_object()) return copy;
  const auto questions = copy.find("questions");
  if (questions == copy.end() || !questions->is_array()) return copy;
  for (auto& question : *questions) {
    if (!question.is_object()) continue;
    // A question without an id takes its question text as id, or null when it has none. Existing
    // fields are never overwritten: {"question":"Which?"} gains id "Which?", isOther true and
    // isSecret false.
    if (!question.contains("id")) {
      const auto text = question.find("question");
      question["id"] = text != question.end() ? *text : nlohmann::json();
    }
    if (!question.contains("isOther")) question["isOther"] = true;
    if (!question.contains("isSecret")) question["isSecret"] = false;
  }
  return copy;
}

claude::AgentNotice retry_notice(const claude::ApiRetry& retry) {
  claude::AgentNotice notice;
  // With max_retries 5 on attempt 2 the message reads "Reconnecting... 2/5"; with no maximum it
  // reads "Reconnecting... 2".
  notice.message = retry.max_retries
                       ? fmt::format("Reconnecting... {}/{}", retry.attempt, *retry.max_retries)
                       : fmt::format("Reconnecting... {}", retry.attempt);
  notice.severity = "error";
  // The detail is set only when a delay is given: 1500 reads "retrying in 1500ms".
  if (retry.retry_delay_ms) notice.detail = fmt::format("retrying in {}ms", *retry.retry_delay_ms);
  notice.kind = retry.error;
  return notice;
}

EventPayload::TaskStarted task_started_payload(const claude::TaskStarted& event) {
  return {.task_id = event.task_id,
          .tool_use_id = event.tool_use_id,
          .description = event.description,
          .subagent_type = event.subagent_type,
          .task_type = event.task_type,
          .prompt = event.prompt};
}

EventPayload::TaskUpdated task_updated_payload(const claude::TaskUpdated& event) {
  return {.task_id = event.task_id, .patch = event.patch};
}

EventPayload::TaskNotification task_notification_payload(const claude::TaskNotification& event) {
  return {.task_id = event.task_id,
          .tool_use_id = event.tool_use_id,
          .status = event.status,
          .summary = event.summary,
          .output_file = event.output_file,
          .usage = event.usage};
}

TaskProgressEntry task_progress_entry(const claude::TaskProgress& event) {
  return {.task_id = event.task_id,
          .tool_use_id = event.tool_use_id,
          .description = event.description,
          .subagent_type = event.subagent_type,
          .last_tool_name = event.last_tool_name,
          .usage = event.usage};
}

BackgroundTaskEntry background_task_entry(const claude::BackgroundTask& task) {
  return {.task_id = task.task_id, .task_type = task.task_type, .description = task.description};
}

}  // namespace session_log::import
