#pragma once
// Hexadecimal text of bytes: digests are written and compared in this form
// (blob names are the lower-case hex of a SHA-256).

#include "support/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Two lower-case hex digits per byte of `bytes`, most significant first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes that `text` spells, two hex digits each. Upper- and lower-case
// digits are both accepted. Fails on an odd number of digits or on a character
// that is not a hex digit, naming its offset.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace support
