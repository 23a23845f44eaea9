/*
 * Encodes bytes as unpadded base32 text, most significant bit first, in upper or lower case.
 */
#include "support/base32.hpp"

#include <string_view>

namespace support {

std::string base32_encode(std::span<const std::uint8_t> bytes, Base32Case letters) {
  const std::string_view alphabet = letters == Base32Case::upper
                                        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
                                        : "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 0x1f]);
    }
  }
  // Leftover bits fill the top of a final symbol with zeros below it: one byte leaves 3 bits, so
  // its second symbol is those 3 bits plus two zero bits.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

}  // namespace support
