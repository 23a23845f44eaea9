#pragma once
// How the rollout import reads the members of a line: a member that is
// missing or of another JSON type than wanted counts as absent. Integers are
// numbers written without fraction or exponent; a float is never one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/lookup.hpp"

namespace session_log::import::rollout {

// The member `key` of `value`, or null when there is none.
inline const nlohmann::json& member_value(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  const auto* found = support::json::member(value, key);
  return found != nullptr ? *found : kNull;
}

// The member `key` of `value` when it is a string.
inline std::optional<std::string_view> text_member(const nlohmann::json& value,
                                                   std::string_view key) {
  const auto* found = support::json::member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// `value` when it is an integer from 0 to 2^64 - 1.
inline std::optional<std::uint64_t> as_unsigned(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// `value` when it is an integer from -2^63 to 2^63 - 1.
inline std::optional<std::int64_t> as_signed(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  return value->get<std::int64_t>();
}

// The texts joined with `separator` between them.
inline std::string join(const std::vector<std::string_view>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace session_log::import::rollout
