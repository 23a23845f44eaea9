/*
 * Looks up a member by key: the JSON-value overloads check for an object and pass its map on, the
 * map overloads search with a string_view through the map's transparent comparator, and the string
 * overloads keep only members that are strings.
 */
#include "support/json/lookup.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

namespace support::json {

// get_ref<const JsonObject&> below needs this to be the very type a JSON object stores.
static_assert(std::is_same_v<JsonObject, nlohmann::json::object_t>);

namespace {

const std::string* if_string(const nlohmann::json* found) {
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const nlohmann::json* member(const JsonObject& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return member(object.get_ref<const JsonObject&>(), key);
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  return if_string(member(object, key));
}

const std::string* string_member(const JsonObject& object, std::string_view key) {
  return if_string(member(object, key));
}

}  // namespace support::json
