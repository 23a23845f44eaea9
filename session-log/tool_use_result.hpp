#pragma once
// The structured result that the Claude agent attaches to a user message that
// carries tool results, as the log stores it: without the members that hold
// whole file contents, which would bloat every stored `tool_result` and are
// already on disk.

#include <nlohmann/json.hpp>
#include <optional>

namespace session_log {

// A copy of `result` with "originalFile" removed, "content" removed when there
// is a "filePath", and "content" and "base64" removed from an object "file".
// Anything that is not an object comes back unchanged; none gives none.
std::optional<nlohmann::json> slim_tool_use_result(const std::optional<nlohmann::json>& result);

}  // namespace session_log
