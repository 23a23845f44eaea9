#pragma once
// The generic record decoder: reads any described record or tagged union
// (record.hpp) from the order-keeping tree or from a `nlohmann::json` value.
//
// Object form: members in order; a field key met twice fails with
// "duplicate field `k`" (even when its first value was null); each value is
// read at once and the first failure wins; then the first required field not
// met, in declaration order, fails with "missing field `k`". Unknown keys are
// dropped or, for a record with `extra`, kept there (last duplicate wins).
//
// Array form (records without `extra`, unless the table says otherwise): one
// element per field in declaration order; a missing element of a field that
// cannot be absent fails with "invalid length {field position}, expected
// struct R with {n} elements"; left-over elements fail after every field was
// read, with the text that `DecodeOptions::excess` picks.
//
// A strict union reads its tag member anywhere in the object (or as the first
// array element) and decodes the rest, as buffered content, with the tagged
// alternative's table. A lenient union falls back to `Unknown` on any failure,
// so a field or list element of that kind never fails its parent.

#include "support/json/error_text.hpp"
#include "support/json/record.hpp"

#include <string>

namespace support::json {

// Decodes a `T` from a tree. Errors carry the offending node's position when
// `options.positions` is set.
template <class T>
DecodeResult<T> decode(const Node& node, DecodeOptions options = {});

// Decodes a `T` from an in-memory value: positions are unknown, integers are
// classed by value, and a too-long array reports "expected fewer elements in
// array" (until a union's body, which is buffered content).
template <class T>
DecodeResult<T> decode_value(const nlohmann::json& value);

// --- Pieces for a reader that resolves a strict union's tag as it reads text.

// "internally tagged enum {name}": what a union expects in place of a
// non-object, non-array value.
template <TaggedUnion U>
std::string union_expectation();

// The alternative index of tag `name`, compared byte for byte.
template <TaggedUnion U>
std::optional<std::size_t> find_tag(std::string_view name);

// Reads a tag value: a string naming an alternative. Fails with "invalid
// type: …, expected variant identifier" or the unknown-variant error.
template <TaggedUnion U>
DecodeResult<std::size_t> resolve_tag(const Node& tag, DecodeOptions options = {});

// Decodes alternative `index` of `U` from its body: an object of the members
// other than the tag, or an array of the elements after it. The body is read
// as buffered content, so left-over elements report "{n} elements in sequence".
template <TaggedUnion U>
DecodeResult<U> decode_alternative(std::size_t index, const Node& body, DecodeOptions options = {});

}  // namespace support::json
