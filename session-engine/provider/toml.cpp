/*
 * Renders a JSON value as TOML inline text by recursing through arrays and objects. Strings and
 * keys are escaped through support::toml::basic_string, and other scalars are written as their
 * JSON text. toml_inline_value and toml_inline_entry call each other for object members.
 */
#include "session-engine/provider/toml.hpp"

#include <nlohmann/json.hpp>

#include "support/json/writer.hpp"
#include "support/toml/write.hpp"

namespace session_engine::provider {
std::string toml_inline_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      // TOML has no null, so it becomes an empty string.
      return "\"\"";
    case nlohmann::json::value_t::string:
      return support::toml::basic_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      // `first` puts ", " only between elements, so an empty array gives "[]".
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += toml_inline_value(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // nlohmann objects iterate in key order, which gives "a" before "b".
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += toml_inline_entry(it.key(), it.value());
      }
      return out + "}";
    }
    default:
      // Numbers and booleans read the same in JSON and TOML, for example -2, 2.5 and true.
      return support::json::to_text(value);
  }
}

std::string toml_inline_entry(std::string_view key, const nlohmann::json& value) {
  return support::toml::basic_string(key) + " = " + toml_inline_value(value);
}

}  // namespace session_engine::provider
