#pragma once
// Equality of trees by content alone.

#include "support/json/value.hpp"

namespace support::json {

// True when `a` and `b` hold the same value: the same kind (so 1 and 1.0
// differ), the same scalars (doubles compared bit for bit, so 0.0 and -0.0
// differ), and the same elements and members in the same order, duplicates
// included. Positions are not compared.
bool same_value(const Node& a, const Node& b);

}  // namespace support::json
