#pragma once
// The readers of the scalar field kinds, shared by every record table. Each
// reads one node into `out` or fails with the kind's expectation ("a string",
// "a boolean", "f64", "u16", ...); none converts between JSON types.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/json/decode_error.hpp"
#include "support/json/record.hpp"
#include "support/json/value.hpp"

namespace support::json::detail {

using Status = DecodeResult<void>;

// An error with `message`, at `at`'s position when the options ask for positions.
DecodeError error_at(std::string message, const Node& at, const DecodeOptions& options);

Status read_scalar(const Node& node, std::string& out, const DecodeOptions& options);
Status read_scalar(const Node& node, bool& out, const DecodeOptions& options);
// Any number; an integer becomes the nearest double.
Status read_scalar(const Node& node, double& out, const DecodeOptions& options);

// An integer from 0 to `max`; `name` is the expectation ("u64").
DecodeResult<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max,
                                          std::string_view name, const DecodeOptions& options);
// An integer from `min` to `max`; `name` is the expectation ("i64").
DecodeResult<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                       std::string_view name, const DecodeOptions& options);

}  // namespace support::json::detail

namespace support::json::detail {

// The array form ran out before field `index`, which cannot be absent:
// "invalid length {index}, expected {expectation} with {fields} elements".
DecodeError too_few_elements(std::size_t index, std::string_view expectation, std::size_t fields,
                             const Node& at, const DecodeOptions& options);

// The array form has more than `fields` elements; the text depends on
// `options.excess`.
DecodeError too_many_elements(std::span<const Node> elements, std::size_t fields, const Node& at,
                              const DecodeOptions& options);

}  // namespace support::json::detail
