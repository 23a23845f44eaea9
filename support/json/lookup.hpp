#pragma once
// Looking into free-form JSON values.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace support::json {

// The member `key` of `object`; null when `object` is not an object or has
// no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// The member `key` of `object` when it is a string; null otherwise.
const std::string* string_member(const nlohmann::json& object, std::string_view key);

}  // namespace support::json
