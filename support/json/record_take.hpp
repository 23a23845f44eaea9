#pragma once
// Decoding from a tree that is read only to be decoded: texts are moved out
// of the tree into the value instead of copied, and free-form values
// (`FreeValue`, `Unknown`, `extra`) keep their part of the tree whole, at
// every depth, so the tree is left with its shape but emptied texts.
//
// The outcome is exactly the one `decode<T>(node, options)` gives, with one
// exception: a lenient union whose tagged alternative fails can no longer
// fall back to `Unknown`, since part of what it came as may have been taken,
// so the decode fails instead. A caller that may meet one decodes an
// untouched tree on failure (one read again from its text).

#include "support/json/record_decode.hpp"

namespace support::json {

// Decodes into `out`, in the place where the value will stay (a value
// with many members costs something to move), taking texts out of `node`.
template <class T>
DecodeResult<void> decode_taking_into(Node& node, T& out, DecodeOptions options = {}) {
  return detail::read(node, out, options);
}

// Decodes a `T` from `node`, taking texts out of it.
template <class T>
DecodeResult<T> decode_taking(Node& node, DecodeOptions options = {}) {
  DecodeResult<T> result{std::in_place_type<T>};
  TRY(decode_taking_into(node, result.value(), options));
  return result;
}

}  // namespace support::json
