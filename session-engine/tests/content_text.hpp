#pragma once
// The text a model request or a logged message carries in its content.

#include <nlohmann/json.hpp>
#include <string>

namespace session_engine::testing {

// The text of a message's content: a string, or its text blocks joined
// (blocks of other types, and a text that is not a string, add nothing).
inline std::string text_of(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
        block["text"].is_string()) {
      out += block["text"].get<std::string>();
    }
  }
  return out;
}

}  // namespace session_engine::testing
