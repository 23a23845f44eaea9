// A tree read from text may repeat a key; its JSON value keeps only the last
// member of each key. Decoding the tree with `RepeatedKeys::last_wins` must
// give what decoding that value gives, wherever the repeats stand, and the
// default still refuses a repeated field.

#include <gtest/gtest.h>

#include <map>

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/tests/fixtures.hpp"

namespace record_repeated_keys_test {

// Checks that decoding a text tree with RepeatedKeys::last_wins gives what decoding its
// nlohmann::json value gives, since that value keeps only the last member of each key.
// last_wins_outcome runs both decodes and reduces them to "ok", "error" or a description of how
// they differ. Inner and Outer place repeats in a nested record, a list element, a u32 map and
// extra. The fixtures' LogEvent and Line cover strict and lenient tags. A last test shows that
// default options refuse a repeated field and give its position.
struct Inner {
  std::string a;
  std::optional<std::string> b;
  // Counts are u32, so a negative or string value fails, which is how the map cases make one
  // member bad.
  std::map<std::string, std::uint32_t> counts;
};

struct Outer {
  Inner inner;
  std::vector<Inner> list;
  support::json::ExtraMembers extra;
};

}  // namespace record_repeated_keys_test

template <>
struct support::json::Describe<record_repeated_keys_test::Inner> {
  using T = record_repeated_keys_test::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{
      field("a", &T::a),
      field("b", &T::b),
      field("counts", &T::counts, defaulted),
  };
};

template <>
struct support::json::Describe<record_repeated_keys_test::Outer> {
  using T = record_repeated_keys_test::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("inner", &T::inner),
      field("list", &T::list, defaulted),
  };
  // Registering extra lets Outer keep unnamed keys, such as the repeated "z", rather than drop
  // them.
  static constexpr auto extra = &T::extra;
};

