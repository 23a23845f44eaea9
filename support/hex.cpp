#include "support/hex.hpp"

#include <fmt/format.h>

namespace support {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Look at every character before the length, so that a stray character is
  // reported where it is rather than as a length problem.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = digit_value(text[i]);
    if (value < 0) {
      return failure(fmt::format("invalid hex digit at offset {}", i));
    }
    if (i % 2 == 0) {
      out.push_back(static_cast<std::uint8_t>(value << 4));
    } else {
      out.back() |= static_cast<std::uint8_t>(value);
    }
  }
  if (text.size() % 2 != 0) {
    return failure(fmt::format("odd number of hex digits ({})", text.size()));
  }
  return out;
}

}  // namespace support
