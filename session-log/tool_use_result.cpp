/*
 * Strips file-content members from a copy of a tool-use result, and leaves non-objects and an
 * absent result unchanged.
 */
#include "session-log/tool_use_result.hpp"

namespace session_log {

std::optional<nlohmann::json> slim_tool_use_result(const std::optional<nlohmann::json>& result) {
  if (!result) return std::nullopt;
  nlohmann::json slim = *result;
  if (!slim.is_object()) return slim;
  slim.erase("originalFile");
  // Top-level content is kept when no filePath comes with it.
  if (slim.contains("filePath")) slim.erase("content");
  if (const auto file = slim.find("file"); file != slim.end() && file->is_object()) {
    file->erase("content");
    file->erase("base64");
  }
  return slim;
}

}  // namespace session_log