namespace record_repeated_keys_test {

using namespace support::json;

// Only the tree decode uses these options. The decode of the json value takes the defaults, since
// that value cannot hold a repeat.
constexpr DecodeOptions kLastWins{.positions = true,
                                  .excess = ExcessElements::fewer_in_array,
                                  .repeated_keys = RepeatedKeys::last_wins};

// Decodes `text` both ways and reports a difference, or the common outcome:
// "ok" or "error".
template <class T>
std::string last_wins_outcome(std::string_view text) {
  auto tree = read(text);
  // Text that does not parse yields its own outcome string, which no expected value uses, so such
  // a row fails.
  if (!tree) return "not JSON";
  auto direct = decode<T>(tree.value(), kLastWins);
  auto via_value = decode_value<T>(to_value(tree.value()));
  // When only one side fails, the result names both outcomes and the first error, which makes the
  // mismatch readable in the test output.
  if (direct.has_value() != via_value.has_value()) {
    return std::string("tree ") + (direct ? "ok" : direct.error().display()) + ", value " +
           (via_value ? "ok" : via_value.error().display());
  }
  // When both sides fail the result is just "error", so the two messages are not compared.
  if (!direct) return "error";
  return equal(direct.value(), via_value.value()) ? "ok" : "decoded differently";
}

TEST(RepeatedKeys, LastWinsDecodesAsTheJsonValue) {
  struct Case {
    const char* name;
    std::string outcome;
    const char* expected;
  };
  // In these rows an earlier bad member is passed over, while a bad last member fails. A repeated
  // nested record is replaced whole, so the second inner loses the first one's b and counts. A
  // lenient body that fails keeps only the last of each member and loses the outer tag, as a json
  // value would.
  const Case cases[] = {
      {"field: an earlier wrong kind is passed over",
       last_wins_outcome<Outer>(R"({"inner":5,"inner":{"a":"x"}})"), "ok"},
      {"field: a later wrong kind fails",
       last_wins_outcome<Outer>(R"({"inner":{"a":"x"},"inner":5})"), "error"},
      {"nested record: a later value does not keep what the earlier set",
       last_wins_outcome<Outer>(
           R"({"inner":{"a":"x","b":"y","counts":{"k":1}},"inner":{"a":"z"}})"),
       "ok"},
      {"nested field repeated inside a list element",
       last_wins_outcome<Outer>(
           R"({"inner":{"a":"x"},"list":[{"a":1,"a":"y"},{"a":"z","b":"1","b":null}]})"),
       "ok"},
      {"map: an earlier failing value is passed over",
       last_wins_outcome<Outer>(R"({"inner":{"a":"x","counts":{"k":"bad","j":1,"k":2}}})"), "ok"},
      {"map: a later failing value fails",
       last_wins_outcome<Outer>(R"({"inner":{"a":"x","counts":{"k":2,"k":-1}}})"), "error"},
      {"extra keeps the last of a repeated unknown key",
       last_wins_outcome<Outer>(R"({"z":[1],"inner":{"a":"x"},"z":{"q":1,"q":2}})"), "ok"},
      {"strict tag: an earlier unknown name is passed over",
       last_wins_outcome<fixture::LogEvent>(
           R"({"seq":1,"created_at":"t","payload":{"type":"bogus","to_seq":3,"type":"rollback"}})"),
       "ok"},
      {"strict tag: a later unknown name fails",
       last_wins_outcome<fixture::LogEvent>(
           R"({"seq":1,"created_at":"t","payload":{"type":"rollback","to_seq":3,"type":"bogus"}})"),
       "error"},
      {"strict body: the last of a repeated field counts",
       last_wins_outcome<fixture::LogEvent>(
           R"({"seq":1,"created_at":"t","payload":{"type":"rollback","to_seq":"x","to_seq":3}})"),
       "ok"},
      {"free-form member keeps the last",
       last_wins_outcome<fixture::LogEvent>(
           R"({"seq":1,"created_at":"t","payload":{"type":"note","content":{"a":1,"a":[2]}}})"),
       "ok"},
      {"lenient tags repeated at both levels",
       last_wins_outcome<fixture::Line>(
           R"({"type":"x","subtype":"init","type":"system","subtype":"status","status":"s","status":"t"})"),
       "ok"},
      {"lenient body that fails keeps the last members, without the outer tag",
       last_wins_outcome<fixture::Line>(
           R"({"type":"system","subtype":"status","status":1,"type":"system","q":1,"q":2,"status":2})"),
       "ok"},
      {"unknown line keeps the last members",
       last_wins_outcome<fixture::Line>(R"({"type":"zz","x":1,"x":{"y":1,"y":2}})"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome, c.expected);
  }
}

TEST(RepeatedKeys, ResultsHoldTheLastMembers) {
  auto tree = read(
      R"({"inner":{"a":"x","b":"y"},"z":1,"inner":{"a":"w","counts":{"k":"no","k":4}},"z":2})");
  ASSERT_TRUE(tree);
  // The second "inner" replaces the first, so its b is absent. Its counts keep 4 for "k", passing
  // over the earlier "no", and extra keeps the last "z".
  auto outer = decode<Outer>(tree.value(), kLastWins);
  ASSERT_TRUE(outer) << outer.error().display();
  EXPECT_EQ(outer.value().inner.a, "w");
  EXPECT_FALSE(outer.value().inner.b.has_value());
  EXPECT_EQ(outer.value().inner.counts, (std::map<std::string, std::uint32_t>{{"k", 4}}));
  EXPECT_EQ(nlohmann::json(outer.value().extra).dump(), R"({"z":2})");

  auto line = read(R"({"type":"system","subtype":"nope","type":"system","a":1,"a":2})");
  ASSERT_TRUE(line);
  auto decoded = decode<fixture::Line>(line.value(), kLastWins);
  ASSERT_TRUE(decoded);
  const auto& system = std::get<fixture::SystemLine>(decoded.value());
  // Both "type" members are consumed as the outer tag. The inner Unknown keeps "subtype" and the
  // last "a".
  EXPECT_EQ(std::get<Unknown>(system).value->dump(), R"({"a":2,"subtype":"nope"})");
}

TEST(RepeatedKeys, RefusedByDefault) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // The reported column is where the repeated key's value starts. In the first text the second
  // "inner" value opens at column 28, and in the nested text the second "a" value begins at column
  // 23.
  const Case cases[] = {
      {"field", R"({"inner":{"a":"x"},"inner":{"a":"y"}})",
       "duplicate field `inner` at line 1 column 28"},
      {"nested field", R"({"inner":{"a":"x","a":"y"}})", "duplicate field `a` at line 1 column 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only positions is set, so repeated keys follow the default policy, which refuses a repeated
    // field.
    auto decoded = decode<Outer>(read(c.text).value(), {.positions = true});
    EXPECT_EQ(decoded ? "ok" : decoded.error().display(), c.expected);
  }
  auto tag = decode<fixture::LogEvent>(
      read(
          R"({"seq":1,"created_at":"t","payload":{"type":"rollback","type":"rollback","to_seq":3}})")
          .value(),
      {.positions = true});
  ASSERT_FALSE(tag);
  // Only the message is compared, so a repeated union tag must also be refused by default,
  // whatever position is reported.
  EXPECT_EQ(tag.error().message, "duplicate field `type`");
}

}  // namespace record_repeated_keys_test
