/*
 * Compares two values of one type recursively. JSON values and `Unknown` go through
 * `strict_equal`, optionals by presence and then content, and vectors by size and then element by
 * element. Records are compared field by field from their description, then `extra` with `==`.
 * Unions are compared by their active index, then by that alternative. Every other type falls back
 * to `==`.
 */
#pragma once
// Equality of described records and unions: field by field from the table,
// with JSON values compared strictly (`1` is not `1.0`).

#include "support/json/record.hpp"
#include "support/json/record_traits.hpp"
#include "support/json/strict_equal.hpp"

namespace support::json {

template <class T>
bool equal(const T& a, const T& b);

namespace detail {

template <class T>
bool equal_value(const T& a, const T& b);

template <class T>
bool equal_value(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return strict_equal(a, b);
  } else if constexpr (std::is_same_v<T, Unknown>) {
    return strict_equal(a.value, b.value);
  } else if constexpr (is_optional_v<T>) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || equal_value(*a, *b);
  } else if constexpr (is_vector_v<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_value(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    using D = Describe<T>;
    // The walk's result is false once a field differs.
    bool same = for_each_index<field_count<T>()>([&](auto i) {
      auto member = std::get<i>(D::fields).member;
      return equal_value(a.*member, b.*member);
    });
    // Members in `extra` are compared with plain `==`, not strictly.
    if constexpr (HasExtra<T>) same = same && a.*(D::extra) == b.*(D::extra);
    return same;
  } else if constexpr (TaggedUnion<T>) {
    const auto& va = variant_base(a);
    const auto& vb = variant_base(b);
    // Values holding different alternatives are never equal, so only the active index is then
    // compared.
    if (va.index() != vb.index()) return false;
    bool same = true;
    for_each_index<std::variant_size_v<variant_of_t<T>>>([&](auto i) {
      // Every index is visited at compile time; returning false after the active one ends the
      // walk.
      if (i != va.index()) return true;
      same = equal_value(std::get<i>(va), std::get<i>(vb));
      return false;
    });
    return same;
  } else {
    return a == b;
  }
}

}  // namespace detail

template <class T>
bool equal(const T& a, const T& b) {
  return detail::equal_value(a, b);
}

}  // namespace support::json
