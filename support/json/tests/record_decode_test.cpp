/*
 * Checks the JSON record decoder against the fixture types, mostly by reading text into a Node
 * tree, decoding it and turning the result into "ok" or the error's display text for an exact
 * string comparison. Table-driven cases cover union tags and the object and array forms of
 * records, presence and null rules, and integer and float ranges. Further cases cover decoding
 * straight from nlohmann::json values, optional error positions, whole-text decoding, and the
 * lower-level tag lookup and per-alternative decoding. Expected texts are exact, so any change in
 * wording, or in which of several errors is reported first, fails these tests.
 */
#include "support/json/record_decode.hpp"

#include <gtest/gtest.h>

#include "support/json/reader.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/tests/fixtures.hpp"

namespace {

using namespace support::json;
using fixture::LogEvent;
using fixture::Payload;
using fixture::SessionCron;
using fixture::UserUpload;

// A read failure is only a non-fatal expectation here, and an empty Node is returned so the decode
// still runs and the row still reports its own mismatch under its trace name.
Node tree(std::string_view text) {
  auto node = read(text);
  EXPECT_TRUE(node.has_value()) << text << ": " << node.error().display();
  return node.has_value() ? std::move(node).value() : Node();
}

// "ok", or the display text of the error.
template <class T>
std::string outcome_of(std::string_view text, DecodeOptions options = {}) {
  // Collapsing the result into one string lets each table row state success and every kind of
  // failure with a single expected text.
  auto result = decode<T>(tree(text), options);
  return result.has_value() ? "ok" : result.error().display();
}

template <class T>
std::string value_outcome_of(std::string_view text) {
  // Parses with nlohmann::json directly and skips the Node reader, so these rows test the value
  // path, whose length errors are worded differently from the text path.
  auto result = decode_value<T>(nlohmann::json::parse(text));
  return result.has_value() ? "ok" : result.error().display();
}

// The name is passed to SCOPED_TRACE, so a failing row can be told apart within a loop.
struct Case {
  const char* name;
  const char* text;
  const char* expected;  // "ok" or the error text
};

// Unknown-tag errors list every tag in this order, and the indices returned by find_tag follow it:
// media is 3 and rollback is 7.
constexpr const char* kAllTags =
    "one of `note`, `failed`, `agent_error`, `media`, `tool_result`, `interrupted`, `restarted`, "
    "`rollback`";

// The tag may follow unknown members, and an empty array reports the same missing `type` as an
// empty object. In the array form the tag comes first and the fields follow by position, and
// lengths count only the elements after the tag. Too few elements names the struct variant, too
// many names the field count, and a bad field value is reported before an excess length.
TEST(RecordDecode, StrictUnionTagsAndForms) {
  // Built at run time because the tag list is appended to the message.
  const std::string unknown_capital =
      std::string("unknown variant `Interrupted`, expected ") + kAllTags;
  const Case cases[] = {
      {"tag alone", R"({"type":"interrupted"})", "ok"},
      {"tag after an unknown member", R"({"note":[1,2],"type":"interrupted"})", "ok"},
      {"no tag in an object", R"({})", "missing field `type`"},
      {"empty array", R"([])", "missing field `type`"},
      {"tag is case-sensitive", R"({"type":"Interrupted"})", unknown_capital.c_str()},
      {"tag not a string", R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier"},
      {"tag twice", R"({"type":"interrupted","type":"interrupted"})", "duplicate field `type`"},
      {"bad tag before its duplicate", R"({"type":7,"type":"interrupted"})",
       "invalid type: integer `7`, expected variant identifier"},
      {"a string", R"("interrupted")",
       R"(invalid type: string "interrupted", expected internally tagged enum EventPayload)"},
      {"null", "null", "invalid type: null, expected internally tagged enum EventPayload"},
      {"array form", R"(["rollback",17])", "ok"},
      {"array form too short", R"(["rollback"])",
       "invalid length 0, expected struct variant EventPayload::Rollback with 2 elements"},
      {"array form too long", R"(["rollback",17,"a","b"])",
       "invalid length 3, expected 2 elements in sequence"},
      {"no fields, one element", R"(["interrupted",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"one field, two elements", R"(["restarted",[],1])",
       "invalid length 2, expected 1 element in sequence"},
      {"optional before a required field", R"(["media","t1"])",
       "invalid length 2, expected struct variant EventPayload::Media with 5 elements"},
      {"null fills an optional position", R"(["media","t1",null,"b",10])", "ok"},
      {"field error wins over too many elements", R"(["rollback","x","a","b"])",
       R"(invalid type: string "x", expected i64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of<Payload>(c.text), c.expected);
  }
}

// The object form lists to_seq before type, so member order does not matter. The array form leaves
// out the trailing optional reason and still gives an equal value with reason absent.
TEST(RecordDecode, ArrayAndObjectFormsGiveTheSameValue) {
  auto from_array = decode<Payload>(tree(R"(["rollback",17])"));
  auto from_object = decode<Payload>(tree(R"({"to_seq":17,"type":"rollback"})"));
  ASSERT_TRUE(from_array.has_value() && from_object.has_value());
  EXPECT_TRUE(equal(from_array.value(), from_object.value()));
  EXPECT_EQ(std::get<fixture::Rollback>(from_array.value()).to_seq, 17);
  EXPECT_FALSE(std::get<fixture::Rollback>(from_array.value()).reason.has_value());

  // path sits between required fields, so its slot must be filled with null. Only the trailing
  // caption may be left off, which makes 4 elements after the tag acceptable for 5 fields.
  auto media = decode<Payload>(tree(R"(["media","t1",null,"b",10])"));
  ASSERT_TRUE(media.has_value());
  const auto& m = std::get<fixture::Media>(media.value());
  EXPECT_EQ(m.tool_use_id, "t1");
  EXPECT_FALSE(m.path.has_value());
  EXPECT_EQ(m.blob, "b");
  EXPECT_EQ(m.size_bytes, 10u);
  EXPECT_FALSE(m.caption.has_value());
}

// The rows show that a required raw value accepts null, while defaulted lists and flags reject
// null. Missing fields are reported in declaration order, and a bad value is reported ahead of any
// missing field. A repeated known key fails even if its first value is null, repeated unknown keys
// are ignored, and nested records follow the same rules.
TEST(RecordDecode, PresenceAndNull) {
  const Case cases[] = {
      {"defaults fill in", R"({"type":"note","content":"hi"})", "ok"},
      {"required raw value missing", R"({"type":"note"})", "missing field `content`"},
      {"required raw value takes null", R"({"type":"note","content":null})", "ok"},
      {"optional takes null", R"({"type":"note","content":1,"author":null})", "ok"},
      {"defaulted list refuses null", R"({"type":"note","content":1,"uploads":null})",
       "invalid type: null, expected a sequence"},
      {"defaulted flag refuses null", R"({"type":"note","content":1,"mid_turn":null})",
       "invalid type: null, expected a boolean"},
      {"required text refuses null", R"({"type":"failed","message_seq":1,"reason":null})",
       "invalid type: null, expected a string"},
      {"flag is not a number", R"({"type":"tool_result","output":"o","is_error":0,"tools":[]})",
       "invalid type: integer `0`, expected a boolean"},
      {"required list missing", R"({"type":"tool_result","output":"o","is_error":false})",
       "missing field `tools`"},
      {"required list empty", R"({"type":"tool_result","output":"o","is_error":false,"tools":[]})",
       "ok"},
      {"keys are case-sensitive", R"({"type":"failed","message_seq":1,"Reason":"x"})",
       "missing field `reason`"},
      {"first missing in declaration order", R"({"type":"failed"})", "missing field `message_seq`"},
      {"bad value wins over missing fields", R"({"type":"failed","reason":5})",
       "invalid type: integer `5`, expected a string"},
      {"field twice", R"({"type":"failed","message_seq":1,"reason":"a","reason":"a"})",
       "duplicate field `reason`"},
      {"field twice, first null", R"({"type":"note","content":1,"author":null,"author":"x"})",
       "duplicate field `author`"},
      {"unknown key twice", R"({"type":"note","content":1,"x":1,"x":[2,{}]})", "ok"},
      {"duplicate inside a nested record",
       R"({"type":"note","content":1,"uploads":[{"blob":"a","blob":"b"}]})",
       "duplicate field `blob`"},
      {"nested record not an object", R"({"type":"note","content":1,"uploads":["x"]})",
       R"(invalid type: string "x", expected struct UserUpload)"},
      {"nested record missing a field",
       R"({"type":"note","content":1,"uploads":[{"blob":"b","filename":"f","mime":"m","size_bytes":1}]})",
       "missing field `path`"},
      {"nested record as an array",
       R"({"type":"note","content":1,"uploads":[["b","f","m",1,"p"]]})", "ok"},
      {"nested record array too short",
       R"({"type":"note","content":1,"uploads":[["b","f","m",1]]})",
       "invalid length 4, expected struct UserUpload with 5 elements"},
      {"nested record array too long",
       R"({"type":"note","content":1,"uploads":[["b","f","m",1,"p",0]]})",
       "invalid length 6, expected 5 elements in sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of<Payload>(c.text), c.expected);
  }

  // A null raw content is held as a JSON null rather than treated as absent, while omitted uploads
  // and mid_turn take their defaults of empty and false.
  auto note = decode<Payload>(tree(R"({"content":null,"type":"note","author":null})"));
  ASSERT_TRUE(note.has_value());
  const auto& n = std::get<fixture::Note>(note.value());
  EXPECT_TRUE(n.content.is_null());
  EXPECT_FALSE(n.author.has_value());
  EXPECT_TRUE(n.uploads.empty());
  EXPECT_FALSE(n.mid_turn);

  // An optional raw field given null decodes as absent, unlike the required raw content above.
  auto result = decode<Payload>(
      tree(R"({"type":"tool_result","output":"o","is_error":true,"result":null,"tools":[]})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(std::get<fixture::ToolResult>(result.value()).result.has_value());
}

// Integer fields reject any number written with a fraction or exponent, even 5.0 or 7e0. A literal
// beyond the u64 range, such as 2^64 here, and -0 are read as doubles and fail as floating point.
// Range errors say "invalid value" and kind errors say "invalid type".
TEST(RecordDecode, Numbers) {
  const Case cases[] = {
      {"i64 max", R"(["failed",9223372036854775807,"r"])", "ok"},
      {"i64 negative", R"(["failed",-5,"r"])", "ok"},
      {"i64 min", R"(["failed",-9223372036854775808,"r"])", "ok"},
      {"i64 too large", R"(["failed",9223372036854775808,"r"])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 from a fraction form", R"(["failed",5.0,"r"])",
       "invalid type: floating point `5.0`, expected i64"},
      {"i64 from an exponent form", R"(["failed",7e0,"r"])",
       "invalid type: floating point `7.0`, expected i64"},
      {"beyond 64 bits is a double", R"(["failed",18446744073709551616,"r"])",
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"i64 from a string", R"(["failed","7","r"])", R"(invalid type: string "7", expected i64)"},
      {"u64 zero", R"(["media","t",null,"b",0])", "ok"},
      {"u64 max", R"(["media","t",null,"b",18446744073709551615])", "ok"},
      {"u64 negative", R"(["media","t",null,"b",-1])", "invalid value: integer `-1`, expected u64"},
      {"u64 minus zero", R"(["media","t",null,"b",-0])",
       "invalid type: floating point `-0.0`, expected u64"},
      {"u16 max", R"(["agent_error","m",null,65535])", "ok"},
      {"u16 too large", R"(["agent_error","m",null,65536])",
       "invalid value: integer `65536`, expected u16"},
      {"u16 negative", R"(["agent_error","m",null,-1])",
       "invalid value: integer `-1`, expected u16"},
      {"optional u16 null", R"(["agent_error","m",null,null])", "ok"},
      {"f64 from an integer",
       R"({"type":"tool_result","output":"o","is_error":false,"cost_usd":3,"tools":[]})", "ok"},
      {"f64 from a string",
       R"({"type":"tool_result","output":"o","is_error":false,"cost_usd":"3","tools":[]})",
       R"(invalid type: string "3", expected f64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of<Payload>(c.text), c.expected);
  }

  // An integer literal is accepted for the f64 field and arrives as exactly 3.0.
  auto cost = decode<Payload>(
      tree(R"({"type":"tool_result","output":"o","is_error":false,"cost_usd":3,"tools":[]})"));
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(std::get<fixture::ToolResult>(cost.value()).cost_usd, 3.0);
  // The largest u64 decodes without passing through a double.
  auto big = decode<Payload>(tree(R"(["media","t",null,"b",18446744073709551615])"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(std::get<fixture::Media>(big.value()).size_bytes, 18446744073709551615u);
}

// Decoding from values reports excess elements as "expected fewer elements in array", but a nested
// payload array still gets the per-variant wording. The optional stream is second of four fields,
// so it needs a null slot, and [1] is too short.
TEST(RecordDecode, FromValues) {
  const Case events[] = {
      {"object form without stream",
       R"({"seq":1,"created_at":"t","payload":{"type":"interrupted"}})", "ok"},
      {"array form with null stream", R"([1,null,"t",{"type":"interrupted"}])", "ok"},
      {"array form too short", R"([1,null,"t"])",
       "invalid length 3, expected struct LogEvent with 4 elements"},
      {"optional element still needed", R"([1])",
       "invalid length 1, expected struct LogEvent with 4 elements"},
      {"array form too long", R"([1,null,"t",{"type":"interrupted"},5])",
       "invalid length 5, expected fewer elements in array"},
      {"payload body is buffered", R"([1,null,"t",["rollback",1,"r","x"]])",
       "invalid length 3, expected 2 elements in sequence"},
      {"null payload", R"({"seq":1,"created_at":"t","payload":null})",
       "invalid type: null, expected internally tagged enum EventPayload"},
      {"not a record", R"("e")", R"(invalid type: string "e", expected struct LogEvent)"},
  };
  for (const Case& c : events) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_outcome_of<LogEvent>(c.text), c.expected);
  }

  // SessionCron has 4 fields with the optional prompt last, so a 3-element array is accepted and a
  // 2-element one is not. An empty list decodes to an empty vector.
  const Case crons[] = {
      {"array element without prompt", R"([["c1","0 9 * * *",true]])", "ok"},
      {"missing flag", R"([{"id":"c1","schedule":"0 9 * * *"}])", "missing field `recurring`"},
      {"not a list", "null", "invalid type: null, expected a sequence"},
      {"empty list", "[]", "ok"},
      {"element too short", R"([["c1","s"]])",
       "invalid length 2, expected struct SessionCron with 4 elements"},
      {"element too long", R"([["c1","s",true,null,5]])",
       "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : crons) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_outcome_of<std::vector<SessionCron>>(c.text), c.expected);
  }

  // Object and array forms from values must give equal events, and the omitted stream stays
  // absent.
  auto a = decode_value<LogEvent>(
      nlohmann::json::parse(R"({"seq":1,"created_at":"t","payload":{"type":"interrupted"}})"));
  auto b = decode_value<LogEvent>(nlohmann::json::parse(R"([1,null,"t",{"type":"interrupted"}])"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(equal(a.value(), b.value()));
  EXPECT_FALSE(a.value().stream.has_value());
}

// A value built in C++ holds a signed integer even when it is positive, so the u64 field must
// accept it by its value. Only a negative value is refused.
TEST(RecordDecode, ValuesBuiltInCodeClassIntegersByValue) {
  nlohmann::json upload = {{"blob", "b"}, {"filename", "f"}, {"mime", "m"}, {"path", "p"}};
  upload["size_bytes"] = std::int64_t{5};  // a signed integer, as C++ builds it
  auto decoded = decode_value<UserUpload>(upload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded.value().size_bytes, 5u);

  upload["size_bytes"] = std::int64_t{-5};
  EXPECT_EQ(decode_value<UserUpload>(upload).error().display(),
            "invalid value: integer `-5`, expected u64");
}

TEST(RecordDecode, PositionsAreAnOption) {
  const char* text = "{\"blob\":\"b\",\n \"filename\":7}";
  EXPECT_EQ(outcome_of<UserUpload>(text), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(outcome_of<UserUpload>(text, {.positions = true}),
            "invalid type: integer `7`, expected a string at line 2 column 13");
  EXPECT_EQ(outcome_of<UserUpload>("  {\"blob\":\"b\"}", {.positions = true}),
            "missing field `filename` at line 1 column 3");
  EXPECT_EQ(
      outcome_of<fixture::McpMessage>(
          R"(["s",1,  2])", {.positions = true, .excess = ExcessElements::trailing_characters}),
      "trailing characters at line 1 column 10");
}

}  // namespace

namespace {

using namespace support::json;

// decode_text reads and decodes in one step, and its errors carry positions without any option. A
// syntax error points at the closing brace at column 11. Excess elements are reported as trailing
// characters at the first extra element, column 19. A short array is reported at its opening
// bracket.
TEST(RecordDecode, FromText) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"object", R"({"id":"c","schedule":"s","recurring":false})", "ok"},
      {"syntax error", R"({"id":"c",})", "trailing comma at line 1 column 11"},
      {"value error has a position", "{\"id\":\"c\",\n\"schedule\":null}",
       "invalid type: null, expected a string at line 2 column 12"},
      {"too long array", R"(["c","s",true,"p",1])", "trailing characters at line 1 column 19"},
      {"too short array", R"(["c","s"])",
       "invalid length 2, expected struct SessionCron with 4 elements at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_text<fixture::SessionCron>(c.text);
    EXPECT_EQ(result.has_value() ? "ok" : result.error().display(), c.expected);
  }
}

// The pieces that a reader of payload text uses once it has split off the tag.
TEST(RecordDecode, TagLookupAndAlternativeBodies) {
  using fixture::Payload;
  // A tag lookup matches the exact name only and gives the alternative's index. resolve_tag also
  // checks that the Node is a string and reports an unknown name with the full tag list, using the
  // Node's own position when positions are on.
  EXPECT_EQ(union_expectation<Payload>(), "internally tagged enum EventPayload");
  EXPECT_EQ(find_tag<Payload>("rollback"), 7u);
  EXPECT_EQ(find_tag<Payload>("Rollback"), std::nullopt);
  EXPECT_EQ(resolve_tag<Payload>(Node::string("media")).value(), 3u);
  EXPECT_EQ(resolve_tag<Payload>(Node::boolean(true)).error().display(),
            "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(resolve_tag<Payload>(Node::string("x", {2, 9}), {.positions = true}).error().display(),
            std::string("unknown variant `x`, expected ") + kAllTags + " at line 2 column 9");

  // decode_alternative takes a tag index and a body that no longer holds the tag, so an array
  // body's length counts every element: [4,"r","x"] is 3 against Rollback's 2 fields.
  auto body = read(R"({"reason":"r","to_seq":4})").value();
  auto rollback = decode_alternative<Payload>(7, body);
  ASSERT_TRUE(rollback.has_value());
  EXPECT_EQ(std::get<fixture::Rollback>(rollback.value()).to_seq, 4);

  auto elements = read(R"([4,"r","x"])").value();
  EXPECT_EQ(decode_alternative<Payload>(7, elements).error().display(),
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(decode_alternative<Payload>(3, read("[]").value()).error().display(),
            "invalid length 0, expected struct variant EventPayload::Media with 5 elements");
}

}  // namespace
