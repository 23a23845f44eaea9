/*
 * Checks base32_encode against fixed vectors in both letter cases. Each lowercase expectation is
 * the uppercase one folded to lowercase.
 */
#include "support/base32.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> ascii_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648's vectors with their "=" padding removed, and a 16-byte value whose
// last symbol holds three bits followed by two zero bits.
TEST(Base32, EncodesUnpaddedMostSignificantBitFirst) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view upper;
  };
  // 16 bytes of 0xff are 128 bits, which makes 25 full five-bit symbols and three bits left over,
  // 26 symbols in all. The last symbol therefore holds three one bits followed by two zero bits.
  const Case cases[] = {
      {ascii_bytes(""), ""},
      {ascii_bytes("f"), "MY"},
      {ascii_bytes("fo"), "MZXQ"},
      {ascii_bytes("foo"), "MZXW6"},
      {ascii_bytes("foob"), "MZXW6YQ"},
      {ascii_bytes("fooba"), "MZXW6YTB"},
      {ascii_bytes("foobar"), "MZXW6YTBOI"},
      {std::vector<std::uint8_t>(16, 0xff), "77777777777777777777777774"},
      {{0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54, 0xb6, 0x35, 0xcf, 0x84, 0x65, 0x3a, 0x56, 0xd7,
        0xc6},
       "ABCDEFGHIJKLMNOPQRSTUVWXYY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::base32_encode(c.bytes), c.upper);
    std::string lower(c.upper);
    // The char is converted to unsigned char first, because passing a negative char to
    // std::tolower is undefined.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(support::base32_encode(c.bytes, support::Base32Case::lower), lower);
  }
}

}  // namespace
