/*
 * Checks that the writer and reader undo each other. Fixed compact texts are read and written back
 * unchanged, and thousands of random trees from a seeded generator must survive writing, reading
 * and rewriting. same_value must also tell apart number kinds, signed zeros, member order and
 * repeated members.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "support/json/compare.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace {

using support::json::Member;
using support::json::Node;
using support::json::read;
using support::json::same_value;
using support::json::to_text;

// Edge numbers (u64 max, i64 min, -0.0, the smallest subnormal 5e-324, exponent forms) and
// repeated keys, which must be kept in order for the third text to come back exactly.
TEST(RoundTrip, CompactTextReadsAndWritesBackUnchanged) {
  const char* texts[] = {
      R"({"type":"assistant_message","message_id":"m1","content":[{"type":"text","text":"hi\n\"there\""}],"n":[0,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,1e+16,1.5e-7,5e-324,0.000012]})",
      R"([null,true,false,"",[],{},{"a":{"a":{"a":[]}}},"\u0000\u001f\u007f/é𝄞"])",
      R"({"dup":1,"dup":2,"dup":{"x":[1,{"x":2,"x":3}]}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto node = read(text);
    ASSERT_TRUE(node) << node.error().display();
    // \u007f is read as DEL and written raw, so compare after one more pass.
    const std::string once = to_text(node.value());
    auto again = read(once);
    ASSERT_TRUE(again) << again.error().display();
    // The second read must equal the first, and the second write must repeat the first, so after
    // one pass the text no longer changes.
    EXPECT_TRUE(same_value(node.value(), again.value()));
    EXPECT_EQ(to_text(again.value()), once);
  }
  // The second text is left out of the exact check because its escapes are not all written back as
  // given, as with DEL above.
  EXPECT_EQ(to_text(read(texts[0]).value()), texts[0]);
  EXPECT_EQ(to_text(read(texts[2]).value()), texts[2]);
}

// Builds random trees from every kind, strings from the whole range of code
// points (controls, quotes, backslashes, surrogate-pair characters) and
// doubles from raw bit patterns.
class TreeMaker {
 public:
  // A fixed seed makes every run build the same trees.
  explicit TreeMaker(std::uint64_t seed) : random_(seed) {}

  Node make(int depth) {
    // From depth 6 only the scalar kinds 0–5 can be drawn, which ends the recursion; below that, 6
    // is an array and 7 an object, each with 0–4 children.
    const int kind = pick(depth >= 6 ? 6 : 8);
    switch (kind) {
      case 0:
        return Node::null();
      case 1:
        return Node::boolean(pick(2) == 1);
      case 2:
        // Half the time the full 64-bit range, otherwise a small value below 1000.
        return Node::unsigned_integer(pick(2) ? random_() : random_() % 1000);
      case 3:
        // `random_() >> 1` lies in [0, 2^63−1], so negating it and subtracting 1 gives [−2^63,
        // −1]: always negative and reaching INT64_MIN without overflow.
        return Node::signed_integer(-static_cast<std::int64_t>(random_() >> 1) - 1);
      case 4:
        return Node::floating(finite_double());
      case 5:
        return Node::string(text());
      case 6: {
        std::vector<Node> elements;
        for (int i = pick(5); i > 0; --i) elements.push_back(make(depth + 1));
        return Node::array(std::move(elements));
      }
      default: {
        std::vector<Member> members;
        for (int i = pick(5); i > 0; --i) {
          // Short keys from a small alphabet, so duplicates happen.
          members.push_back({pick(3) ? std::string(1, static_cast<char>('a' + pick(3))) : text(),
                             make(depth + 1)});
        }
        return Node::object(std::move(members));
      }
    }
  }

 private:
  // Uniform-ish pick in [0, n).
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

  // Raw bit patterns cover subnormals and signed zeros; NaN and infinities are drawn again because
  // JSON cannot hold them.
  double finite_double() {
    for (;;) {
      const double value = std::bit_cast<double>(random_());
      if (std::isfinite(value)) return value;
    }
  }

  // Up to 11 code points, each from one of four ranges.
  std::string text() {
    std::string out;
    for (int i = pick(12); i > 0; --i) {
      std::uint32_t c = 0;
      switch (pick(4)) {
        case 0:
          c = static_cast<std::uint32_t>(pick(0x20));
          break;
        case 1:
          // One of quote, backslash, slash, `a`, space, `z`, the characters a writer escapes or
          // leaves alone.
          c = "\"\\/a z"[pick(6)];
          break;
        case 2:
          // 0x80–0xD7FF, stopping below the surrogate range.
          c = static_cast<std::uint32_t>(0x80 + pick(0xD800 - 0x80));
          break;
        default:
          c = static_cast<std::uint32_t>(0xE000 + pick(0x110000 - 0xE000));
          break;
      }
      append_code_point(out, c);
    }
    return out;
  }

  // UTF-8 encoding by range; U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
  static void append_code_point(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::mt19937_64 random_;
};

// ASSERT stops at the first failing tree and prints its text.
TEST(RoundTrip, RandomTreesWriteAndReadBackEqual) {
  TreeMaker maker(7);
  for (int i = 0; i < 3000; ++i) {
    const Node tree = maker.make(0);
    const std::string text = to_text(tree);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    ASSERT_TRUE(same_value(tree, back.value())) << text;
    ASSERT_EQ(to_text(back.value()), text);
  }
}

// Whitespace is ignored, but integer 1 and floating 1.0 differ, as do 0.0 and -0.0; member order
// counts, and so do repeated members and array lengths.
TEST(RoundTrip, SameValueTellsTreesApart) {
  auto parse = [](const char* text) { return read(text).value(); };
  EXPECT_TRUE(same_value(parse(R"({"a":[1,2.0]})"), parse(" { \"a\" : [ 1 , 2.0 ] } ")));
  EXPECT_FALSE(same_value(parse("1"), parse("1.0")));
  EXPECT_FALSE(same_value(parse("0.0"), parse("-0.0")));
  EXPECT_FALSE(same_value(parse(R"({"a":1,"b":2})"), parse(R"({"b":2,"a":1})")));
  EXPECT_FALSE(same_value(parse(R"({"a":1})"), parse(R"({"a":1,"a":1})")));
  EXPECT_FALSE(same_value(parse("[1]"), parse("[1,1]")));
}

}  // namespace
