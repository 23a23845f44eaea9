#pragma once
// Collectors that pull the texts out of the JSON arrays of a rollout record:
// message content, dynamic tool output, reasoning summaries, command parts.
// They skip elements of any unexpected shape and never fail. The texts they
// return are views into the strings of the input, valid as long as it is.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace session_log::import {

// The elements of `value` when it is an array; no elements otherwise.
std::span<const nlohmann::json> array_elements(const nlohmann::json& value);

// The `text` of each element of `content` (an item's `content` member) whose
// `type` is "text" and whose `text` is a string; nothing when `content` is not
// an array.
std::vector<std::string_view> collect_content_texts(const nlohmann::json& content);

// The `text` of each element whose `text` is a string.
std::vector<std::string_view> collect_texts(std::span<const nlohmann::json> elements);

// The `text` of each element whose `text` is a string, or else the element
// itself when it is a string.
std::vector<std::string_view> collect_summary_texts(std::span<const nlohmann::json> elements);

// The elements that are strings.
std::vector<std::string_view> collect_strs(std::span<const nlohmann::json> elements);

// The step behind `collect_pairs`: moves `rest` past every element whose
// `text` is not a string and returns, for the first whose `text` is one, a new
// object {"type": "text", "text": <a copy of it>}, leaving `rest` just after
// that element; nothing once `rest` runs out.
std::optional<nlohmann::json> collect_pairs_inner(std::span<const nlohmann::json>& rest);

// A new text block {"type": "text", "text": ...} for each element whose
// `text` is a string; the element's own `type` and other members are not
// carried over.
std::vector<nlohmann::json> collect_pairs(std::span<const nlohmann::json> elements);

}  // namespace session_log::import
