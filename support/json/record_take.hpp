#pragma once
// Decoding a strict union from a tree that is read only to be decoded: texts
// and keys are moved out of the tree into the value instead of copied, free-
// form fields (`nlohmann::json`) included, so the tree is left with its shape
// but emptied texts.
//
// The outcome is exactly the one `decode<U>(node, options)` gives: the tag
// member anywhere in the object, the body decoded as buffered content, the
// same errors at the same places.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "support/json/convert.hpp"
#include "support/json/record_decode.hpp"

namespace support::json {

// Decodes a `U` from `node`, taking texts out of it. Every alternative of `U`
// must be a record.
template <TaggedUnion U>
DecodeResult<U> decode_taking(Node& node, DecodeOptions options = {});

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

// Alternative `I` of `U` from the members of `node` but its tag.
template <TaggedUnion U, std::size_t I>
DecodeResult<U> take_alternative(Node& node, const DecodeOptions& options) {
  using A = alternative_t<U, I>;
  static_assert(Record<A>, "the alternatives of a union decoded by taking are records");
  const SkippedKeys tag{Describe<U>::tag_key};
  A value{};
  TRY(read_record_members(std::span<Member>(node.members()), &tag, node, value,
                          buffered(options)));
  return U(std::in_place_index<I>, std::move(value));
}

// One entry per alternative, so the tag picks its decoder in one step.
template <TaggedUnion U>
constexpr auto take_alternatives = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<DecodeResult<U> (*)(Node&, const DecodeOptions&), sizeof...(I)>{
      &take_alternative<U, I>...};
}(std::make_index_sequence<tag_count<U>()>{});

}  // namespace detail

template <TaggedUnion U>
DecodeResult<U> decode_taking(Node& node, DecodeOptions options) {
  static_assert(Describe<U>::form == UnionForm::strict, "a lenient union keeps what it cannot read");
  // The array form is rare and holds no keys to move: it is read as it is.
  if (!node.is_object()) return decode<U>(node, options);
  TRY(const std::size_t index,
      detail::strict_tag_index<U>(detail::ObjectView{node.members(), nullptr, node}, options));
  return detail::take_alternatives<U>[index](node, options);
}

}  // namespace support::json
