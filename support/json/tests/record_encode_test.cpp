/*
 * Checks record encoding to text and to nlohmann::json values, and the field-by-field equality
 * used to compare records. The union tag is written first, then fields in declaration order, each
 * under its policy: left out when empty, false or absent, written as null when absent, or always
 * written. For each text case, encode_value must hold exactly the members of the text. Round trips
 * through the reader and through values confirm that decoding returns what was encoded. Equality
 * treats raw JSON strictly: integer and float differ, while signedness does not.
 */
#include "support/json/record_encode.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/tests/fixtures.hpp"

namespace {

using namespace support::json;
using namespace fixture;
using nlohmann::json;

// The quotes in the filename check that strings are escaped in the output.
UserUpload upload() { return {"b1", "a \"quoted\" name", "image/png", 42, "/up/1"}; }

TEST(RecordEncode, FieldsInDeclarationOrderByTheirPolicies) {
  struct Case {
    const char* name;
    Payload payload;
    const char* expected;
  };
  // Keys of raw objects come out sorted, a before b, while 1.0 stays a float and -2 an integer. A
  // NaN double is written as null. tools is always written even when empty, while the defaulted
  // uploads, cut and mid_turn are left out at their defaults.
  const Case cases[] = {
      {"empty list and false flag left out", Note{json("hi"), {}, {}, false},
       R"({"type":"note","content":"hi"})"},
      {"null raw value is written", Note{json(nullptr), "ann", {upload()}, true},
       R"({"type":"note","content":null,"author":"ann","uploads":[{"blob":"b1","filename":"a \"quoted\" name",)"
       R"("mime":"image/png","size_bytes":42,"path":"/up/1"}],"mid_turn":true})"},
      {"raw value keeps key order and number kinds",
       Note{json::parse(R"({"b":1,"a":[1.0,-2]})"), {}, {}, false},
       R"({"type":"note","content":{"a":[1.0,-2],"b":1}})"},
      {"negative and extreme integers", Failed{std::numeric_limits<std::int64_t>::min(), "r"},
       R"({"type":"failed","message_seq":-9223372036854775808,"reason":"r"})"},
      {"absent optionals left out", AgentError{"m", {}, {}},
       R"({"type":"agent_error","message":"m"})"},
      {"present optionals written", AgentError{"m", "d", 503},
       R"({"type":"agent_error","message":"m","detail":"d","http_status":503})"},
      {"list always written when asked", ToolResult{"o", false, {}, {}, {}},
       R"({"type":"tool_result","output":"o","is_error":false,"tools":[]})"},
      {"optional raw null and doubles", ToolResult{"o", true, json(nullptr), 1500.0, {"Bash"}},
       R"({"type":"tool_result","output":"o","is_error":true,"result":null,"cost_usd":1500.0,"tools":["Bash"]})"},
      {"non-finite double is null",
       ToolResult{"o", true, {}, std::numeric_limits<double>::quiet_NaN(), {}},
       R"({"type":"tool_result","output":"o","is_error":true,"cost_usd":null,"tools":[]})"},
      {"no fields", Interrupted{}, R"({"type":"interrupted"})"},
      {"defaulted list left out", Restarted{}, R"({"type":"restarted"})"},
      {"defaulted list written", Restarted{{"t1"}}, R"({"type":"restarted","cut":["t1"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.payload), c.expected);
    // The value form holds exactly the members of the text.
    EXPECT_TRUE(strict_equal(encode_value(c.payload), to_value(read(c.expected).value())))
        << encode_value(c.payload).dump();
  }
}

// An absent stream on LogEvent is written as null rather than left out, and seq stays a JSON
// integer in the value form.
TEST(RecordEncode, NullWhenAbsentAndNesting) {
  LogEvent event{7, {}, "2026-01-01T00:00:00Z", Rollback{3, {}}};
  EXPECT_EQ(
      encode(event),
      R"({"seq":7,"stream":null,"created_at":"2026-01-01T00:00:00Z","payload":{"type":"rollback","to_seq":3}})");
  EXPECT_TRUE(encode_value(event)["stream"].is_null());
  EXPECT_EQ(encode_value(event)["seq"].type(), json::value_t::number_integer);

  event.stream = "toolu_1";
  // The overload taking a string appends to it, so the leading "[" is kept in front of the record.
  std::string out = "[";
  encode(out, event);
  EXPECT_EQ(
      out,
      R"([{"seq":7,"stream":"toolu_1","created_at":"2026-01-01T00:00:00Z","payload":{"type":"rollback","to_seq":3}})");
}

// Members of the extra map are written after the declared fields in sorted key order, nested
// objects included.
TEST(RecordEncode, ExtraAfterFieldsAndUnknownAsHeld) {
  SystemInit init{"s", "m", "key", 3, {}, json::parse(R"({"zeta":1,"alpha":{"y":2,"x":1}})").get<json::object_t>()};
  EXPECT_EQ(
      encode(init),
      R"({"session_id":"s","model":"m","apiKeySource":"key","turns":3,"tools":[],"alpha":{"x":1,"y":2},"zeta":1})");

  // Wrapping in SystemLine puts the type and subtype tags in front of the body's fields.
  Line system = SystemLine{init};
  EXPECT_EQ(
      encode(system),
      R"({"type":"system","subtype":"init","session_id":"s","model":"m","apiKeySource":"key","turns":3,)"
      R"("tools":[],"alpha":{"x":1,"y":2},"zeta":1})");

  // An Unknown line writes its held JSON as is, with only key sorting, and carries no tag.
  Line raw = Unknown{json::parse(R"([1,{"b":1.0,"a":null}])")};
  EXPECT_EQ(encode(raw), R"([1,{"a":null,"b":1.0}])");
  EXPECT_EQ(tag_of(raw), "");

  // A SystemLine holding an Unknown body writes type and then the held members in sorted order, so
  // subtype comes after a.
  Line unknown_system = SystemLine{Unknown{json::parse(R"({"subtype":"x","a":1})")}};
  EXPECT_EQ(encode(unknown_system), R"({"type":"system","a":1,"subtype":"x"})");
  EXPECT_EQ(tag_of(unknown_system), "system");
}

// What is written reads back as what was written.
TEST(RecordEncode, RoundTrips) {
  // The set includes the largest u64 inside a raw value, control characters in a string, an empty
  // string and the largest i64, so that escaping and number kinds survive both paths.
  const Payload payloads[] = {
      Note{
          json::parse(R"([{"k":"v"},1.5,18446744073709551615])"), "me", {upload(), upload()}, true},
      Failed{-5, ""},
      AgentError{"m", "d", 65535},
      Media{"t", {}, "b", 0, "c"},
      ToolResult{"o\n\u0001", false, json::parse(R"({"a":[]})"), 0.1, {"a", "b"}},
      Interrupted{},
      Restarted{{"x"}},
      Rollback{9223372036854775807, "why"},
  };
  for (const Payload& payload : payloads) {
    SCOPED_TRACE(encode(payload));
    auto from_text = decode<Payload>(read(encode(payload)).value());
    ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
    EXPECT_TRUE(equal(from_text.value(), payload));
    auto from_value = decode_value<Payload>(encode_value(payload));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().display();
    EXPECT_TRUE(equal(from_value.value(), payload));
  }

  LogEvent event{1, "s", "t", Media{"t", "p", "b", 1, {}}};
  auto back = decode_value<LogEvent>(encode_value(event));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(equal(back.value(), event));
}

TEST(RecordEqual, FieldByFieldWithStrictJson) {
  struct Case {
    const char* name;
    Payload a;
    Payload b;
    bool equal;
  };
  // Absent differs from empty, and an optional raw value holding null counts as present. Raw
  // values compare 1 and 1.0 as different, even when nested, but treat signed and unsigned 1 as
  // equal.
  const Case cases[] = {
      {"same", Rollback{1, "r"}, Rollback{1, "r"}, true},
      {"field differs", Rollback{1, "r"}, Rollback{2, "r"}, false},
      {"absent is not empty", Rollback{1, {}}, Rollback{1, ""}, false},
      {"other alternative", Interrupted{}, Restarted{}, false},
      {"1 is not 1.0", Note{json(1), {}, {}, false}, Note{json(1.0), {}, {}, false}, false},
      {"signedness does not matter", Note{json(std::int64_t{1}), {}, {}, false},
       Note{json(std::uint64_t{1}), {}, {}, false}, true},
      {"nested 1 is not 1.0", Note{json::parse(R"({"a":[1]})"), {}, {}, false},
       Note{json::parse(R"({"a":[1.0]})"), {}, {}, false}, false},
      {"lists of records", Note{json(), {}, {upload()}, false},
       Note{json(), {}, {upload(), upload()}, false}, false},
      {"optional raw null is present", ToolResult{"o", false, json(nullptr), {}, {}},
       ToolResult{"o", false, {}, {}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equal(c.a, c.b), c.equal);
  }

  // extra is compared key by key with strict values, so two maps of the same size with different
  // keys are unequal.
  SystemInit built{"s", "m", {}, {}, {}, {}};
  SystemInit decoded = built;
  EXPECT_TRUE(equal(built, decoded));
  decoded.extra["k"] = 1;
  EXPECT_FALSE(equal(built, decoded));
  built.extra["k"] = 1.0;
  EXPECT_FALSE(equal(built, decoded)) << "extra compares its values strictly";
  built.extra["k"] = 1;
  EXPECT_TRUE(equal(built, decoded));
  built.extra["l"] = 1;
  decoded.extra["j"] = 1;
  EXPECT_FALSE(equal(built, decoded)) << "same sizes, other keys";

  EXPECT_TRUE(Unknown{json(-1)} == Unknown{json(-1)});
  EXPECT_FALSE(Unknown{json(2)} == Unknown{json(2.0)});
  // -1 and the largest u64 have the same bit pattern but still compare unequal, and arrays compare
  // in order.
  EXPECT_FALSE(strict_equal(json(-1), json(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(strict_equal(json::parse(R"({"a":1})"), json::parse(R"({"b":1})")));
  EXPECT_FALSE(strict_equal(json::parse("[1,2]"), json::parse("[2,1]")));
}

}  // namespace
