/*
 * Tests the compact JSON writer: how each class of byte in a string is escaped, integer extremes,
 * optional members, `Node` trees written in arrival order, and `nlohmann::json` values written in
 * key byte order with their number classes kept.
 */
#include "support/json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;
using support::json::Member;
using support::json::Node;
using support::json::to_text;

// One string-escaping case: `name` labels a failure through SCOPED_TRACE, `text` is the input, and
// `written` is the expected output including both quotes.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;
};

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  const EscapeCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex", std::string("\0\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"slash and DEL stay raw", "/\x7F", "\"/\x7F\""},
      {"non-ASCII stays raw", "caf\xC3\xA9 \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xF0\x9D\x84\x9E\""},
      {"tab quote U+0001 e-acute", "\t\"\x01\xC3\xA9", "\"\\t\\\"\\u0001\xC3\xA9\""},
      {"escape after a long run", std::string(40, 'a') + "\n" + std::string(20, 'b'),
       "\"" + std::string(40, 'a') + "\\n" + std::string(20, 'b') + "\""},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"encoded surrogate becomes U+FFFD per byte", "\xED\xA0\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output string is new for each case because append_string appends rather than overwrites.
    std::string out;
    support::json::append_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(Writer, KeysAndIntegers) {
  std::string out = "{";
  support::json::append_key(out, "n\"k");
  // The int64 minimum is the one value whose magnitude has no positive int64, so the signed path
  // is tested at its edge.
  support::json::append_signed(out, std::numeric_limits<std::int64_t>::min());
  out += ",";
  support::json::append_key(out, "u");
  // The uint64 maximum has 20 digits, which is the longest text append_unsigned produces.
  support::json::append_unsigned(out, std::numeric_limits<std::uint64_t>::max());
  out += "}";
  EXPECT_EQ(out, R"({"n\"k":-9223372036854775808,"u":18446744073709551615})");
}

TEST(Writer, OptionalMembersAreTheirStringOrNull) {
  std::string out = "{";
  support::json::append_optional_member(out, "set", std::string("a\"b"));
  out += ",";
  // An empty but present string is written as "", and only nullopt gives null.
  support::json::append_optional_member(out, "empty", std::string());
  out += ",";
  support::json::append_optional_member(out, "unset", std::nullopt);
  out += "}";
  EXPECT_EQ(out, R"({"set":"a\"b","empty":"","unset":null})");
}

TEST(Writer, NodeKeepsArrivalOrderAndDuplicates) {
  std::vector<Member> inner;
  inner.push_back({"z", Node::unsigned_integer(1)});
  inner.push_back({"a", Node::floating(1.0)});
  inner.push_back({"z", Node::signed_integer(-2)});
  std::vector<Member> members;
  members.push_back({"type", Node::string("text")});
  members.push_back({"inner", Node::object(std::move(inner))});
  members.push_back({"list", Node::array({Node::null(), Node::boolean(true), Node::boolean(false),
                                          Node::floating(std::numeric_limits<double>::quiet_NaN()),
                                          Node::array(), Node::object()})});
  // Both "z" members survive in order, 1.0 keeps its ".0" so it stays a double, and NaN has no
  // JSON form, so it is written as null.
  EXPECT_EQ(
      to_text(Node::object(std::move(members))),
      R"({"type":"text","inner":{"z":1,"a":1.0,"z":-2},"list":[null,true,false,null,[],{}]})");
}

TEST(Writer, JsonValueObjectsGoInKeyByteOrder) {
  // Arrival order is lost in the value; byte order puts upper case first and
  // a prefix before its extensions.
  json value = json::parse(R"({"type":"text","text":"hi","b":1,"B":2,"ab":3,"a":4,"é":5})");
  // Upper-case "B" (0x42) sorts before "a" (0x61), and the multi-byte key sorts last because its
  // first byte is above 0x7F.
  EXPECT_EQ(to_text(value),
            "{\"B\":2,\"a\":4,\"ab\":3,\"b\":1,\"text\":\"hi\",\"type\":\"text\",\"\xC3\xA9\":5}");
}

TEST(Writer, JsonValueKeepsNumberClasses) {
  json value =
      json::array({json(5u), json(-5), json(5), json(5.0), json(1e16), json(1500.0),
                   json(std::numeric_limits<double>::infinity()), json(nullptr), json(true)});
  // 5u and 5 are different number classes but give the same text, 5.0 keeps its fraction, 1e16 is
  // written with an exponent, and infinity becomes null.
  EXPECT_EQ(to_text(value), "[5,-5,5,5.0,1e+16,1500.0,null,null,true]");
}

TEST(Writer, JsonValueOddKindsStillWrite) {
  // Binary values, discarded values and invalid UTF-8 can only be built in memory, and each still
  // produces readable JSON.
  EXPECT_EQ(to_text(json::binary({1, 255})), "[1,255]");
  EXPECT_EQ(to_text(json(json::value_t::discarded)), "null");
  EXPECT_EQ(to_text(json(std::string("bad\xFF"))), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
