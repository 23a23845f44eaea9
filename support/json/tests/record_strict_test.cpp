// Strict record tables (unknown keys refused) and string-keyed maps; the
// canonical tree that decodes as the value would; the pretty writer.

#include <gtest/gtest.h>

#include <map>

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/writer.hpp"

namespace {

// `depth` is required and `labels` defaulted, so an absent `labels` is an empty map and only
// `depth` can be missing.
struct Limits {
  std::uint32_t depth = 0;
  std::map<std::string, std::string> labels;
};

struct Pair {
  std::string a;
  std::string b;
};

}  // namespace

template <>
struct support::json::Describe<Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr bool deny_unknown_fields = true;
  // The `defaulted` flag is why `{"labels":{}}` fails only for `depth`.
  static constexpr auto fields =
      std::tuple{field("depth", &Limits::depth), field("labels", &Limits::labels, defaulted)};
};

template <>
struct support::json::Describe<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

namespace {

using namespace support::json;

// Canonicalizing first orders keys and leaves one value per repeated key, as the expectations
// show: `{"depth":"x","depth":1}` passes, and of `d` and `c` the fault reported is `c`. Positions
// still point into the original text: in `{"d":1,"c":2`, column 12 is `c`'s value.
template <class T>
std::string strict_outcome_of(std::string_view text) {
  auto node = read(text);
  if (!node) return "not JSON";
  canonicalize(node.value());
  // With positions on, errors end in " at line L column C": an unknown key points at its value
  // (column 20 for `width`), a missing field at the object's opening brace (column 1).
  auto decoded = decode<T>(node.value(), {.positions = true});
  return decoded ? "ok" : decoded.error().display();
}

TEST(StrictRecords, UnknownKeysAndMaps) {
  struct Case {
    const char* name;
    std::string expected;
    std::string outcome;
  };
  const Case cases[] = {
      {"known keys", "ok", strict_outcome_of<Limits>(R"({"depth":1,"labels":{"x":"y"}})")},
      {"unknown key, listed expectations",
       "unknown field `width`, expected `depth` or `labels` at line 1 column 20",
       strict_outcome_of<Limits>(R"({"depth":1,"width":2})")},
      {"of several faults, the first in key order",
       "unknown field `c`, expected `a` or `b` at line 1 column 12",
       strict_outcome_of<Pair>(R"({"d":1,"c":2,"b":"x","a":"y"})")},
      {"missing only once every present key passed", "missing field `depth` at line 1 column 1",
       strict_outcome_of<Limits>(R"({"labels":{}})")},
      {"a map refuses null", "invalid type: null, expected a map at line 1 column 21",
       strict_outcome_of<Limits>(R"({"depth":1,"labels":null})")},
      {"map values keep their kind",
       "invalid type: integer `2`, expected a string at line 1 column 26",
       strict_outcome_of<Limits>(R"({"depth":1,"labels":{"x":2}})")},
      {"a repeated key keeps its last value", "ok",
       strict_outcome_of<Limits>(R"({"depth":"x","depth":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome, c.expected);
  }
  // Decoded straight from an nlohmann value; std::map sorts its keys anyway, so this checks the
  // map's contents, not the input order.
  auto decoded =
      decode_value<Limits>(nlohmann::json::parse(R"({"depth":3,"labels":{"b":"2","a":"1"}})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value().labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Keys come out sorted, one member per line with two-space indents; empty containers stay `{}` and
// `[]`, and the newline inside a string stays escaped.
TEST(PrettyWriter, OneMemberPerLineInKeyOrder) {
  auto value = nlohmann::json::parse(R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x\n"})");
  EXPECT_EQ(to_pretty_text(value),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n"
            "  \"d\": \"x\\n\",\n  \"e\": []\n}");
  // A scalar is written on its own, with no trailing newline.
  EXPECT_EQ(to_pretty_text(nlohmann::json(2.5)), "2.5");
}

}  // namespace
