/*
 * Tests the JSON reader in three layers: read, which turns a whole text into a Node tree; Reader's
 * stepwise calls, which walk an object or array one key or element at a time; and the lower
 * primitives a decoder uses to fill values straight from the text. The whole-text tests pin each
 * syntax error's message and line:column position, how numbers keep their unsigned, signed or
 * floating class, escape and UTF-8 handling, the 127-level nesting limit, and that members stay in
 * arrival order. The stepwise tests depend on call order: begin_object or begin_array opens a
 * container, next_key or next_element moves to the next item, value reads one item whole, and
 * finish requires that nothing but whitespace follows.
 */
#include "support/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace support::json {
// Shows positions as line:column in failure messages.
void PrintTo(const Position& p, std::ostream* out) { *out << p.line << ":" << p.column; }
}  // namespace support::json

namespace {

using support::json::Kind;
using support::json::Node;
using support::json::Position;
using support::json::read;
using support::json::Reader;

// Builds depth opening brackets followed by as many closing ones; for example, depth 3 gives
// [[[]]], which is three levels of nesting.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One malformed text, the message read must give for it, and the 1-based line and column where it
// reports the fault.
struct SyntaxCase {
  const char* name;
  std::string text;
  const char* message;
  std::uint32_t line;
  std::uint32_t column;
};

TEST(Reader, SyntaxErrorsCarryMessageAndPosition) {
  const SyntaxCase cases[] = {
      {"empty text", "", "EOF while parsing a value", 1, 0},
      {"whitespace only", "  \n  ", "EOF while parsing a value", 2, 2},
      {"unknown start", "x", "expected value", 1, 1},
      {"leading point", ".5", "expected value", 1, 1},
      {"leading plus", "+1", "expected value", 1, 1},
      {"trailing after value", "[1] x", "trailing characters", 1, 5},
      {"second value", "1 2", "trailing characters", 1, 3},
      {"list cut short", "[1,2", "EOF while parsing a list", 1, 4},
      {"list cut after comma", "[1,", "EOF while parsing a value", 1, 3},
      {"list trailing comma", "[1,]", "trailing comma", 1, 4},
      {"list missing comma", "[1 2]", "expected `,` or `]`", 1, 4},
      {"list hole", "[1,,2]", "expected value", 1, 4},
      {"object cut short", "{", "EOF while parsing an object", 1, 1},
      {"object cut after key", "{\"a\"", "EOF while parsing an object", 1, 4},
      {"object cut after colon", "{\"a\":", "EOF while parsing a value", 1, 5},
      {"object number key", "{1:2}", "key must be a string", 1, 2},
      {"object missing colon", "{\"a\" 1}", "expected `:`", 1, 6},
      {"object missing comma", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"object trailing comma", "{\"a\":1,}", "trailing comma", 1, 8},
      {"string cut short", "\"abc", "EOF while parsing a string", 1, 4},
      {"unknown escape", "\"a\\qb\"", "invalid escape", 1, 4},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"raw line feed in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape", 1, 6},
      {"hex escape cut short", "\"\\u12", "EOF while parsing a string", 1, 5},
      {"leading surrogate alone", "\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"leading surrogate then other escape", "\"\\ud800\\n\"", "unexpected end of hex escape", 1,
       9},
      {"leading surrogate then non-surrogate", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape", 1, 13},
      {"trailing surrogate alone", "\"\\udc00\"", "invalid unicode code point", 1, 7},
      {"leading zero", "01", "invalid number", 1, 2},
      {"negative leading zero", "-01", "invalid number", 1, 3},
      {"minus alone", "-", "EOF while parsing a value", 1, 1},
      {"minus letter", "-a", "invalid number", 1, 2},
      {"point at end", "1.", "EOF while parsing a value", 1, 2},
      {"point without digits", "1.e5", "invalid number", 1, 3},
      {"exponent at end", "1e+", "EOF while parsing a value", 1, 3},
      {"exponent without digits", "1ex", "invalid number", 1, 3},
      {"number beyond double", "[1e400]", "number out of range", 1, 6},
      // A literal is chosen by its first letter; it breaks off at the first
      // byte after that which does not continue it, or at the end.
      {"literal cut short", "tru", "EOF while parsing a value", 1, 3},
      {"literal of one letter", "t", "EOF while parsing a value", 1, 1},
      {"null cut short", "nul", "EOF while parsing a value", 1, 3},
      {"false cut short", "fals", "EOF while parsing a value", 1, 4},
      {"literal misspelt", "nuLl", "expected ident", 1, 3},
      {"literal broken after its first letter", "tx", "expected ident", 1, 2},
      {"false misspelt at its end", "falsy", "expected ident", 1, 5},
      {"literal broken off in an object", "{\"model\":tru}", "expected ident", 1, 13},
      {"literal run on", "truex", "trailing characters", 1, 5},
      {"literal run on in a list", "[nullx]", "expected `,` or `]`", 1, 6},
      {"error on a later line", "{\n  \"a\": [1,\n  2,,]\n}", "expected value", 3, 5},
      {"column restarts after line feed", "[\n\r\n\t1 x]", "expected `,` or `]`", 3, 4},
  };
  // Every case must fail; the message and the position are compared separately, so a failure shows
  // which of them differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().position, (Position{c.line, c.column}));
  }
}

