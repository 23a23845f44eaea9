#pragma once
// Looking into free-form JSON values.

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>

namespace support::json {

// An object's members on their own, as `nlohmann::json::object_t` holds them
// (a record's `extra`, say). Looked into by the overloads below, so that no
// caller converts one to a temporary JSON value and keeps a pointer into it.
using JsonObject = std::map<std::string, nlohmann::json, std::less<>>;
class ExtraMembers;

// The member `key` of `object`; null when `object` is not an object or has
// no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json* member(const JsonObject& object, std::string_view key);

// The member `key` of `object` when it is a string; null otherwise.
const std::string* string_member(const nlohmann::json& object, std::string_view key);
const std::string* string_member(const JsonObject& object, std::string_view key);

// A record's `extra` (free_value.hpp) is looked into as its map. Templates,
// so that a call with a JSON value never weighs a conversion to it.
template <class T>
  requires std::is_same_v<T, ExtraMembers>
const nlohmann::json* member(const T& extra, std::string_view key) {
  return member(extra.get(), key);
}
template <class T>
  requires std::is_same_v<T, ExtraMembers>
const std::string* string_member(const T& extra, std::string_view key) {
  return string_member(extra.get(), key);
}

}  // namespace support::json
