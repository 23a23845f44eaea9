#pragma once
// Exact equality of JSON values, where nlohmann's `==` is too forgiving.

#include <nlohmann/json_fwd.hpp>

namespace support::json {

// True when `a` and `b` are the same JSON value: same kinds, integers equal by
// value whatever their signedness, a float never equal to an integer (`1` is
// not `1.0`), strings byte for byte, arrays element by element, objects with
// the same keys holding strictly equal values.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace support::json
