/*
 * Implements the content-to-text rules, each as a pure function over a JSON value.
 * `api_error_payload` reuses `tool_result_text`, so an API error's message is the same text that a
 * tool result would give.
 */
#include "session-log/tool_text.hpp"

#include "support/json/writer.hpp"

namespace session_log {

std::string tool_result_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get_ref<const std::string&>();
  if (!content.is_array()) return support::json::to_text(content);
  std::string text;
  bool first = true;
  for (const auto& element : content) {
    if (!element.is_object()) continue;
    const auto found = element.find("text");
    if (found == element.end() || !found->is_string()) continue;
    // The separator goes before every part except the first, so an empty text still adds one:
    // parts "" and "B" give "\nB".
    if (!first) text.push_back('\n');
    text += found->get_ref<const std::string&>();
    first = false;
  }
  return text;
}

bool is_interrupt_marker(const nlohmann::json& content) {
  const nlohmann::json* looked_at = &content;
  // Only a block whose type is the string "text" is looked into; any other object is tested as it
  // is and, since it is not a string, is no marker.
  if (content.is_object()) {
    const auto type = content.find("type");
    if (type != content.end() && type->is_string() &&
        type->get_ref<const std::string&>() == "text") {
      const auto text = content.find("text");
      if (text == content.end()) return false;  // a missing member looks like null
      looked_at = &*text;
    }
  }
  return looked_at->is_string() &&
         looked_at->get_ref<const std::string&>().starts_with(kInterruptMarker);
}

std::optional<EventPayload::AgentError> api_error_payload(bool is_api_error,
                                                          std::optional<std::string> error_kind,
                                                          const nlohmann::json& content) {
  if (!is_api_error) return std::nullopt;
  std::string text = tool_result_text(content);
  if (text.empty()) return std::nullopt;
  return EventPayload::AgentError{.message = std::move(text), .kind = std::move(error_kind)};
}

}  // namespace session_log
