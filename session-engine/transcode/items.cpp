/*
 * Turns completed Codex items into Claude-shaped events. Agent messages and reasoning become
 * assistant messages, and context compaction becomes a compact boundary; every other type is
 * handled as a tool whose result goes out as a user tool_result. transcode_tool_item opens a
 * tool_use once per item id, recording it in open_tool_uses and commands in running_commands. The
 * completion path clears those entries, and a tool_use never opened at start is emitted just
 * before its result. The transcoder's background tasks and stopped terminals change what a
 * completion emits.
 */
#include "session-engine/transcode/items.hpp"

#include "session-engine/transcode/reading.hpp"
#include "session-engine/transcode/shaping.hpp"
#include "support/unicode.hpp"

namespace session_engine::transcode {
namespace {

// An item without a string id gets an empty id.
std::string item_id(const json& item) { return reading::text(item, "id").value_or(""); }

// The item without its `id` and `type` members.
json item_body(const json& item) {
  // A non-object item gives an empty body rather than a copy.
  json body = item.is_object() ? item : json::object();
  body.erase("id");
  body.erase("type");
  return body;
}

json tool_result_event(const CodexTranscoder& transcoder, const std::string& id, std::string text,
                       bool is_error) {
  // The result points back at the tool_use through the item id and carries its output as plain
  // string content.
  json block = {{"type", "tool_result"},
                {"tool_use_id", id},
                {"content", std::move(text)},
                {"is_error", is_error}};
  return {{"type", "user"},
          {"session_id", transcoder.session_id},
          {"message", {{"role", "user"}, {"content", json::array({std::move(block)})}}}};
}

// The parts of a reasoning item's `summary` or `content`: each element's
// `text` when a string, else the element when a string.
std::vector<std::string> reasoning_parts(const json& list) {
  std::vector<std::string> parts;
  if (!list.is_array()) return parts;
  for (const json& element : list) {
    if (auto text = reading::text(element, "text")) {
      parts.push_back(std::move(*text));
    } else if (element.is_string()) {
      parts.push_back(element.get<std::string>());
    }
  }
  return parts;
}

Events reasoning(CodexTranscoder& transcoder, const std::string& id, const json& item) {
  // The item is finished, so its per-item marks are dropped; a later begin_thinking for the same
  // id would open a new block.
  transcoder.summarized_reasoning.erase(id);
  transcoder.thinking_started.erase(id);
  auto parts = reasoning_parts(reading::at(item, "summary"));
  // Summary parts are preferred, and content is read only when the summary yields none; parts join
  // with newlines, so ["a","b"] gives "a\nb".
  if (parts.empty()) parts = reasoning_parts(reading::at(item, "content"));
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += parts[i];
  }
  // Reasoning with no text emits nothing.
  if (joined.empty()) return {};
  json block = {{"type", "thinking"}, {"thinking", std::move(joined)}};
  return {assistant_event(transcoder, id, json::array({std::move(block)}))};
}

Events tool(CodexTranscoder& transcoder, const std::string& id, const std::string& type,
            const json& item) {
  transcoder.running_commands.erase(id);
  // An id stopped through stop_background_task emits nothing at completion, and its mark is
  // removed.
  if (transcoder.stopped_terminals.erase(id) > 0) return {};
  // A background task's completion first reports the shrunk task list, and it sends the result
  // only if the task was not already answered.
  if (auto background = transcoder.background_tasks.find(id);
      background != transcoder.background_tasks.end()) {
    const bool answered = background->second.answered;
    transcoder.background_tasks.erase(background);
    Events out{background_tasks_changed(transcoder)};
    if (!answered) {
      auto [text, is_error] = command_output(type, item);
      out.push_back(tool_result_event(transcoder, id, std::move(text), is_error));
    }
    return out;
  }
  Events out;
  // Zero erased means no tool_use was opened for this id, so one is made now; clearing the sets
  // again leaves no start marks behind for a finished item.
  if (transcoder.open_tool_uses.erase(id) == 0) {
    out = transcode_tool_item(transcoder, item);
    transcoder.open_tool_uses.erase(id);
    transcoder.running_commands.erase(id);
  }
  auto [text, is_error] = command_output(type, item);
  json result = tool_result_event(transcoder, id, std::move(text), is_error);
  // Command executions also carry command_result_fields as tool_use_result.
  if (type == "commandExecution") result["tool_use_result"] = command_result_fields(item);
  out.push_back(std::move(result));
  return out;
}

}  // namespace

