#pragma once
// The compact JSON writer: no space or line break anywhere.
//
// Strings escape only what JSON requires: the quote and the backslash, the
// short escapes \b \t \n \f \r, and every other byte below 0x20 as \u00xx in
// lower-case hex; '/', DEL and all non-ASCII characters go out as their UTF-8
// bytes. Integers are written in decimal, doubles by `append_double`. A byte
// sequence that is not valid UTF-8, which only a value built in memory can
// hold, is written as U+FFFD so that the text always reads back.
//
// Everything appends to a caller-owned string and never throws (beyond the
// string's own allocation failure).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace support::json {

// Appends `text` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);

// Appends `key` as a quoted JSON string followed by ':'.
void append_key(std::string& out, std::string_view key);

// Appends `key` and then `value` as a JSON string, or null when it is absent.
void append_optional_member(std::string& out, std::string_view key, const std::optional<std::string>& value);

// Appends `value` in decimal.
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// Appends `value` with object members in the map's order, which for the
// default `nlohmann::json` is ascending byte order of the keys.
void write(std::string& out, const nlohmann::json& value);

// Appends `value` with object members in arrival order, duplicates included.
void write(std::string& out, const Node& value);

// Appends `value` as its JSON value (`to_value`) would be written: members
// in ascending byte order of their keys, of repeated keys only the last.
void write_canonical(std::string& out, const Node& value);

// The text of `value` as a new string.
std::string to_text(const nlohmann::json& value);
std::string to_text(const Node& value);

// The text of `value` laid out for people: one member or element per line,
// each level indented by two more spaces, ": " after a key, members in key
// order, "{}" and "[]" for empty ones, no line feed at the end. Scalars are
// written as the compact writer writes them.
std::string to_pretty_text(const nlohmann::json& value);

}  // namespace support::json
