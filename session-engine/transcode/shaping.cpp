/*
 * Pure helpers that reshape pieces of Codex JSON into Claude-shaped values. Each one reads through
 * `reading`, so a missing or wrongly typed member gives null, an empty result or a skipped
 * element, never a failure.
 */
#include "session-engine/transcode/shaping.hpp"

#include "session-engine/transcode/reading.hpp"

namespace session_engine::transcode {

// The tool result of a tool use that an interruption cut short.
constexpr const char* kInterruptedToolUse = "[Request interrupted by user for tool use]";

json mcp_server_status(const json& entry) {
  const auto tools_error = reading::text(entry, "toolsError");
  json out = {{"name", reading::at(entry, "name")}};
  // toolsError is checked first, so a server with both a tools error and notLoggedIn reports
  // "failed".
  if (tools_error) {
    out["status"] = "failed";
    out["error"] = *tools_error;
  } else if (reading::text(entry, "authStatus") == "notLoggedIn") {
    out["status"] = "needs-auth";
  } else {
    out["status"] = "connected";
  }
  return out;
}

std::vector<json> text_input_items(const json& content) {
  std::vector<json> out;
  if (!content.is_array()) return out;
  for (const json& element : content) {
    if (reading::text(element, "type") != "text") continue;
    out.push_back({{"type", "text"}, {"text", reading::at(element, "text")}});
  }
  return out;
}

json command_result_fields(const json& item) {
  json out = json::object();
  // A null value is left out just like an absent one, so {"durationMs": null} adds no key.
  for (const char* key : {"exitCode", "durationMs", "cwd"}) {
    const json& value = reading::at(item, key);
    if (!value.is_null()) out[key] = value;
  }
  return out;
}

std::vector<json> interrupted_tool_results(const std::vector<std::string>& ids) {
  std::vector<json> out;
  // The order is the caller's; turn ends in the tests give them in id order.
  for (const std::string& id : ids) {
    out.push_back({{"type", "tool_result"},
                   {"tool_use_id", id},
                   {"content", kInterruptedToolUse},
                   {"is_error", true}});
  }
  return out;
}

json flatten_answers(const json& answers) {
  json out = json::object();
  if (!answers.is_object()) return out;
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    std::string joined;
    const json& list = reading::at(it.value(), "answers");
    if (list.is_array()) {
      bool first = true;
      for (const json& answer : list) {
        // Non-string answers are skipped without leaving a separator: ["red", 3, "blue"] gives
        // "red, blue".
        if (!answer.is_string()) continue;
        if (!first) joined += ", ";
        first = false;
        joined += answer.get<std::string>();
      }
    }
    // The key is kept even when nothing was joined, giving "".
    out[it.key()] = std::move(joined);
  }
  return out;
}

}  // namespace session_engine::transcode
