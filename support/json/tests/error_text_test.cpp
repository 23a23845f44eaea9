/*
 * Checks the wording of error texts: how describe_found names each kind of value found, with its
 * literal, and the full messages for a wrong type, value or length and for missing, duplicate and
 * unknown names.
 */
#include "support/json/error_text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace support::json;

TEST(ErrorText, DescribesTheValueFound) {
  struct Case {
    const char* name;
    Node found;
    const char* expected;
  };
  const Case cases[] = {
      {"null", Node::null(), "null"},
      {"true", Node::boolean(true), "boolean `true`"},
      {"false", Node::boolean(false), "boolean `false`"},
      {"unsigned", Node::unsigned_integer(18446744073709551615u), "integer `18446744073709551615`"},
      {"negative", Node::signed_integer(-9223372036854775807 - 1),
       "integer `-9223372036854775808`"},
      {"whole double", Node::floating(5.0), "floating point `5.0`"},
      {"large double", Node::floating(1e16), "floating point `1e+16`"},
      {"small double", Node::floating(0.5), "floating point `0.5`"},
      {"minus zero", Node::floating(-0.0), "floating point `-0.0`"},
      {"plain string", Node::string("abc"), R"(string "abc")"},
      {"quote and backslash", Node::string(R"(a"b\c)"), R"(string "a\"b\\c")"},
      {"named escapes", Node::string(std::string("\n\r\t\0", 4)), R"(string "\n\r\t\0")"},
      {"other controls", Node::string("\x01\x1f\x7f\b"), R"(string "\u{1}\u{1f}\u{7f}\u{8}")"},
      {"printable non-ASCII stays", Node::string("é😀/"), "string \"é😀/\""},
      {"format character", Node::string("a\u200Bb"), R"(string "a\u{200b}b")"},
      {"combining mark", Node::string("e\u0301"), R"(string "e\u{301}")"},
      {"non-breaking space", Node::string("a\u00A0b"), R"(string "a\u{a0}b")"},
      {"line separator", Node::string("\u2028"), R"(string "\u{2028}")"},
      {"private use", Node::string("\uE000"), R"(string "\u{e000}")"},
      {"array", Node::array(), "sequence"},
      {"object", Node::object({}), "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_found(c.found), c.expected);
  }
}

TEST(ErrorText, Messages) {
  // Each message puts the found value's description first, then "expected" and the expectation
  // text.
  EXPECT_EQ(invalid_type(Node::signed_integer(-1), "a string"),
            "invalid type: integer `-1`, expected a string");
  EXPECT_EQ(invalid_value(Node::unsigned_integer(65536), "u16"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(invalid_length(3, "2 elements in sequence"),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(missing_field("type"), "missing field `type`");
  EXPECT_EQ(duplicate_field("reason"), "duplicate field `reason`");

  // The count of variants picks the wording: three or more give "one of", two give "or", one is
  // named alone, and none gives "there are no variants".
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(2)),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

}  // namespace
