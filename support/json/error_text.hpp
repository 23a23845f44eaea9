#pragma once
// The message texts of decode errors, shared by the record decoder and by
// readers that decode tagged unions themselves.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace support::json {

// How an error names the value it met: "null", "boolean `true`",
// "integer `-7`", "floating point `1e+16`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_found(const Node& found);

// `text` between double quotes as code would write it: `\"`, `\\`, `\n`,
// `\r`, `\t`, `\0`, and `\u{hex}` for other control and unprintable
// characters (ill-formed UTF-8 shows as `\u{fffd}`), so odd characters in an
// input show plainly in a message.
std::string quoted(std::string_view text);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Node& found, std::string_view expected);
// The same with the description of the value already made ("sequence").
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Node& found, std::string_view expected);
// "invalid length {count}, expected {expected}"
std::string invalid_length(std::size_t count, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);
// "unknown variant `{tag}`, expected one of `a`, `b`, `c`" ("expected `a`",
// "expected `a` or `b`" for one or two names; "there are no variants" for none).
std::string unknown_variant(std::string_view tag, std::span<const std::string_view> expected);
// "unknown field `{key}`, expected one of `a`, `b`, `c`", with the same
// shortening as `unknown_variant` ("there are no fields" for none).
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);

}  // namespace support::json
