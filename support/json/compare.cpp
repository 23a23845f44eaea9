/*
 * Decides whether two JSON trees hold the same value, recursing through arrays and objects. Kinds
 * must match exactly, so an unsigned 1 and a signed 1 differ; floats compare by bit pattern, so
 * identical NaNs are equal while 0.0 and -0.0 are not; object members compare pairwise in stored
 * order, so the same members in another order differ.
 */
#include "support/json/compare.hpp"

#include <bit>
#include <cstdint>

namespace support::json {

bool same_value(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.as_bool() == b.as_bool();
    case Kind::unsigned_integer:
      return a.as_unsigned() == b.as_unsigned();
    case Kind::signed_integer:
      return a.as_signed() == b.as_signed();
    case Kind::floating:
      return std::bit_cast<std::uint64_t>(a.as_double()) ==
             std::bit_cast<std::uint64_t>(b.as_double());
    case Kind::string:
      return a.as_string() == b.as_string();
    case Kind::array: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::object: {
      const auto& x = a.members();
      const auto& y = b.members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !same_value(x[i].value, y[i].value)) return false;
      }
      return true;
    }
  }
  // Reached only with a kind outside the enumerators handled above.
  return false;
}

}  // namespace support::json
