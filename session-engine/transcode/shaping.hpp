#pragma once
// Small reshapings between Codex's JSON and the Claude-shaped values the
// daemon stores and serves. All pure; none fails.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace session_engine::transcode {

using nlohmann::json;

// One element of an `mcpServerStatus/list` result's `data` as the session
// MCP status shows it: {"name": copied (null when absent), "status":
// "failed" when `toolsError` is a string (then also "error": it),
// "needs-auth" when `authStatus` is exactly "notLoggedIn", else "connected"}.
json mcp_server_status(const json& entry);

// The text parts of a message's content array, in order: {"text": the
// element's `text` (null when absent), "type": "text"} for each element whose
// `type` is "text"; everything else is skipped.
std::vector<json> text_input_items(const json& content);

// `exitCode`, `durationMs` and `cwd` of a command item, those present and
// not null (0, false and "" included), as an object.
json command_result_fields(const json& item);

// One interrupted tool_result block per id, in the order given.
std::vector<json> interrupted_tool_results(const std::vector<std::string>& ids);

// Each question's `answers` list as one string: its string elements joined
// with ", " ("" when the list is missing, not a list, or holds no string).
// Every key stays.
json flatten_answers(const json& answers);

}  // namespace session_engine::transcode
