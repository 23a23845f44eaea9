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

// A field read from its node, whose texts are moved out, not copied. Other
// kinds of fields are read as `read` reads them.
template <class F>
Status take_field(Node& node, F& out, const DecodeOptions& options) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (node.is_string()) {
      out = std::move(node.as_string());
      return outcome::success();
    }
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    if (node.is_string()) {
      out.emplace(std::move(node.as_string()));
      return outcome::success();
    }
  } else if constexpr (std::is_same_v<F, nlohmann::json>) {
    out = to_value(std::move(node));
    return outcome::success();
  } else if constexpr (std::is_same_v<F, std::optional<nlohmann::json>>) {
    if (node.is_null()) {
      out.reset();
    } else {
      out.emplace(to_value(std::move(node)));
    }
    return outcome::success();
  }
  return read(node, out, options);
}

// `read_record_object` over the members of `node` but `skip`, taking texts.
template <Record T>
Status take_record_members(Node& node, std::string_view skip, T& out,
                           const DecodeOptions& options) {
  using D = Describe<T>;
  constexpr std::size_t n = field_count<T>();
  std::array<bool, n> seen{};
  if constexpr (HasExtra<T>) out.*(D::extra) = nlohmann::json::object();
  for (Member& member : node.members()) {
    if (member.key == skip) continue;
    const std::size_t index = field_index<T>(member.key);
    if (index == n) {
      if constexpr (denies_unknown_fields<T>()) {
        return error_at(unknown_field(member.key, field_keys<T>()), member.value, options);
      } else if constexpr (HasExtra<T>) {
        (out.*(D::extra))[member.key] = to_value(std::move(member.value));
      }
      continue;
    }
    if (seen[index]) return error_at(duplicate_field(member.key), member.value, options);
    seen[index] = true;
    Status status = outcome::success();
    for_each_index<n>([&](auto i) {
      if (i != index) return true;
      status = take_field(member.value, out.*(std::get<i>(D::fields).member), options);
      return false;
    });
    if (status.has_error()) return status;
  }
  if (const auto missing = first_missing_field<T>(seen)) {
    return error_at(missing_field(*missing), node, options);
  }
  return outcome::success();
}

// Alternative `I` of `U` from the members of `node` but its tag.
template <TaggedUnion U, std::size_t I>
DecodeResult<U> take_alternative(Node& node, const DecodeOptions& options) {
  using A = alternative_t<U, I>;
  static_assert(Record<A>, "the alternatives of a union decoded by taking are records");
  A value{};
  TRY(take_record_members(node, Describe<U>::tag_key, value, buffered(options)));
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
  constexpr std::string_view tag_key = Describe<U>::tag_key;
  // The array form is rare and holds no keys to move: it is read as it is.
  if (!node.is_object()) return decode<U>(node, options);
  const Node* tag = nullptr;
  std::size_t index = 0;
  for (const Member& member : node.members()) {
    if (member.key != tag_key) continue;
    if (tag != nullptr) return detail::error_at(duplicate_field(tag_key), member.value, options);
    tag = &member.value;
    TRY(index, resolve_tag<U>(member.value, options));
  }
  if (tag == nullptr) return detail::error_at(missing_field(tag_key), node, options);
  return detail::take_alternatives<U>[index](node, options);
}

}  // namespace support::json
