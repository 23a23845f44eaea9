#pragma once
// Looking into free-form JSON values.

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace support::json {

// An object's members on their own, as `nlohmann::json::object_t` holds them
// (a record's `extra`, say). Looked into by the overloads below, so that no
// caller converts one to a temporary JSON value and keeps a pointer into it.
using JsonObject = std::map<std::string, nlohmann::json, std::less<>>;

// The member `key` of `object`; null when `object` is not an object or has
// no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json* member(const JsonObject& object, std::string_view key);

// The member `key` of `object` when it is a string; null otherwise.
const std::string* string_member(const nlohmann::json& object, std::string_view key);
const std::string* string_member(const JsonObject& object, std::string_view key);

}  // namespace support::json