// display joins the message and the position as "message at line L column C"; the stepwise tests
// below compare against this same form.
TEST(Reader, ErrorDisplayHasPositionSuffix) {
  auto result = read("[1,]");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "trailing comma at line 1 column 4");
}

// The expected class of a parsed number and its value; only the field that matches kind is
// checked, and the others stay zero.
struct NumberCase {
  const char* text;
  Kind kind;
  std::uint64_t as_unsigned = 0;
  std::int64_t as_signed = 0;
  double as_double = 0;
};

// The class follows the text. Digits alone that fit in 64 bits are unsigned, and a leading minus
// with a value that fits int64 is signed. A point, an exponent, -0, or an integer past either
// range becomes floating; for example, 18446744073709551616 is one past the unsigned maximum and
// reads as a double.
TEST(Reader, NumbersKeepTheirClass) {
  const NumberCase cases[] = {
      {"0", Kind::unsigned_integer, 0},
      {"17", Kind::unsigned_integer, 17},
      {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615u},
      {"18446744073709551616", Kind::floating, 0, 0, 18446744073709551616.0},
      {"-1", Kind::signed_integer, 0, -1},
      {"-9223372036854775808", Kind::signed_integer, 0, INT64_MIN},
      {"-9223372036854775809", Kind::floating, 0, 0, -9223372036854775809.0},
      {"-0", Kind::floating, 0, 0, -0.0},
      {"-0.0", Kind::floating, 0, 0, -0.0},
      {"5.0", Kind::floating, 0, 0, 5.0},
      {"5e0", Kind::floating, 0, 0, 5.0},
      {"1E2", Kind::floating, 0, 0, 100.0},
      {"2.5e-3", Kind::floating, 0, 0, 0.0025},
      {"123456789012345678901234567890", Kind::floating, 0, 0, 1.2345678901234568e29},
      // Halfway between two doubles: ties go to even.
      {"9007199254740993.0", Kind::floating, 0, 0, 9007199254740992.0},
      {"2.2250738585072011e-308", Kind::floating, 0, 0, 2.2250738585072011e-308},
      {"1.7976931348623157e308", Kind::floating, 0, 0, 1.7976931348623157e308},
      {"5e-324", Kind::floating, 0, 0, 5e-324},
      // Too small for a double reads as zero, keeping the sign.
      {"1e-400", Kind::floating, 0, 0, 0.0},
      {"-0.0000000000000000000000000000001e-400", Kind::floating, 0, 0, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = read(c.text);
    ASSERT_TRUE(result) << result.error().display();
    const Node& node = result.value();
    ASSERT_EQ(node.kind(), c.kind);
    switch (c.kind) {
      case Kind::unsigned_integer:
        EXPECT_EQ(node.as_unsigned(), c.as_unsigned);
        break;
      case Kind::signed_integer:
        EXPECT_EQ(node.as_signed(), c.as_signed);
        break;
      // The default branch covers floating values; signbit is checked as well, because EXPECT_EQ
      // treats -0.0 and 0.0 as equal.
      default:
        EXPECT_EQ(node.as_double(), c.as_double);
        EXPECT_EQ(std::signbit(node.as_double()), std::signbit(c.as_double));
    }
  }
}

// 127 nested arrays read without error. The 128th opening bracket, at column 128, is where the
// limit trips, so the error points at the bracket that would open the 128th level.
TEST(Reader, NestingLimitIs127Levels) {
  EXPECT_TRUE(read(nested_arrays(127)));
  auto deep = read(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().position, (Position{1, 128}));

  // Each {"a": opens one level, so 127 nested objects reach the limit exactly and still read.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(read(objects));
  // One more level from an array makes 128 and fails the same way, so arrays and objects share a
  // single depth count.
  objects = "[" + objects + "]";
  auto deep_objects = read(objects);
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded");
}

// The tree keeps every member as written, in order and with duplicates, at each depth. The tree
// itself does not choose among repeated keys: both b members remain, and the second is null.
TEST(Reader, KeepsMembersInArrivalOrderWithDuplicates) {
  auto result = read(R"({"b":1,"a":{"x":1,"x":[{"y":2,"y":3}]},"b":null})");
  ASSERT_TRUE(result);
  const auto& members = result.value().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_TRUE(members[2].value.is_null());
  const auto& inner = members[1].value.members();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "x");
  EXPECT_EQ(inner[1].key, "x");
  const auto& deepest = inner[1].value.elements().at(0).members();
  ASSERT_EQ(deepest.size(), 2u);
  EXPECT_EQ(deepest[0].value.as_unsigned(), 2u);
  EXPECT_EQ(deepest[1].value.as_unsigned(), 3u);
}

