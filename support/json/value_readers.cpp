/*
 * Reads scalar nodes into C++ values and builds the errors for the record array form. Each reader
 * switches on the node's `Kind`. A JSON type that does not match gives `invalid_type`, a number
 * out of range gives `invalid_value`, and both go through `error_at`, which attaches the node's
 * position only when `options.positions` is set.
 */
#include "support/json/value_readers.hpp"

#include <nlohmann/json.hpp>

#include "support/json/error_text.hpp"

namespace support::json::detail {

DecodeError error_at(std::string message, const Node& at, const DecodeOptions& options) {
  return DecodeError{std::move(message), options.positions ? at.position() : Position{}};
}

Status read_scalar(const Node& node, std::string& out, const DecodeOptions& options) {
  if (!node.is_string()) return error_at(invalid_type(node, "a string"), node, options);
  out = node.as_string();
  return outcome::success();
}

Status read_scalar(const Node& node, bool& out, const DecodeOptions& options) {
  if (node.kind() != Kind::boolean) return error_at(invalid_type(node, "a boolean"), node, options);
  out = node.as_bool();
  return outcome::success();
}

// Integers of either class are accepted; those above 2^53 may lose low-order digits as doubles.
Status read_scalar(const Node& node, double& out, const DecodeOptions& options) {
  switch (node.kind()) {
    case Kind::floating:
      out = node.as_double();
      return outcome::success();
    case Kind::unsigned_integer:
      out = static_cast<double>(node.as_unsigned());
      return outcome::success();
    case Kind::signed_integer:
      out = static_cast<double>(node.as_signed());
      return outcome::success();
    default:
      return error_at(invalid_type(node, "f64"), node, options);
  }
}

// A value above max is a range error, not a type error: 300 read as "u8" with max 255 fails with
// invalid_value.
DecodeResult<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max,
                                          std::string_view name, const DecodeOptions& options) {
  switch (node.kind()) {
    case Kind::unsigned_integer:
      if (node.as_unsigned() > max) return error_at(invalid_value(node, name), node, options);
      return node.as_unsigned();
    // Per the node's number classes, a signed node only holds a negative number, so -1 read as
    // "u8" reports a bad value rather than a bad type.
    case Kind::signed_integer:  // always negative
      return error_at(invalid_value(node, name), node, options);
    // A double is a type error even when it is whole: 1.0 or 1e2 read as "u64" fails with
    // invalid_type.
    default:
      return error_at(invalid_type(node, name), node, options);
  }
}

DecodeResult<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                       std::string_view name, const DecodeOptions& options) {
  switch (node.kind()) {
    case Kind::unsigned_integer:
      // Comparing in unsigned form covers unsigned values above the int64 maximum: with an "i8"
      // max of 127, the value 200 fails here.
      if (node.as_unsigned() > static_cast<std::uint64_t>(max)) {
        return error_at(invalid_value(node, name), node, options);
      }
      // The value is at most max, so it fits in int64.
      return static_cast<std::int64_t>(node.as_unsigned());
    case Kind::signed_integer:
      // A signed node is negative, so with a non-negative max only the lower bound can be crossed.
      if (node.as_signed() < min) return error_at(invalid_value(node, name), node, options);
      return node.as_signed();
    default:
      return error_at(invalid_type(node, name), node, options);
  }
}

}  // namespace support::json::detail

namespace support::json::detail {

DecodeError too_few_elements(std::size_t index, std::string_view expectation, std::size_t fields,
                             const Node& at, const DecodeOptions& options) {
  std::string expected(expectation);
  // With expectation "struct S" and 3 fields, the result is "struct S with 3 elements"; with 1
  // field, the noun is singular.
  expected += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
  return error_at(invalid_length(index, expected), at, options);
}

// Three message styles follow options.excess. The caller must pass more than `fields` elements,
// because the trailing-characters style indexes elements[fields].
DecodeError too_many_elements(std::span<const Node> elements, std::size_t fields, const Node& at,
                              const DecodeOptions& options) {
  switch (options.excess) {
    case ExcessElements::fewer_in_array:
      return error_at(invalid_length(elements.size(), "fewer elements in array"), at, options);
    case ExcessElements::trailing_characters:
      // This style points at the first extra element, not at the array itself.
      return error_at("trailing characters", elements[fields], options);
    case ExcessElements::in_sequence:
      break;
  }
  std::string expected =
      fields == 1 ? "1 element in sequence" : std::to_string(fields) + " elements in sequence";
  return error_at(invalid_length(elements.size(), expected), at, options);
}

}  // namespace support::json::detail