Events transcode_item(CodexTranscoder& transcoder, const json& item) {
  const std::string id = item_id(item);
  const auto type = reading::text(item, "type");
  // User messages, and items with no type or an empty one, produce nothing.
  if (!type || type->empty() || *type == "userMessage") return {};
  if (*type == "agentMessage") {
    auto text = reading::text(item, "text");
    // Agent text that is empty or only whitespace is dropped.
    if (!text || support::trim(*text).empty()) return {};
    json block = {{"type", "text"}, {"text", std::move(*text)}};
    return {assistant_event(transcoder, id, json::array({std::move(block)}))};
  }
  if (*type == "reasoning") return reasoning(transcoder, id, item);
  if (*type == "contextCompaction") return {compact_boundary(transcoder.session_id)};
  return tool(transcoder, id, *type, item);
}

Events transcode_tool_item(CodexTranscoder& transcoder, const json& item) {
  const std::string id = item_id(item);
  // A repeated start for an id that is already open returns nothing.
  if (!transcoder.open_tool_uses.insert(id).second) return {};
  const std::string type = reading::text(item, "type").value_or("");
  json name;
  json input;
  // Dynamic tool calls keep their tool name and arguments, commands appear as Bash with their
  // command text, and any other type uses the type as the name and the rest of the item as input.
  if (type == "dynamicToolCall") {
    name = reading::text(item, "tool").value_or("");
    input = reading::at(item, "arguments");
  } else if (type == "commandExecution") {
    std::string command = command_actions(item);
    transcoder.running_commands.insert_or_assign(id, command);
    name = "Bash";
    input = {{"command", std::move(command)}};
  } else {
    name = type;
    input = item_body(item);
  }
  json block = {
      {"type", "tool_use"}, {"id", id}, {"name", std::move(name)}, {"input", std::move(input)}};
  return {assistant_event(transcoder, id, json::array({std::move(block)}))};
}

json assistant_event(const CodexTranscoder& transcoder, json message_id, json content) {
  return {{"type", "assistant"},
          {"session_id", transcoder.session_id},
          {"message",
           {{"id", std::move(message_id)},
            {"model", transcoder.model_in_force()},
            {"role", "assistant"},
            {"content", std::move(content)}}}};
}

std::pair<std::string, bool> command_output(std::string_view item_type, const json& item) {
  const auto status = reading::text(item, "status");
  // A declined or failed status is an error; otherwise only a nonzero integer exitCode is, so
  // exitCode 1 counts and a missing exit code does not.
  bool is_error = status == "declined" || status == "failed";
  if (!is_error) {
    auto exit_code = reading::signed_integer(reading::at(item, "exitCode"));
    is_error = exit_code && *exit_code != 0;
  }
  std::string text;
  // Dynamic tools report their content items' text, commands their aggregated output, and other
  // items the rest of their body as pretty text.
  if (item_type == "dynamicToolCall") {
    text = content_items_text(reading::at(item, "contentItems"));
  } else if (item_type == "commandExecution") {
    text = reading::text(item, "aggregatedOutput").value_or("");
  } else {
    text = support::json::to_pretty_text(item_body(item));
  }
  return {std::move(text), is_error};
}

std::string command_actions(const json& item) {
  // The first command action's command is preferred over the item's own command string.
  const json& actions = reading::at(item, "commandActions");
  if (actions.is_array() && !actions.empty()) {
    if (auto command = reading::text(actions.front(), "command")) return *command;
  }
  return reading::text(item, "command").value_or("");
}

std::string content_items_text(const json& value) {
  if (!value.is_array()) return {};
  std::string out;
  bool first = true;
  for (const json& element : value) {
    auto text = reading::text(element, "text");
    // Elements without a string text are skipped and add no separator, so only texts that are
    // present are joined by newlines.
    if (!text) continue;
    if (!first) out += '\n';
    first = false;
    out += *text;
  }
  return out;
}

json background_tasks_changed(const CodexTranscoder& transcoder) {
  json tasks = json::array();
  for (const auto& [id, task] : transcoder.background_tasks) {
    // Every task is reported as local_bash and described by its command.
    tasks.push_back({{"task_id", id}, {"task_type", "local_bash"}, {"description", task.command}});
  }
  return {{"type", "system"},
          {"subtype", "background_tasks_changed"},
          {"session_id", transcoder.session_id},
          {"tasks", std::move(tasks)}};
}

std::optional<json> stop_background_task(CodexTranscoder& transcoder, const std::string& item_id) {
  // An unknown id returns nullopt and marks nothing; a known one is marked so its later completion
  // is dropped.
  if (transcoder.background_tasks.erase(item_id) == 0) return std::nullopt;
  transcoder.stopped_terminals.insert(item_id);
  return background_tasks_changed(transcoder);
}

}  // namespace session_engine::transcode
