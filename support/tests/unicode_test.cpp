/*
 * Tests the Unicode helpers in support: trimming and splitting on White_Space code points,
 * lowering only the first character, and NFC normalization. Trimming is checked for every code
 * point through a local UTF-8 encoder, and the results are checked to be views into the input.
 * Ill-formed bytes must stop a trim and stay inside split pieces.
 */
#include "support/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using support::split_white_space;
using support::trim;
using support::trim_end;
using support::trim_start;

using namespace std::string_view_literals;

// Encodes one scalar value into one to four bytes, choosing the branch by range. For example,
// U+00A0 takes the two-byte branch, giving 0xC0|(0xA0>>6) = 0xC2 and 0x80|(0xA0&0x3F) = 0xA0. It
// does no checking, so c must be at most U+10FFFF and outside the surrogates.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every code point, encoded, is trimmed from either end exactly when it has
// the White_Space property; these are all of them (Unicode 15, as ICU 72 has it).
TEST(Unicode, TrimsExactlyTheWhiteSpaceCodePoints) {
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                  0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                  0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no well-formed UTF-8 form, so they are left out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool expected =
        std::find(std::begin(white_space), std::end(white_space), c) != std::end(white_space);
    const std::string encoded = utf8(c);
    // The x before or after the character shows where trimming stopped. For U+3000, all three
    // encoded bytes must go and leave "x", while for a letter the whole string stays and the
    // comparison is false.
    const std::string leading = encoded + "x";
    const std::string trailing = "x" + encoded;
    // ASSERT stops at the first wrong code point instead of reporting up to a million failures,
    // and the message names that code point in hex.
    ASSERT_EQ(trim_start(leading) == "x", expected) << std::hex << "U+" << uint32_t(c);
    ASSERT_EQ(trim_end(trailing) == "x", expected) << std::hex << "U+" << uint32_t(c);
  }
}

TEST(Unicode, Trimming) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view start;  // trim_start
    std::string_view end;    // trim_end
  };
  // Each row gives the input, then the expected trim_start and trim_end results. Bad bytes, even a
  // cut-short or overlong form of a space, are never white space and end the trim.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only white space", " \t\xE3\x80\x80\n", "", ""},
      {"ascii both ends", " \t hello world \r\n", "hello world \r\n", " \t hello world"},
      {"inner white space stays", "a \xC2\xA0 b", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"no-break, em and ideographic space", "\xC2\xA0\xE2\x80\x83x\xE3\x80\x80", "x\xE3\x80\x80",
       "\xC2\xA0\xE2\x80\x83x"},
      {"next line and line separators", "\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9", "x\xE2\x80\xA9",
       "\xC2\x85\xE2\x80\xA8x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"information separators are not white space", "\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F"},
      {"nul is not white space", "\0 x \0"sv, "\0 x \0"sv, "\0 x \0"sv},
      // Ill-formed bytes are never white space, and trimming stops at them.
      {"bad byte behind spaces", "  \xFF  ", "\xFF  ", "  \xFF"},
      {"cut-short line separator", "\xE2\x80 x \xE2\x80", "\xE2\x80 x \xE2\x80",
       "\xE2\x80 x \xE2\x80"},
      {"lone continuation byte of a space", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {"overlong space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
    EXPECT_EQ(trim(c.text), trim_end(trim_start(c.text)));
  }
}

TEST(Unicode, ResultsAreViewsIntoTheInput) {
  // The leading ideographic space is three bytes and one ASCII space follows, so the trimmed view
  // must start 4 bytes into text.
  const std::string text = "\xE3\x80\x80 body \xE2\x80\x83";
  const auto trimmed = trim(text);
  EXPECT_EQ(trimmed, "body");
  EXPECT_EQ(trimmed.data(), text.data() + 4);
  // A one-sided trim keeps the pointer at the other end: trim_end keeps the start, and trim_start
  // keeps the end.
  EXPECT_EQ(trim_end(text).data(), text.data());
  EXPECT_EQ(trim_start(text).data() + trim_start(text).size(), text.data() + text.size());
}

TEST(Unicode, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> pieces;
  };
  // Separator runs of any length, in any place, yield no empty piece, so empty text or white space
  // alone gives no pieces at all.
  const Case cases[] = {
      {"empty", "", {}},
      {"only white space", " \t\xE3\x80\x80", {}},
      {"runs of mixed white space", "  2.1.3 \t(Claude\xC2\xA0" "Code)\n", {"2.1.3", "(Claude", "Code)"}},
      {"multi-byte letters are no white space", "\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
      {"zero-width space joins", "a\xE2\x80\x8B" "b c", {"a\xE2\x80\x8B" "b", "c"}},
      {"ill-formed bytes are kept in their piece", "a\xFF\x80 b", {"a\xFF\x80", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_white_space(c.text), c.pieces);
  }
}

TEST(Unicode, LowercaseFirstMapsOnlyTheFirstCharacter) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii capital", "McpToolCall", "mcpToolCall"},
      {"already lower", "webSearch", "webSearch"},
      {"digit first", "2Fa", "2Fa"},
      {"greek capital sigma, no final form alone", "\xCE\xA3X", "\xCF\x83X"},
      {"capital I with dot above becomes two characters", "\xC4\xB0X", "i\xCC\x87X"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"four-byte letter", "\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},
      {"ill-formed first byte", "\xFFX", "\xFFX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::lowercase_first(c.text), c.lowered);
  }
}

}  // namespace

TEST(Unicode, NormalizationFormC) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // to_nfc composes canonically only: combining marks join their base and conjoining jamo form a
  // syllable, but a compatibility ligature is not unfolded.
  const Case cases[] = {
      {"ascii unchanged", "notes.md", "notes.md"},
      {"combining acute composed", "Re\xCC\x81sume\xCC\x81.txt", "R\xC3\xA9sum\xC3\xA9.txt"},
      {"already composed", "R\xC3\xA9sum\xC3\xA9.txt", "R\xC3\xA9sum\xC3\xA9.txt"},
      {"canonical order of marks", "a\xCC\xA3\xCC\x87", "\xE1\xBA\xA1\xCC\x87"},
      {"Hangul jamo composed", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
      {"compatibility forms stay", "\xEF\xAC\x81", "\xEF\xAC\x81"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::to_nfc(c.text), c.expected);
  }
}
