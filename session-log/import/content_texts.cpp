/*
 * Implements the collectors declared in the header: each walks a JSON array and gathers either
 * string views into the input or, for `collect_pairs`, new text-block objects. `array_elements`
 * turns any value into a span, so callers can pass an item's `content` member or a span they built
 * themselves. `collect_pairs` repeatedly calls `collect_pairs_inner`, which consumes the span it
 * is given in place.
 */
#include "session-log/import/content_texts.hpp"

#include "support/json/lookup.hpp"

#include <nlohmann/json.hpp>

namespace session_log::import {

using support::json::string_member;

std::span<const nlohmann::json> array_elements(const nlohmann::json& value) {
  if (!value.is_array()) return {};
  // `get_ref` to the array type yields the underlying vector itself, so the span copies nothing
  // and stays valid only while `value` is alive and unchanged.
  return std::span<const nlohmann::json>(value.get_ref<const nlohmann::json::array_t&>());
}

std::vector<std::string_view> collect_content_texts(const nlohmann::json& content) {
  std::vector<std::string_view> texts;
  for (const nlohmann::json& element : array_elements(content)) {
    const std::string* type = string_member(element, "type");
    const std::string* text = string_member(element, "text");
    // Both members must be present as strings; an element with `type` "image", or with `text`
    // holding a number, adds nothing.
    if (type != nullptr && *type == "text" && text != nullptr) texts.emplace_back(*text);
  }
  return texts;
}

std::vector<std::string_view> collect_texts(std::span<const nlohmann::json> elements) {
  std::vector<std::string_view> texts;
  for (const nlohmann::json& element : elements) {
    if (const std::string* text = string_member(element, "text")) texts.emplace_back(*text);
  }
  return texts;
}

std::vector<std::string_view> collect_summary_texts(std::span<const nlohmann::json> elements) {
  std::vector<std::string_view> texts;
  for (const nlohmann::json& element : elements) {
    if (const std::string* text = string_member(element, "text")) {
      texts.emplace_back(*text);
    } else if (element.is_string()) {
      texts.emplace_back(element.get_ref<const std::string&>());
    }
  }
  return texts;
}

std::vector<std::string_view> collect_strs(std::span<const nlohmann::json> elements) {
  std::vector<std::string_view> texts;
  for (const nlohmann::json& element : elements) {
    if (element.is_string()) texts.emplace_back(element.get_ref<const std::string&>());
  }
  return texts;
}

std::optional<nlohmann::json> collect_pairs_inner(std::span<const nlohmann::json>& rest) {
  while (!rest.empty()) {
    const nlohmann::json& element = rest.front();
    // The span is narrowed before the element is examined, so the next call starts after this
    // element whether or not it yielded a pair.
    rest = rest.subspan(1);
    if (const std::string* text = string_member(element, "text")) {
      return nlohmann::json{{"type", "text"}, {"text", *text}};
    }
  }
  return std::nullopt;
}

std::vector<nlohmann::json> collect_pairs(std::span<const nlohmann::json> elements) {
  std::vector<nlohmann::json> pairs;
  while (auto pair = collect_pairs_inner(elements)) pairs.push_back(std::move(*pair));
  return pairs;
}

}  // namespace session_log::import
