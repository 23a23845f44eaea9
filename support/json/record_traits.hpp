#pragma once
// Compile-time views of record and union tables, shared by the decoder, the
// writer and the equality.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "support/json/record.hpp"

namespace support::json::detail {

template <class T>
inline constexpr bool dependent_false = false;

// Calls `f(std::integral_constant<std::size_t, I>{})` for I = 0 .. N-1 until
// one call returns false; returns whether all returned true.
template <std::size_t N, class F>
constexpr bool for_each_index(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<N>{});
}

// Calls `f` with `index` as a constant and returns its result as it made
// it, so that a result is never moved on its way out. `index` must lie
// below `N`.
template <std::size_t N, std::size_t I = 0, class F>
constexpr decltype(auto) with_index(std::size_t index, F&& f) {
  if constexpr (I + 1 >= N) {
    return f(std::integral_constant<std::size_t, I>{});
  } else {
    if (index == I) return f(std::integral_constant<std::size_t, I>{});
    return with_index<N, I + 1>(index, f);
  }
}

// --- Records.

template <Record T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;
}

template <Record T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... fields) {
        return std::array<std::string_view, sizeof...(fields)>{fields.key...};
      },
      Describe<T>::fields);
}

// Whether the table names an `extra`. One of another type would otherwise
// be passed over and lose the unknown keys without a word, so it fails to
// compile.
template <class T>
constexpr bool names_extra() {
  if constexpr (requires { Describe<T>::extra; }) {
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().*(Describe<T>::extra))>,
                                 ExtraMembers>,
                  "a record's extra is an ExtraMembers");
    return true;
  } else {
    return false;
  }
}

template <class T>
concept HasExtra = names_extra<T>();

template <class T>
concept HasExpecting = requires {
  { Describe<T>::expecting } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasDenyUnknownFields = requires {
  { Describe<T>::deny_unknown_fields } -> std::convertible_to<bool>;
};

// Whether a key the table does not name fails the record (else it is
// dropped, or kept in `extra`).
template <Record T>
constexpr bool denies_unknown_fields() {
  if constexpr (HasDenyUnknownFields<T>) {
    return Describe<T>::deny_unknown_fields;
  } else {
    return false;
  }
}

template <class T>
concept HasArrayFormFlag = requires {
  { Describe<T>::array_form } -> std::convertible_to<bool>;
};

// Records with `extra` keep unknown keys, which an array has none of, so by
// default only records without it take the array form.
template <Record T>
constexpr bool array_form_allowed() {
  if constexpr (HasArrayFormFlag<T>) {
    return Describe<T>::array_form;
  } else {
    return !HasExtra<T>;
  }
}

// "struct {name}", or the table's own `expecting`.
template <Record T>
std::string record_expectation() {
  if constexpr (HasExpecting<T>) {
    return std::string(Describe<T>::expecting);
  } else {
    return "struct " + std::string(Describe<T>::name);
  }
}

template <class F>
constexpr bool field_required(const F& field) {
  return !is_optional_v<typename F::value_type> && !field.flags.defaulted;
}

// --- Unions.

template <class... Ts>
std::variant<Ts...>& variant_base(std::variant<Ts...>& value) {
  return value;
}
template <class... Ts>
const std::variant<Ts...>& variant_base(const std::variant<Ts...>& value) {
  return value;
}

template <class U>
using variant_of_t = std::remove_cvref_t<decltype(variant_base(std::declval<U&>()))>;

template <class U, std::size_t I>
using alternative_t = std::variant_alternative_t<I, variant_of_t<U>>;

// The number of tagged alternatives (all but a lenient union's `Unknown`).
template <TaggedUnion U>
constexpr std::size_t tag_count() {
  constexpr std::size_t tags = Describe<U>::tags.size();
  constexpr std::size_t alternatives = std::variant_size_v<variant_of_t<U>>;
  if constexpr (Describe<U>::form == UnionForm::lenient) {
    static_assert(alternatives == tags + 1 && std::is_same_v<alternative_t<U, tags>, Unknown>,
                  "a lenient union has one tag per alternative, then `Unknown`");
  } else {
    static_assert(alternatives == tags, "a strict union has one tag per alternative");
  }
  return tags;
}

// --- Integers: the names that errors give them ("u16", "i64").

template <Integer T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

}  // namespace support::json::detail
