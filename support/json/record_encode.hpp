#pragma once
// The generic record writer: writes any described record or tagged union
// (record.hpp) as compact JSON text or as a `nlohmann::json` value.
//
// A record is `{` its fields in declaration order, by their write policies,
// then the members of `extra`, `}`. A union writes its tag member first and
// then the members of the alternative; `Unknown` writes the value it holds.
// Doubles that are not finite are written as null.

#include "support/json/record.hpp"

#include <string>
#include <string_view>

namespace support::json {

// Appends the JSON text of `value` to `out`.
template <class T>
void encode(std::string& out, const T& value);

// The JSON text of `value` as a new string.
template <class T>
std::string encode(const T& value);

// The in-memory JSON value of `value`, holding exactly the members of its text.
template <class T>
nlohmann::json encode_value(const T& value);

// The tag of the alternative that `value` holds; empty for `Unknown`.
template <TaggedUnion U>
std::string_view tag_of(const U& value);

}  // namespace support::json
