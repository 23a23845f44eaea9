/*
 * Tests the conversions between trees and nlohmann values. to_value must keep the last of repeated
 * keys at every depth and each number's class. Taking a tree apart by moving must give the same
 * value as copying it. from_value must make non-negative signed integers unsigned, and a value
 * must come back unchanged from a round trip through a tree.
 */
#include "support/json/convert.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json/reader.hpp"

namespace {

using nlohmann::json;
using support::json::from_value;
using support::json::Kind;
using support::json::read;
using support::json::to_value;

TEST(Convert, ToValueLastDuplicateWinsAtEveryDepth) {
  // Both the top-level "a" and the nested "k" repeat, and the expected value holds only their last
  // values.
  auto node = read(R"({"a":1,"o":{"k":"first","k":"second"},"a":[2]})");
  ASSERT_TRUE(node);
  const json value = to_value(node.value());
  EXPECT_EQ(value, json::parse(R"({"a":[2],"o":{"k":"second"}})"));
}

TEST(Convert, ToValueKeepsNumberClasses) {
  // Holds the extremes of both integer ranges and "-0", which the checks below expect as a float
  // with its sign bit set, not as an integer.
  auto node = read(R"([1,-1,1.0,-0,18446744073709551615,-9223372036854775808])");
  ASSERT_TRUE(node);
  const json value = to_value(node.value());
  EXPECT_EQ(value[0].type(), json::value_t::number_unsigned);
  EXPECT_EQ(value[1].type(), json::value_t::number_integer);
  EXPECT_EQ(value[2].type(), json::value_t::number_float);
  EXPECT_EQ(value[3].type(), json::value_t::number_float);
  EXPECT_TRUE(std::signbit(value[3].get<double>()));
  EXPECT_EQ(value[4].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(value[5].get<std::int64_t>(), INT64_MIN);
}

// Whether `a` and `b` hold the same kinds at every place, which the dump
// alone does not tell for integers.
bool same_kinds(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Both objects iterate in sorted key order, so equal objects pair up member by member.
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      if (it.key() != other.key() || !same_kinds(*it, *other)) return false;
    }
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  }
  return true;
}

// Taking a tree apart gives the very value that reading it gives: the same
// members, the last of repeated keys, the same number classes.
TEST(Convert, ValueTakenFromATreeEqualsTheValueReadFromIt) {
  // Covers a long text, repeated keys at both depths, number extremes, empty containers, an
  // escaped non-ASCII character, an empty key and a key holding a quote.
  const char* texts[] = {
      R"("a text long enough to live outside the string object")",
      R"({"b":1,"a":"x","b":"second","a":"last"})",
      R"({"z":{"k":[1,-1,1.0,-0,18446744073709551615,-9223372036854775808]},"a":{"k":"first","k":{"n":null}}})",
      R"([{"type":"text","text":"hello"},[],{},[true,false,null],"\u00e9"])",
      R"({"":0,"a\"b":[{"x":[{"y":"deep"}]}]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto tree = read(text);
    ASSERT_TRUE(tree);
    // The copy must be made first, because the next line moves the tree apart and may leave its
    // texts emptied.
    const json expected = to_value(tree.value());
    const json taken = to_value(std::move(tree).value());
    EXPECT_EQ(taken.dump(), expected.dump());
    EXPECT_TRUE(same_kinds(taken, expected));
  }
  // A later object replaces an earlier integer under "b", and the dump lists "a" before "b"
  // because keys come out sorted.
  auto repeated = read(R"({"b":1,"a":2,"b":{"c":3},"a":4})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(to_value(std::move(repeated).value()).dump(), R"({"a":4,"b":{"c":3}})");
}

TEST(Convert, FromValueMakesNonNegativeSignedIntegersUnsigned) {
  // nlohmann sorts these keys, so the members come as f, m, n, s, u, z: index 4 is "u" and index 5
  // is "z".
  const json value = {{"n", 5}, {"m", -5}, {"u", 7u}, {"f", 2.0}, {"s", "x"}, {"z", nullptr}};
  ASSERT_EQ(value["n"].type(), json::value_t::number_integer);
  const auto node = from_value(value);
  ASSERT_EQ(node.kind(), Kind::object);
  const auto& members = node.members();
  // Members come in the value's key order, with no positions.
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].key, "f");
  EXPECT_EQ(members[0].value.kind(), Kind::floating);
  EXPECT_EQ(members[1].key, "m");
  EXPECT_EQ(members[1].value.kind(), Kind::signed_integer);
  EXPECT_EQ(members[2].key, "n");
  EXPECT_EQ(members[2].value.kind(), Kind::unsigned_integer);
  EXPECT_EQ(members[2].value.as_unsigned(), 5u);
  EXPECT_EQ(members[3].key, "s");
  EXPECT_EQ(members[4].value.kind(), Kind::unsigned_integer);
  EXPECT_TRUE(members[5].value.is_null());
  EXPECT_FALSE(node.position().known());
}

TEST(Convert, ValueSurvivesTheTree) {
  // Holds a negative integer, a float, a nested null, an escaped character, a boolean and an empty
  // object.
  const json value = json::parse(R"({"b":[1,-2,3.5,{"c":null}],"a":"\u00e9","t":true,"e":{}})");
  EXPECT_EQ(to_value(from_value(value)), value);
}

}  // namespace
