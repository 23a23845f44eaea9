/*
 * Checks hex conversion: to_hex writes two lowercase digits per byte, high nibble first, and
 * from_hex returns the bytes or an error naming the problem.
 */
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using support::from_hex;
using support::to_hex;

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abcdefff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, EveryByteRoundTrips) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto text = to_hex(bytes);
  // Two digits per byte: 256 bytes give 512 characters.
  ASSERT_EQ(text.size(), 512u);
  auto back = from_hex(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), bytes);
}

TEST(Hex, Decoding) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::uint8_t> bytes;
    const char* error;  // null when decoding succeeds
  };
  // The expected errors show the order of checks: a bad character is reported at its offset before
  // an odd length is. Either letter case is accepted, while a 0x prefix fails at the 'x'.
  const Case cases[] = {
      {"empty", "", {}, nullptr},
      {"lower case", "00ff7a", {0x00, 0xff, 0x7a}, nullptr},
      {"upper and mixed case", "ABcD", {0xab, 0xcd}, nullptr},
      {"odd length", "abc", {}, "odd number of hex digits (3)"},
      {"letter past f", "0g", {}, "invalid hex digit at offset 1"},
      {"stray character wins over odd length", "ab:", {}, "invalid hex digit at offset 2"},
      {"leading space", " a", {}, "invalid hex digit at offset 0"},
      {"0x prefix", "0x12", {}, "invalid hex digit at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = from_hex(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().full();
      EXPECT_EQ(result.value(), c.bytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), c.error);
    }
  }
}

}  // namespace