TEST(Reader, NodesRememberWhereTheyStart) {
  auto result = read("{\n  \"a\": [10, \"x\"],\n\t\"b\": null\n}");
  ASSERT_TRUE(result);
  const Node& root = result.value();
  EXPECT_EQ(root.position(), (Position{1, 1}));
  const Node& list = root.members()[0].value;
  EXPECT_EQ(list.position(), (Position{2, 8}));
  EXPECT_EQ(list.elements()[0].position(), (Position{2, 9}));
  EXPECT_EQ(list.elements()[1].position(), (Position{2, 13}));
  EXPECT_EQ(root.members()[1].value.position(), (Position{3, 7}));
}

struct StringCase {
  const char* name;
  std::string text;
  std::string value;
};

TEST(Reader, StringsResolveEscapesAndKeepUtf8) {
  const StringCase cases[] = {
      {"plain", R"("hello")", "hello"},
      {"empty", R"("")", ""},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"escape between runs", R"("ab\ncd")", "ab\ncd"},
      {"two-byte hex escape", R"("\u00e9")", "\xC3\xA9"},
      {"upper-case hex", R"("\u00C9")", "\xC3\x89"},
      {"three-byte hex escape", R"("\u20AC")", "\xE2\x82\xAC"},
      {"surrogate pair", R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw UTF-8", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\"",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"highest code point", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
      {"DEL is plain", "\"\x7F\"", "\x7F"},
      {"long run past the block scan",
       "\"" + std::string(100, 'a') + "\\t" + std::string(37, 'b') + "\"",
       std::string(100, 'a') + "\t" + std::string(37, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.text);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(result.value().is_string());
    EXPECT_EQ(result.value().as_string(), c.value);
  }
}

// Overlong forms, encoded surrogates, code points past U+10FFFF, bad lead bytes and cut-off
// sequences all fail with the same message; the value field of each case is not used here.
TEST(Reader, RefusesInvalidUtf8) {
  const StringCase cases[] = {
      {"stray continuation byte", "\"a\x80\"", ""},
      {"overlong two-byte slash", "\"\xC0\xAF\"", ""},
      {"overlong three-byte", "\"\xE0\x80\xAF\"", ""},
      {"overlong four-byte", "\"\xF0\x82\x82\xAC\"", ""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", ""},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", ""},
      {"lead byte F5", "\"\xF5\x80\x80\x80\"", ""},
      {"truncated sequence", "\"\xE2\x82\"", ""},
      {"lead byte at end of text", "\"\xE2", ""},
      {"invalid byte deep in a long run", "\"" + std::string(40, 'x') + "\xFF\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid unicode code point");
  }
  // The position points at the offending byte.
  EXPECT_EQ(read("\"ab\xFF\"").error().position, (Position{1, 4}));
}

// Space, tab, CR and LF are skipped before, between and after tokens, so a CRLF at the end does
// not count as trailing characters.
TEST(Reader, WhitespaceAroundTheValueIsAllowed) {
  auto result = read(" \t\r\n[ 1 , { \"a\" : true } ]\r\n ");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result.value().elements().size(), 2u);
  EXPECT_TRUE(result.value().elements()[1].members()[0].value.as_bool());
}

