#include "claude-agent-sdk/encode.hpp"

#include "support/json/record_encode.hpp"

namespace claude {
namespace {

// How an error names the kind of a value that cannot stand as members.
const char* kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a float";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "a sequence";
    default:
      return "a value";
  }
}

}  // namespace

support::Result<std::string> write_event(const Event& event) {
  // The system payload is written as members of the line's object, after
  // "type"; an `Unknown` body contributes its members, and only an object
  // (or null, which has none) has members.
  if (const auto* system = std::get_if<SystemEvent>(&event)) {
    if (const auto* unknown = std::get_if<Unknown>(system)) {
      const nlohmann::json& body = unknown->value;
      if (!body.is_object() && !body.is_null()) {
        return support::failure(
            std::string("cannot serialize tagged newtype variant Event::System containing ") +
            kind_name(body));
      }
    }
  }
  return support::json::encode(event);
}

}  // namespace claude
