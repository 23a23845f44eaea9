/*
 * Tests the UTF-8 helpers. valid_utf8_prefix_size gives the length of the longest well-formed
 * prefix, is_valid_utf8 must agree with it, and decode_utf8_lossy turns each maximal ill-formed
 * subpart into one U+FFFD. Fixed cases cover the edges of the encoding, and a randomized test
 * compares the lossy decoder with ICU on inputs built from bytes at those edges.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

namespace {

using support::decode_utf8_lossy;
using support::is_valid_utf8;
using support::valid_utf8_prefix_size;

using namespace std::string_view_literals;

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

// Taking string_view parts lets a piece with an embedded nul, such as "\0"sv, keep its full
// length.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

TEST(Utf8, Validation) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t valid_prefix;
  };
  // valid_prefix counts the bytes before the first ill-formed sequence, and a sequence cut short
  // by the end of input counts as ill-formed. The stride rows are counted by hand: in the last
  // row, 3 ASCII bytes, 2, 9 ASCII bytes, 3 and 8 ASCII bytes make 25.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii with nul", "a\0b"sv, 3},
      {"U+0080, first of two bytes", "\xC2\x80", 2},
      {"U+07FF, last of two bytes", "\xDF\xBF", 2},
      {"U+0800, first of three bytes", "\xE0\xA0\x80", 3},
      {"U+D7FF, just below the surrogates", "\xED\x9F\xBF", 3},
      {"U+E000, just above the surrogates", "\xEE\x80\x80", 3},
      {"U+FFFF", "\xEF\xBF\xBF", 3},
      {"U+10000, first of four bytes", "\xF0\x90\x80\x80", 4},
      {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", 4},
      {"overlong nul", "\xC0\x80", 0},
      {"overlong two bytes", "a\xC1\xBF", 1},
      {"overlong three bytes", "ab\xE0\x9F\xBF", 2},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"high surrogate", "x\xED\xA0\x80", 1},
      {"low surrogate", "\xED\xBF\xBF", 0},
      {"U+110000", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"byte FF", "ok\xFF", 2},
      {"lone continuation", "\x80", 0},
      {"cut short at the end", "\xE2\x82\xAC\xE2\x82", 3},
      {"four-byte lead cut short", "\xF0\x9F\x98", 0},
      {"lead followed by ascii", "\xC3\x41", 0},
      {"five-byte form", "\xF8\x88\x80\x80\x80", 0},
      // The eight-byte ASCII stride must stop on the right byte.
      {"bad byte after one stride", "abcdefgh\xFFijklmnop", 8},
      {"bad byte at the end of a stride", "abcdefg\xFF", 7},
      {"bad byte deep in ascii", "abcdefghijklmnopqrstuvwxyz0123456789 \xC0", 37},
      {"valid multibyte inside a stride", "abc\xC3\xA9-efghijkl\xE2\x82\xACmnopqrst", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8_prefix_size(c.text), c.valid_prefix);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_prefix == c.text.size());
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string expected;
  };
  // A maximal subpart is the longest start of a sequence that could still become valid. In the
  // cut-short emoji, the first three bytes are such a start, broken by A, so they give one R. A
  // byte that can neither begin nor continue the current sequence gives an R of its own.
  const Case cases[] = {
      {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"cut-short emoji then ascii", "\xF0\x9F\x98\x41", cat({R, "A"})},
      {"cut short at the end", "ab\xE2\x82", cat({"ab", R})},
      // The examples of the Unicode Standard, section 3.9, tables 3-8 to 3-11.
      {"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       cat({"a", R, R, R, "b", R, "c", R, R, "d"})},
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
       cat({R, R, R, R, R, R, R, R, "A"})},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", cat({R, R, R, R, R, R, R, R, "A"})},
      {"other ill-formed sequences", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       cat({R, R, R, R, R, "A", R, R, "B"})},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", cat({R, R, R, R, "A"})},
      {"nul survives", "\0\xFF"sv, cat({"\0"sv, R})},
      {"long ascii around a bad byte", "0123456789abcdef\x80xyz3456789abcdef",
       cat({"0123456789abcdef", R, "xyz3456789abcdef"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_utf8_lossy(c.text);
    EXPECT_EQ(decoded, c.expected);
    // Whatever the input, the decoded text must itself be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(decoded));
  }
}

// ICU's converter replaces maximal subparts too; on random strings built from
// the bytes where the rules change, both must agree on every input.
std::string icu_lossy(std::string_view text, int& substitutions) {
  UErrorCode status = U_ZERO_ERROR;
  // Each input byte yields at most one UTF-16 unit, since a four-byte sequence gives two units and
  // a bad subpart gives one U+FFFD. One more unit is added for a terminator.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t utf16_size = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_size, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, &substitutions, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // Each UTF-16 unit becomes at most three UTF-8 bytes, so four bytes per input byte plus four
  // leaves room to spare.
  std::string out(4 * text.size() + 4, '\0');
  int32_t out_size = 0;
  // status is passed on as it is. By ICU's convention, a call whose status already holds a failure
  // does nothing, so a failed first step also fails here.
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_size, utf16.data(), utf16_size,
              &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(out_size);
  return out;
}

TEST(Utf8, AgreesWithIcuOnRandomInput) {
  const unsigned char interesting[] = {0x41, 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                       0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                       0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // A fixed seed makes the 50,000 inputs the same on every run, so a failure can be reproduced.
  std::mt19937 random(3);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(interesting) - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  int invalid_seen = 0;
  for (int round = 0; round < 50'000; ++round) {
    std::string text(length(random), '\0');
    for (auto& c : text) c = static_cast<char>(interesting[pick(random)]);
    int substitutions = 0;
    const auto expected = icu_lossy(text, substitutions);
    ASSERT_EQ(decode_utf8_lossy(text), expected) << "input bytes: " << testing::PrintToString(text);
    // ICU makes no substitution exactly when the input is valid, and is_valid_utf8 must match
    // that.
    ASSERT_EQ(is_valid_utf8(text), substitutions == 0) << testing::PrintToString(text);
    invalid_seen += substitutions != 0;
  }
  // The alphabet must produce both kinds of input, or the comparison proves little.
  EXPECT_GT(invalid_seen, 1000);
  EXPECT_LT(invalid_seen, 49'000);
}

}  // namespace