// The walk a payload reader makes: open the object, take the keys one by one,
// read some values whole, then insist on the end of the text.
TEST(ReaderSteps, WalkAnObjectMemberByMember) {
  // peek_value_start skips the leading space and shows the first byte of the value without
  // consuming it; it gives nullopt when only whitespace remains.
  Reader reader(R"( {"note":[1,2], "type" : "interrupted"}  )");
  ASSERT_EQ(reader.peek_value_start(), '{');
  ASSERT_TRUE(reader.begin_object());
  // next_key returns an expected that holds an optional: a failed expected is a syntax error, and
  // an empty optional means the object has closed.
  auto key = reader.next_key();
  ASSERT_TRUE(key && key.value());
  EXPECT_EQ(*key.value(), "note");
  auto note = reader.value();
  ASSERT_TRUE(note);
  EXPECT_EQ(note.value().elements().size(), 2u);
  key = reader.next_key();
  ASSERT_TRUE(key && key.value());
  EXPECT_EQ(*key.value(), "type");
  auto tag = reader.value();
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag.value().as_string(), "interrupted");
  // A value's position is that of its opening quote: column 26, past the spaces on both sides of
  // the colon.
  EXPECT_EQ(tag.value().position(), (Position{1, 26}));
  key = reader.next_key();
  ASSERT_TRUE(key);
  EXPECT_FALSE(key.value());
  EXPECT_TRUE(reader.finish());
}

// error_here builds an error with the caller's own message at the reader's current position. After
// the } of {} that is column 2, and for a text of two spaces the peek left it at column 2, the
// last byte looked at.
TEST(ReaderSteps, CallerErrorsStandAtTheReaderPosition) {
  Reader reader("{}");
  ASSERT_TRUE(reader.begin_object());
  auto key = reader.next_key();
  ASSERT_TRUE(key);
  ASSERT_FALSE(key.value());
  EXPECT_EQ(reader.error_here("missing field `type`").display(),
            "missing field `type` at line 1 column 2");

  Reader empty("  ");
  EXPECT_EQ(empty.peek_value_start(), std::nullopt);
  EXPECT_EQ(empty.error_here("EOF while parsing a value").position, (Position{1, 2}));
}

// After next_element reports an element, the caller either reads it whole with value or opens it
// with begin_object or begin_array. Once the inner array and object report their ends, the walk of
// the outer array goes on to 17.
TEST(ReaderSteps, WalkAnArrayAndNestedContainers) {
  Reader reader(R"(["rollback",{"k":[true]},17])");
  ASSERT_TRUE(reader.begin_array());
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_EQ(reader.value().value().as_string(), "rollback");
  ASSERT_TRUE(reader.next_element().value());
  ASSERT_TRUE(reader.begin_object());
  EXPECT_EQ(reader.next_key().value(), "k");
  ASSERT_TRUE(reader.begin_array());
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_TRUE(reader.value().value().as_bool());
  EXPECT_FALSE(reader.next_element().value());
  // The object's end comes back as nullopt from next_key, which hands the walk back to the
  // enclosing array.
  EXPECT_EQ(reader.next_key().value(), std::nullopt);
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_EQ(reader.value().value().as_unsigned(), 17u);
  EXPECT_FALSE(reader.next_element().value());
  EXPECT_TRUE(reader.finish());
}

// Each syntax error comes from whichever call meets it: next_key reports the trailing comma at the
// }, and finish reports the x after the object. An empty array ends at the first next_element
// without any error.
TEST(ReaderSteps, SyntaxErrorsDuringTheWalk) {
  {
    Reader reader(R"({"a":1,})");
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(reader.next_key());
    ASSERT_TRUE(reader.value());
    auto key = reader.next_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().display(), "trailing comma at line 1 column 8");
  }
  {
    Reader reader(R"({"type":1} x)");
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(reader.next_key());
    ASSERT_TRUE(reader.value());
    ASSERT_EQ(reader.next_key().value(), std::nullopt);
    auto end = reader.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), "trailing characters at line 1 column 12");
  }
  {
    Reader reader(R"([])");
    ASSERT_TRUE(reader.begin_array());
    EXPECT_FALSE(reader.next_element().value());
    EXPECT_TRUE(reader.finish());
  }
}

