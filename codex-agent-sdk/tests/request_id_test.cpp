/*
 * Checks parse_i64 against a table: whole decimal integers within the signed 64-bit range become
 * JSON numbers, with plus signs, leading zeros and minus zero folded away, while everything else,
 * including one past either bound, blanks, lone signs and decimal points, comes back as the
 * unchanged text.
 */
#include "codex-agent-sdk/request_id.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace codex {
namespace {

using nlohmann::json;

TEST(RequestId, WholeDecimalIntegersBecomeNumbersEverythingElseStaysText) {
  struct Case {
    const char* name;
    const char* text;
    json expected;
  } cases[] = {
      {"plain", "42", 42},
      {"zero", "0", 0},
      {"plus sign vanishes", "+7", 7},
      {"leading zeros vanish", "007", 7},
      {"minus zero", "-0", 0},
      {"negative", "-15", -15},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"one past the largest", "9223372036854775808", "9223372036854775808"},
      {"one past the smallest", "-9223372036854775809", "-9223372036854775809"},
      {"empty", "", ""},
      {"lone plus", "+", "+"},
      {"lone minus", "-", "-"},
      {"letters", "req-1", "req-1"},
      {"trailing letter", "12a", "12a"},
      {"leading blank", " 12", " 12"},
      {"trailing blank", "12 ", "12 "},
      {"two signs", "+-1", "+-1"},
      {"decimal point", "1.0", "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json got = parse_i64(c.text);
    EXPECT_EQ(got, c.expected);
    // The type check pins the number kind as well: json equality treats signed and unsigned
    // numbers of equal value as equal, so it alone would pass 42 parsed as unsigned.
    EXPECT_EQ(got.type(), c.expected.type());
  }
}

}  // namespace
}  // namespace codex
