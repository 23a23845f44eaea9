#pragma once
// How every Codex transcoder reads Codex members: leniently, never failing.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/lookup.hpp"
#include "support/json/writer.hpp"

namespace session_engine::transcode::reading {

using nlohmann::json;

inline const json& null_json() {
  static const json kNull;
  return kNull;
}

// The member `key` of `value`, null when absent or when `value` is no object.
inline const json& at(const json& value, std::string_view key) {
  const json* found = support::json::member(value, key);
  return found ? *found : null_json();
}

// The member as text when it is a string.
inline std::optional<std::string> text(const json& value, std::string_view key) {
  const json& found = at(value, key);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// A non-negative integer that fits 64 bits; anything else counts as 0.
inline std::uint64_t count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto signed_value = value.get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

inline std::uint64_t count(const json& value, std::string_view key) {
  return count(at(value, key));
}

// An integer in the signed 64-bit range.
inline std::optional<std::int64_t> signed_integer(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The text of a JSON-RPC id or request id: a string itself, anything else
// its compact JSON text (7 gives "7", an absent member "null").
inline std::string id_text(const json& id) {
  return id.is_string() ? id.get<std::string>() : support::json::to_text(id);
}

inline json text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace session_engine::transcode::reading
