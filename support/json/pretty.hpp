#pragma once
// The indented JSON form, for text meant to be read by people (a tool call's
// whole record shown as its output): one member or element per line, two
// spaces of indentation per level, ": " after a member name, object members
// in the map's order (ascending byte order of the keys), empty objects and
// arrays as `{}` and `[]`. Strings and numbers are written exactly as the
// compact writer writes them.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace support::json {

// Appends the indented text of `value` to `out`.
void write_pretty(std::string& out, const nlohmann::json& value);

// The indented text of `value` as a new string.
std::string to_pretty_text(const nlohmann::json& value);

}  // namespace support::json
