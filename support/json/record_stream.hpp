#pragma once
// Decoding a strict union's body straight from the text, for an object whose
// tag is its first member: the form every writer of such unions here
// produces. Each member's value is read as a tree of its own and taken apart
// into its field at once: texts and keys are moved, not copied, free-form
// fields (`nlohmann::json`) included. No tree of the whole body is kept.
//
// The outcome is exactly the one `decode_alternative` gives for the buffered
// body of the same members: every member is read before a field error is
// reported, so a syntax error later in the text wins (with its position);
// field errors carry no position; the first of them in member order wins,
// and only then is a missing field reported, the first in declaration order.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/convert.hpp"

namespace support::json {

// Decodes alternative `index` of `U` from the members that follow its tag.
// `reader` stands inside the union's object, just past the tag member, and is
// left just past the closing brace. Another tag member fails at once, where
// it stands, with "duplicate field `{tag}`". Every alternative must be a record.
template <TaggedUnion U>
DecodeResult<U> read_body_after_tag(Reader& reader, std::size_t index);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

// A field read from its node, whose texts are moved out, not copied.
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

// The members of `out` up to the object's closing brace. Syntax errors and a
// repeated `tag_key` fail the call; the first field error is left in `error`.
template <Record T>
DecodeResult<void> read_members_from(Reader& reader, T& out, std::string_view tag_key,
                                     std::optional<DecodeError>& error) {
  using D = Describe<T>;
  constexpr std::size_t n = field_count<T>();
  std::array<bool, n> seen{};
  if constexpr (HasExtra<T>) out.*(D::extra) = nlohmann::json::object();
  for (;;) {
    TRY(auto key, reader.next_key());
    if (!key) break;
    if (*key == tag_key) return outcome::failure(reader.error_here(duplicate_field(tag_key)));
    if (error) {
      // Past a failed field only the syntax counts.
      TRY(reader.value());
      continue;
    }
    const std::size_t index = field_index<T>(*key);
    if (index == n) {
      if constexpr (denies_unknown_fields<T>()) {
        error = DecodeError{unknown_field(*key, field_keys<T>()), {}};
        TRY(reader.value());
      } else if constexpr (HasExtra<T>) {
        TRY(auto node, reader.value());
        (out.*(D::extra))[*key] = to_value(std::move(node));
      } else {
        TRY(reader.value());
      }
      continue;
    }
    if (seen[index]) {
      error = DecodeError{duplicate_field(*key), {}};
      TRY(reader.value());
      continue;
    }
    seen[index] = true;
    TRY(auto node, reader.value());
    Status status = outcome::success();
    for_each_index<n>([&](auto i) {
      if (i != index) return true;
      status = take_field(node, out.*(std::get<i>(D::fields).member), DecodeOptions{});
      return false;
    });
    if (status.has_error()) error = std::move(status).assume_error();
  }
  if (!error) {
    if (const auto missing = first_missing_field<T>(seen)) {
      error = DecodeError{missing_field(*missing), {}};
    }
  }
  return outcome::success();
}

}  // namespace detail

template <TaggedUnion U>
DecodeResult<U> read_body_after_tag(Reader& reader, std::size_t index) {
  U out{};
  if (index >= detail::tag_count<U>()) {
    return decode_failure("no alternative " + std::to_string(index) + " in " +
                          std::string(Describe<U>::name));
  }
  std::optional<DecodeError> error;
  DecodeResult<void> read = outcome::success();
  detail::for_each_index<detail::tag_count<U>()>([&](auto i) {
    if (i != index) return true;
    using A = detail::alternative_t<U, i>;
    static_assert(Record<A>, "a body read from text decodes records only");
    A value{};
    read = detail::read_members_from(reader, value, Describe<U>::tag_key, error);
    if (!read.has_error() && !error) out.template emplace<i>(std::move(value));
    return false;
  });
  TRY(std::move(read));
  if (error) return outcome::failure(std::move(*error));
  return out;
}

}  // namespace support::json
