#pragma once
// TOML text for Codex configuration overrides: the inline form of a JSON
// value (the MCP servers override) and dotted keys (`model_providers.<id>`).
//
// Every key is written so that it stays one key whatever it holds: a dotted
// key's segment that is a TOML bare key ([A-Za-z0-9_-]+) is written bare,
// anything else, and every key of an inline table, as a TOML basic string.
// A basic string escapes '"', '\' and every control character (DEL
// included), so a provider, header or server name can never close its
// string and inject configuration of its own. For ordinary text a basic
// string is the same as the JSON string literal.

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "support/toml/write.hpp"

namespace session_engine::provider {

// `text` as a TOML basic string (support/toml/write.hpp).
inline std::string toml_basic_string(std::string_view text) {
  return support::toml::basic_string(text);
}

// The segments joined with '.', each bare when it can be, else quoted.
inline std::string toml_dotted_key(std::initializer_list<std::string_view> segments) {
  return support::toml::dotted_key(segments);
}

// A JSON value as a TOML inline value: null as "" (an empty string), a
// string as a basic string, a number or boolean as its compact JSON text,
// an array as "[a, b]", an object as "{entry, entry}" with its members in
// byte order of their keys (`toml_inline_entry`). "[]" and "{}" when empty.
std::string toml_inline_value(const nlohmann::json& value);

// One inline-table entry: the key as a basic string, " = ", the value.
std::string toml_inline_entry(std::string_view key, const nlohmann::json& value);

}  // namespace session_engine::provider
