#pragma once
// Base32 text of bytes (RFC 4648, standard alphabet "A"-"Z", "2"-"7"), most
// significant bit first, without "=" padding: the last symbol carries the
// remaining bits followed by zero bits. Device ids are written this way, in
// lower case.

#include <cstdint>
#include <span>
#include <string>

namespace support {

enum class Base32Case : std::uint8_t { upper, lower };

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Case letters = Base32Case::upper);

}  // namespace support