TEST(ReaderSteps, DepthIsSharedWithWholeValues) {
  // The stepwise object is the first level, so a value inside it may add 126.
  const std::string fits = "{\"c\":" + nested_arrays(126) + "}";
  Reader reader(fits);
  ASSERT_TRUE(reader.begin_object());
  ASSERT_TRUE(reader.next_key());
  EXPECT_TRUE(reader.value());

  // 127 arrays inside the already open object make 128 levels, one past the limit, so value fails
  // even though it reads only the inner value.
  const std::string too_deep = "{\"c\":" + nested_arrays(127) + "}";
  Reader deeper(too_deep);
  ASSERT_TRUE(deeper.begin_object());
  ASSERT_TRUE(deeper.next_key());
  auto value = deeper.value();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "recursion limit exceeded");
}

// The primitives a decoder uses to fill values straight from the text: keys
// as views (decoded when escaped), strings into a buffer they replace, and a
// mark to read the same text again, nesting depth and position included.
TEST(ReaderPrimitives, KeysStringsAndAMarkToComeBackTo) {
  const std::string deep = nested_arrays(126);
  const std::string text = "{\"plain\":\"a\",\"esc\\u0061ped\": \"x\\ny\",\n\"deep\":" + deep + "}";
  Reader reader(text);
  ASSERT_EQ(reader.peek(), '{');
  // The mark is taken before open_container, so rewind also undoes that level. If the object
  // stayed open, the whole object plus its 126 inner arrays would make 128 levels and fail.
  const Reader::Mark start = reader.mark();
  ASSERT_TRUE(reader.open_container());

  std::string_view key;
  // The flag is true only for the object's first member, as in these calls. member_step consumes
  // the key and the colon and leaves the value for the caller, which is why the next peek sees a
  // quote.
  ASSERT_EQ(reader.member_step(true, key), Reader::Step::item);
  EXPECT_EQ(key, "plain");
  EXPECT_TRUE(key.data() >= text.data() && key.data() < text.data() + text.size())
      << "a plain key is a view of the text";
  // out starts non-empty, which shows that read_string replaces the buffer's contents rather than
  // appending to them.
  std::string out = "left over";
  ASSERT_EQ(reader.peek(), '"');
  ASSERT_TRUE(reader.read_string(out));
  EXPECT_EQ(out, "a");

  ASSERT_EQ(reader.member_step(false, key), Reader::Step::item);
  EXPECT_EQ(key, "escaped");
  ASSERT_EQ(reader.peek(), '"');
  ASSERT_TRUE(reader.read_string(out));
  EXPECT_EQ(out, "x\ny");

  // Back to the start, inside one open object: the whole value still fits
  // the nesting limit and its nodes know where they stand.
  ASSERT_EQ(reader.member_step(false, key), Reader::Step::item);
  reader.rewind(start);
  Node whole;
  ASSERT_TRUE(reader.read_value(whole));
  ASSERT_EQ(whole.members().size(), 3u);
  // The third member's value, the first [ after "deep":, is at 2:8, which shows that rewind
  // restored the line and column along with the offset.
  EXPECT_EQ(whole.members()[2].value.position(), (Position{2, 8}));
  EXPECT_TRUE(reader.finish());
}

// The primitives keep the error inside the reader: member_step reports only Step::fail, and
// take_error returns the message and position, here the 1 at column 6 where a colon belonged.
TEST(ReaderPrimitives, SyntaxErrorsAreKept) {
  Reader reader(R"({"a" 1})");
  ASSERT_TRUE(reader.open_container());
  std::string_view key;
  EXPECT_EQ(reader.member_step(true, key), Reader::Step::fail);
  EXPECT_EQ(reader.take_error().display(), "expected `:` at line 1 column 6");
}

// read_string requires that a string starts at the next byte: a number, an object or the end of
// the text each fail before any string is read, and read_string_view fails with the same messages.
// For " {" the error stands at column 2, the { past the space; an empty text gives column 0.
TEST(ReaderPrimitives, AStringIsReadOnlyWhereOneStarts) {
  struct Case {
    std::string text;
    const char* message;
    std::uint32_t column;
  };
  for (const Case& c : {Case{"5", "expected `\"`", 1}, Case{" {", "expected `\"`", 2},
                        Case{"", "EOF while parsing a value", 0}}) {
    SCOPED_TRACE(c.text);
    Reader owned(c.text);
    owned.peek();
    std::string text;
    ASSERT_FALSE(owned.read_string(text));
    EXPECT_EQ(owned.take_error().display(),
              std::string(c.message) + " at line 1 column " + std::to_string(c.column));
    Reader viewed(c.text);
    viewed.peek();
    std::string_view view;
    ASSERT_FALSE(viewed.read_string_view(view));
    EXPECT_EQ(viewed.take_error().message, c.message);
  }
}

}  // namespace
