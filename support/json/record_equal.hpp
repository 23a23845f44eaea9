#pragma once
// Equality of described records and unions: field by field from the table,
// with JSON values compared strictly (`1` is not `1.0`). An `extra` that is
// null equals an empty one.

#include "support/json/record.hpp"
#include "support/json/strict_equal.hpp"

namespace support::json {

template <class T>
bool equal(const T& a, const T& b);

}  // namespace support::json
