#pragma once
// The vocabulary of record tables: a JSON record type is described once, as a
// table of fields, and the generic decoder (record_decode.hpp), writer
// (record_encode.hpp) and equality (record_equal.hpp) all work from it.
//
// A record table is a specialization of `Describe`, written at global scope
// (or inside namespace support::json):
//
//   struct UserUpload {
//     std::string blob;
//     std::uint64_t size_bytes = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//   };
//
//   template <>
//   struct support::json::Describe<UserUpload> {
//     static constexpr std::string_view name = "UserUpload";
//     static constexpr auto fields = std::tuple{
//         field("blob", &UserUpload::blob),
//         field("size_bytes", &UserUpload::size_bytes),
//         field("note", &UserUpload::note),
//         field("tags", &UserUpload::tags, defaulted | omit_when_default),
//     };
//   };
//
// Optional members of a record table:
//   static constexpr auto extra = &T::extra;   // ExtraMembers member that collects unknown keys
//   static constexpr std::string_view expecting = "struct variant EventPayload::Rollback";
//                                              // replaces "struct {name}" in error texts
//   static constexpr bool array_form = true;   // default: true exactly when there is no `extra`
//   static constexpr bool deny_unknown_fields = true;
//                                              // a key the table does not name fails with
//                                              // "unknown field `k`, expected one of `a`, `b`"
//
// A field's C++ type picks its reader and writer: std::string, bool, any
// integer type (range-checked, named "i64", "u16", ...), double, nlohmann::json
// (held whole), std::vector<E>, std::optional<E>, std::map<std::string, E> (a
// JSON object, decode only: each member in order, a later key replacing an
// earlier one; anything else is "invalid type: …, expected a map"), a
// described record, a described tagged union, or a scalar read from a string
// (`TextScalar`, decode only; uuid_text.hpp describes support::Uuid).
//
// Presence comes from the type and the flags:
//   required           a plain type: a missing key fails with "missing field `k`", a
//                      missing array element with the invalid-length error;
//   optional           std::optional<E>: null or a missing key leaves it absent, but an
//                      element missing at the end of the array form is still an error;
//   defaulted          `defaulted` on a plain type: a missing key or a missing element
//                      at the array end leaves the member's default (T{}'s value, usually
//                      empty or false); null goes to the reader and so fails;
//   optional-with-default
//                      `defaulted` on std::optional<E>: absent also when its element is
//                      missing at the end of the array form.
//
// Write policies: a plain field is always written, or left out while it holds
// its default with `omit_when_default`; an optional field is left out while
// absent, or written as `null` with `null_when_absent`.
//
// A tagged union is a std::variant (or a type derived from one) with its own
// table; its alternatives are described records, in tag order:
//
//   using Shape = std::variant<Circle, Square>;
//   template <>
//   struct support::json::Describe<Shape> {
//     static constexpr std::string_view name = "Shape";
//     static constexpr std::string_view tag_key = "type";
//     static constexpr auto tags = tag_names("circle", "square");
//     static constexpr UnionForm form = UnionForm::strict;
//   };
//
// A lenient union has one more alternative than tags, the last one being
// `Unknown`: any failure to decode a tagged alternative keeps the whole input
// there instead of failing. An alternative may itself be a tagged union, which
// then reads the body that its parent's tag left.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/json/decode_error.hpp"
#include "support/json/free_value.hpp"
#include "support/json/value.hpp"

namespace support::json {

// Specialized once per record or tagged union; see the top of this file.
template <class T>
struct Describe {};

// What a missing key or array element means and how the writer treats an
// unset value. Combine with `|`.
struct FieldFlags {
  bool defaulted = false;          // missing → the member's default
  bool omit_when_default = false;  // plain field: not written while it equals its default
  bool null_when_absent = false;   // optional field: written as null while absent

  friend constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) {
    return {a.defaulted || b.defaulted, a.omit_when_default || b.omit_when_default,
            a.null_when_absent || b.null_when_absent};
  }
};

inline constexpr FieldFlags defaulted{.defaulted = true};
inline constexpr FieldFlags omit_when_default{.omit_when_default = true};
inline constexpr FieldFlags null_when_absent{.null_when_absent = true};

// One row of a record table: the JSON key, the member it fills, and its flags.
template <class Owner, class T>
struct Field {
  using owner_type = Owner;
  using value_type = T;
  std::string_view key;
  T Owner::*member;
  FieldFlags flags;
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view key, T Owner::*member, FieldFlags flags = {}) {
  return {key, member, flags};
}

// How a tagged union treats a tag or body it cannot read.
enum class UnionForm {
  strict,   // fails with the error met
  lenient,  // the last alternative, `Unknown`, takes the whole input
};

// A record's `extra` is an `ExtraMembers` (free_value.hpp).

// The catch-all alternative of a lenient union: the input as it came.
struct Unknown {
  FreeValue value;
  // Strict: `1` and `1.0` differ (strict_equal.hpp).
  friend bool operator==(const Unknown& a, const Unknown& b);
};

// The tag names of a union table, in alternative order.
template <class... Names>
constexpr std::array<std::string_view, sizeof...(Names)> tag_names(Names... names) {
  return {std::string_view(names)...};
}

// Which error the array form of a record reports for elements left over
// after its last field. It depends on where the array came from, not on the
// record, so it is part of the decode options.
enum class ExcessElements {
  // "invalid length {len}, expected {n} elements in sequence": buffered content.
  in_sequence,
  // "invalid length {len}, expected fewer elements in array": a JSON value.
  fewer_in_array,
  // "trailing characters" at the first extra element: JSON text read directly.
  trailing_characters,
};

// What a key met twice in one object means.
enum class RepeatedKeys {
  // A field key met again fails with "duplicate field `k`", as does a
  // union's tag key: a decoder of the text itself would refuse it.
  refuse,
  // Only the last member of each key counts, as in the JSON value of the
  // text (`to_value`): earlier ones are passed over, even when they would
  // fail. Errors are those of the members that count, in arrival order.
  last_wins,
};

struct DecodeOptions {
  // Attach the position of the offending node to errors (trees read from text).
  bool positions = false;
  ExcessElements excess = ExcessElements::in_sequence;
  RepeatedKeys repeated_keys = RepeatedKeys::refuse;
  // Fill `DecodeError::path` with where beneath the decoded value an error lies.
  bool paths = false;
};

// ---------------------------------------------------------------------------
// Classification of field types.

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;

template <class T>
concept Record = requires {
  {std::tuple_size<std::remove_cvref_t<decltype(Describe<T>::fields)>>::value};
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
};

template <class T>
concept TaggedUnion = requires {
  { Describe<T>::tag_key } -> std::convertible_to<std::string_view>;
  { Describe<T>::tags.size() } -> std::convertible_to<std::size_t>;
  { Describe<T>::form } -> std::convertible_to<UnionForm>;
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
};

// A scalar that JSON carries as a string in a form of its own (a UUID). Its
// table names what a value of another type was expected to be, and reads the
// text, failing with its own message:
//   static constexpr std::string_view text_expecting = "a formatted UUID string";
//   static DecodeResult<T> parse_text(std::string_view text);
template <class T>
concept TextScalar = requires(std::string_view text) {
  { Describe<T>::text_expecting } -> std::convertible_to<std::string_view>;
  { Describe<T>::parse_text(text) } -> std::same_as<DecodeResult<T>>;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

}  // namespace support::json
