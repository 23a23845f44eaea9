#pragma once
// Conversions between the reader's tree and the in-memory JSON value.
//
// A `Node` keeps duplicates and arrival order; `nlohmann::json` keeps one
// member per key, ordered by key. Both keep the three number classes.

#include <nlohmann/json_fwd.hpp>

#include "support/json/value.hpp"

namespace support::json {

// The JSON value of `node`: of members with the same key the last one wins.
nlohmann::json to_value(const Node& node);
// The same, moving texts and keys out of `node` instead of copying them, for
// a tree read only to become a value. `node` keeps its shape, its texts
// left empty.
nlohmann::json to_value(Node&& node);

// The tree of `value`, without positions. A non-negative `number_integer`
// becomes an unsigned node, as the same number read from text would be: a
// value built in C++ as `json(5)` holds a signed 5.
Node from_value(const nlohmann::json& value);

// Gives a tree the shape of the JSON value it stands for, keeping positions:
// of members with the same key only the last, and the members of every
// object in byte order of their keys. Decoding that tree gives what decoding
// `to_value(node)` would, without building the value first, and errors still
// point into the text.
void canonicalize(Node& node);

}  // namespace support::json
