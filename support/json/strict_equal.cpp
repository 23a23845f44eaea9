#include "support/json/strict_equal.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace support::json {
namespace {

using Type = nlohmann::json::value_t;

bool is_integer(Type t) { return t == Type::number_integer || t == Type::number_unsigned; }

// Integers compare by value whatever their signedness: a value built in C++
// as a signed 5 is the same number as an unsigned 5 read from text.
bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() == b.type()) {
    return a.type() == Type::number_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                             : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const nlohmann::json& s = a.type() == Type::number_integer ? a : b;
  const nlohmann::json& u = a.type() == Type::number_integer ? b : a;
  auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (is_integer(a.type()) && is_integer(b.type())) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!strict_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Type::object: {
      if (a.size() != b.size()) return false;
      // Both maps iterate in key order, so equal objects pair up member by member.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace support::json

#include "support/json/record.hpp"

namespace support::json {

bool operator==(const Unknown& a, const Unknown& b) { return strict_equal(a.value, b.value); }

}  // namespace support::json
