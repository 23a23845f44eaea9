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

// The tree of `value`, without positions. A non-negative `number_integer`
// becomes an unsigned node, as the same number read from text would be: a
// value built in C++ as `json(5)` holds a signed 5.
Node from_value(const nlohmann::json& value);

}  // namespace support::json
