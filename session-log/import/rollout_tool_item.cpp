// A completed tool item of a rollout: its tool use and its result.

#include <limits>

#include "session-log/import/content_texts.hpp"
#include "session-log/import/rollout_import.hpp"
#include "session-log/import/rollout_values.hpp"
#include "session-log/import/file_url.hpp"
#include "session-log/media_payload.hpp"
#include "support/json/writer.hpp"
#include "support/unicode.hpp"

namespace session_log::import {

using support::Result;
using namespace rollout;

namespace {

// The item without the members that say what it is.
nlohmann::json item_body(const nlohmann::json& item) {
  // A non-object item comes back unchanged; from an object only `id` and `type` go, and the rest
  // becomes both a generic tool's input and, pretty-printed, its output.
  nlohmann::json body = item;
  if (body.is_object()) {
    body.erase("id");
    body.erase("type");
  }
  return body;
}

// The first `parsed_cmd` entry's `cmd` wins when it is a string; otherwise the strings of the
// `command` array are joined with single spaces, so ["ls", "-la"] gives "ls -la".
std::string command_text(const nlohmann::json& item) {
  const auto& parsed = member_value(item, "parsed_cmd");
  if (parsed.is_array() && !parsed.empty()) {
    if (const auto cmd = text_member(parsed.front(), "cmd")) return std::string(*cmd);
  }
  const auto& command = member_value(item, "command");
  return join(collect_strs(array_elements(command)), " ");
}

// A declined or failed status, or an integer `exit_code` other than 0, marks the result as an
// error; a float exit code counts as absent.
bool is_error(const nlohmann::json& item) {
  const auto status = text_member(item, "status");
  if (status && (*status == "declined" || *status == "failed")) return true;
  const auto exit_code = as_signed(support::json::member(item, "exit_code"));
  return exit_code && *exit_code != 0;
}

// {"cwd", "durationMs", "exitCode"}, each only when its source is there.
nlohmann::json command_result(const nlohmann::json& item) {
  nlohmann::json result = nlohmann::json::object();
  if (const auto exit_code = as_signed(support::json::member(item, "exit_code"))) {
    result["exitCode"] = *exit_code;
  }
  const auto& duration = member_value(item, "duration");
  // Both `secs` and `nanos` must be non-negative integers; nanos are cut to whole milliseconds, so
  // secs 2 and nanos 1,999,999 give 2001.
  const auto secs = as_unsigned(support::json::member(duration, "secs"));
  const auto nanos = as_unsigned(support::json::member(duration, "nanos"));
  if (secs && nanos) {
    const std::uint64_t millis = *nanos / 1'000'000;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // A duration past 2^64 ms cannot be real; it is left out, not wrapped.
    if (*secs <= (kMax - millis) / 1000) result["durationMs"] = *secs * 1000 + millis;
  }
  if (const auto cwd = text_member(item, "cwd")) {
    // A cwd that converts from a file URL to a local path is stored as that path; any other text
    // is stored as written.
    result["cwd"] = local_path_of_file_url(*cwd).value_or(std::string(*cwd));
  }
  return result;
}

struct ToolCall {
  std::string name;
  nlohmann::json input;
  std::string output;
  std::optional<nlohmann::json> result;
};

// Only a command gets a `result` object; a dynamic tool's output is the texts of its content items
// joined by line feeds, and any other kind's output is its own body as pretty JSON.
ToolCall describe(std::string_view kind, const nlohmann::json& item) {
  ToolCall call;
  if (kind == "CommandExecution") {
    call.name = "Bash";
    call.input = nlohmann::json{{"command", command_text(item)}};
    if (const auto aggregated = text_member(item, "aggregated_output")) {
      call.output = *aggregated;
    } else {
      call.output = std::string(text_member(item, "stdout").value_or("")) +
                    std::string(text_member(item, "stderr").value_or(""));
    }
    call.result = command_result(item);
  } else if (kind == "DynamicToolCall") {
    call.name = text_member(item, "tool").value_or("");
    call.input = member_value(item, "arguments");
    call.output = join(collect_texts(array_elements(member_value(item, "content_items"))), "\n");
  } else {
    call.name = support::lowercase_first(kind);
    call.input = item_body(item);
    call.output = support::json::to_pretty_text(call.input);
  }
  return call;
}

}  // namespace

Result<void> map_tool_item(SessionLog& log, const nlohmann::json& item, const LineOrigin& origin,
                           RolloutContext& context, ImportSummary& summary, bool reconcile_live) {
  // An item without a non-empty string id cannot be named, so neither its use nor its result is
  // imported.
  const auto id = text_member(item, "id");
  if (!id || id->empty()) {
    ++summary.skipped;
    return support::success();
  }
  const std::string call_id(*id);
  const std::string output_identity = call_id + "#output";
  // A missing type gives the empty kind and so the generic branch of `describe`.
  ToolCall call = describe(text_member(item, "type").value_or(""), item);
  const bool error = is_error(item);

  // The tool use.
  TRY(auto use_seq, log.seq_for_jsonl_uuid(call_id));
  // A tool use that is already mapped adds nothing and is not counted; only the result step below
  // counts a skip.
  if (!use_seq) {
    std::optional<std::int64_t> live;
    if (reconcile_live) {
      TRY(auto found, log.find_assistant_message(call_id));
      live = found;
    }
    if (live) {
      // Linking the live message under this identity lets a later re-read find it mapped and skip
      // the lookup.
      TRY(log.map_jsonl_uuid(call_id, *live));
      ++summary.reconciled;
    } else {
      nlohmann::json block{{"type", "tool_use"},
                           {"id", call_id},
                           {"name", call.name},
                           {"input", std::move(call.input)}};
      EventBatch batch;
      batch.events.push_back(PendingEvent{
          .payload = EventPayload::AssistantMessage{.message_id = call_id,
                                                    .model = context.model,
                                                    .content = nlohmann::json::array({block})}});
      batch.created_at = origin.created_at;
      // The identity is written in the same call as the event, so a failure leaves neither of
      // them.
      TRY(log.append_mapped(std::move(batch), {call_id}));
      ++summary.appended;
    }
  }

  // The result.
  TRY(auto result_seq, log.seq_for_jsonl_uuid(output_identity));
  if (result_seq) {
    ++summary.skipped;
    return support::success();
  }
  if (reconcile_live) {
    TRY(auto live, log.find_tool_result(call_id));
    if (live) {
      TRY(log.map_jsonl_uuid(output_identity, *live));
      ++summary.reconciled;
      return support::success();
    }
  }
  // The media is derived before `call.output` is moved into the result below. It is appended
  // without an identity of its own, so a re-read that finds the result mapped does not reach it.
  auto media = media_payload(call_id, call.output, error);
  EventBatch batch;
  batch.events.push_back(PendingEvent{.payload = EventPayload::ToolResult{
                                          .tool_use_id = call_id,
                                          .name = "",
                                          .output = std::move(call.output),
                                          .is_error = error,
                                          .result = std::move(call.result)}});
  batch.created_at = origin.created_at;
  TRY(log.append_mapped(std::move(batch), {output_identity}));
  ++summary.appended;
  if (media) {
    TRY(log.append_imported(std::nullopt, std::move(*media), origin.created_at));
    ++summary.appended;
  }
  return support::success();
}

}  // namespace session_log::import
