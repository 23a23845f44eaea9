// Records with `extra` and lenient unions, decoded from JSON values as the
// stream protocol does.

#include <gtest/gtest.h>

#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_encode.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/tests/fixtures.hpp"

namespace {

using namespace support::json;
using fixture::Block;
using fixture::Line;
using fixture::SystemInit;
using fixture::SystemLine;
using nlohmann::json;

// Checks that records keep members their tables do not name in `extra`, and that lenient unions
// turn any value they cannot decode into `Unknown` holding that value instead of failing. Most
// cases decode nlohmann::json values with decode_value. body_outcome and the repeated-key case
// first read text into a tree and decode that tree, the path a union's alternative takes. Each
// table pairs an input with "ok", the expected error display or the expected tag, and SCOPED_TRACE
// names the row so a failing expectation says which case broke. The expected strings follow the
// fixtures' Describe tables, so changing a fixture changes these strings.
struct LenientCase {
  const char* name;
  const char* value;
  // In the LenientUnion table this holds the expected tag instead, and an empty string there means
  // the block must come out as Unknown.
  const char* expected;  // "ok" or the error text
};

template <class T>
T must_decode(const json& value) {
  // The streamed message is evaluated only when the expectation fails, so error() is read only
  // when there is an error.
  auto result = decode_value<T>(value);
  EXPECT_TRUE(result.has_value()) << result.error().display();
  // On failure a default-constructed T is returned so the rest of the test still runs, which means
  // T must be default-constructible.
  return result.has_value() ? std::move(result).value() : T{};
}

// The buffered body that a union hands to its alternative.
template <class T>
std::string body_outcome(std::string_view value) {
  // The result of read is used unchecked through value(), so the text passed in must be valid
  // JSON.
  auto node = read(value);
  auto result = decode<T>(node.value());
  return result.has_value() ? "ok" : result.error().display();
}

TEST(RecordExtra, UnknownKeysLandInExtraByKey) {
  // With only the two required fields, nothing is left over for extra, and the defaulted tools
  // list comes out empty.
  auto init = must_decode<SystemInit>(json::parse(R"({"session_id":"s","model":"m"})"));
  EXPECT_TRUE(init.extra.empty());
  EXPECT_TRUE(init.tools.empty());

  // Keys the table does not name go into extra. "ApiKeySource" differs in case from the field's
  // own key, so it is kept there too.
  init = must_decode<SystemInit>(json::parse(
      R"({"zeta":1,"session_id":"s","alpha":[1.0],"model":"m","mid":{"b":1,"a":2},"ApiKeySource":"x"})"));
  // The dump is ordered by key in byte order, so the uppercase "ApiKeySource" sorts before
  // "alpha". The nested "mid" object is also re-sorted to a, b, and 1.0 keeps its fraction.
  EXPECT_EQ(json(init.extra).dump(),
            R"({"ApiKeySource":"x","alpha":[1.0],"mid":{"a":2,"b":1},"zeta":1})");
  EXPECT_FALSE(init.api_key_source.has_value());

  // From a text tree an unknown key may repeat; the last value stays.
  auto repeated = decode<SystemInit>(read(R"({"session_id":"s","model":"m","x":1,"x":2})").value());
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(json(repeated.value().extra).dump(), R"({"x":2})");
}

TEST(RecordExtra, ReadersAndShapes) {
  // Notes on the table. 4294967295 is the u32 maximum and one more is refused. 3.0 is refused
  // although it is integral. A wrong value is reported before a missing field. A json value visits
  // keys sorted, "model" before "session_id", so the second case blames `2`. A missing field is
  // named in declaration order. A record with extra refuses the array form. 1e16 displays as
  // 1e+16.
  const LenientCase cases[] = {
      {"optional null is absent",
       R"({"session_id":"s","model":"m","apiKeySource":null,"turns":null})", "ok"},
      {"u32 max", R"({"session_id":"s","model":"m","turns":4294967295})", "ok"},
      {"u32 too large", R"({"session_id":"s","model":"m","turns":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 from a float", R"({"session_id":"s","model":"m","turns":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {"u32 negative", R"({"session_id":"s","model":"m","turns":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"u32 from a quoted string", R"({"session_id":"s","model":"m","turns":"a\"b"})",
       R"(invalid type: string "a\"b", expected u32)"},
      {"defaulted list refuses null", R"({"session_id":"s","model":"m","tools":null})",
       "invalid type: null, expected a sequence"},
      {"list element must be a string", R"({"session_id":"s","model":"m","tools":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"bad value before missing field", R"({"model":5})",
       "invalid type: integer `5`, expected a string"},
      {"bad values in key order", R"({"session_id":1,"model":2})",
       "invalid type: integer `2`, expected a string"},
      {"missing in declaration order", R"({"x":1})", "missing field `session_id`"},
      {"array to a record with extra", R"(["s","m"])",
       "invalid type: sequence, expected struct SystemInit"},
      {"text to a record", R"("abc")", R"(invalid type: string "abc", expected struct SystemInit)"},
      {"float to a record", R"(1e16)",
       "invalid type: floating point `1e+16`, expected struct SystemInit"},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_value<SystemInit>(json::parse(c.value));
    // Both a success and a failure are reduced to one string, so a single EXPECT_EQ covers each
    // kind of row.
    EXPECT_EQ(result.has_value() ? "ok" : result.error().display(), c.expected);
  }
}

TEST(RecordExtra, ArrayFormOfARecordWithoutExtra) {
  // McpMessage has no extra, so it accepts a two-element array form. Too many elements and too few
  // produce differently worded errors, and unknown object keys are dropped without error.
  const LenientCase cases[] = {
      {"exact", R"(["srv",{"a":1}])", "ok"},
      {"too long", R"(["srv",{},3])", "invalid length 3, expected 2 elements in sequence"},
      {"empty", R"([])", "invalid length 0, expected struct McpMessage with 2 elements"},
      {"one short", R"(["srv"])", "invalid length 1, expected struct McpMessage with 2 elements"},
      {"unknown keys dropped", R"({"server_name":"s","message":null,"other":1})", "ok"},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    // body_outcome decodes from a text tree rather than a json value, as a union does with the
    // buffered body it hands to an alternative.
    EXPECT_EQ(body_outcome<fixture::McpMessage>(c.value), c.expected);
  }
}

TEST(LenientUnion, FallsBackToTheWholeInput) {
  // A numeric tag indexes the tag list, so 1 picks the second alternative and 2 lies past the end.
  // A tag that is neither a string nor an integer, a missing tag, a failing body, an array, null
  // or a number each give Unknown instead of an error.
  const LenientCase cases[] = {
      {"tag by name", R"({"type":"text","text":"hi"})", "text"},
      {"tag by index", R"({"type":1,"id":"a","input":{}})", "tool_use"},
      {"index past the tags", R"({"type":2,"id":"a","input":{}})", ""},
      {"unknown name", R"({"type":"image","source":{"n":1.0}})", ""},
      {"tag of another kind", R"({"type":true})", ""},
      {"no tag", R"({"text":"hi"})", ""},
      {"body fails", R"({"type":"text"})", ""},
      {"body value fails", R"({"type":"text","text":5})", ""},
      {"array to a record with extra", R"(["text","hi"])", ""},
      {"empty array", R"([])", ""},
      {"null", R"(null)", ""},
      {"number", R"(1.0)", ""},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    json input = json::parse(c.value);
    // must_decode is expected to succeed on every row here, because a lenient union does not
    // report failure.
    auto block = must_decode<Block>(input);
    EXPECT_EQ(tag_of(block), c.expected);
    // Whenever no alternative is chosen, the Unknown must hold the input unchanged, compared with
    // strict_equal against the parsed value.
    if (std::string_view(c.expected).empty()) {
      ASSERT_TRUE(std::holds_alternative<Unknown>(block));
      EXPECT_TRUE(strict_equal(std::get<Unknown>(block).value, input))
          << std::get<Unknown>(block).value->dump();
    }
  }

  // The tag that chose the alternative is not left over for `extra`.
  auto text = must_decode<Block>(json::parse(R"({"type":"text","text":"hi","z":0})"));
  // Only "z" remains in the text block's extra, so the "type" key was consumed as the tag before
  // the body was decoded.
  EXPECT_EQ(json(std::get<fixture::TextBlock>(text).extra).dump(), R"({"z":0})");
}

TEST(LenientUnion, NeverFailsItsParent) {
  // One content element is unknown ("image") and one is null. Each becomes Unknown in place, so
  // the list keeps all three entries, null pinned is absent, and "id" goes to extra.
  auto line = must_decode<Line>(json::parse(
      R"({"type":"assistant","content":[{"type":"text","text":"hi"},{"type":"image"},null],"pinned":null,"id":"m1"})"));
  ASSERT_EQ(tag_of(line), "assistant");
  const auto& assistant = std::get<fixture::Assistant>(line);
  ASSERT_EQ(assistant.content.size(), 3u);
  EXPECT_EQ(tag_of(assistant.content[0]), "text");
  EXPECT_TRUE(strict_equal(std::get<Unknown>(assistant.content[1]).value,
                           json::parse(R"({"type":"image"})")));
  EXPECT_TRUE(std::get<Unknown>(assistant.content[2]).value->is_null());
  EXPECT_FALSE(assistant.pinned.has_value());
  EXPECT_EQ(json(assistant.extra).dump(), R"({"id":"m1"})");

  // A record field of the alternative that fails makes the whole line Unknown.
  json bad = json::parse(R"({"type":"assistant","content":{"type":"text"}})");
  line = must_decode<Line>(bad);
  ASSERT_TRUE(std::holds_alternative<Unknown>(line));
  EXPECT_TRUE(strict_equal(std::get<Unknown>(line).value, bad));

  // A required field of union kind still has to be there.
  EXPECT_EQ(body_outcome<fixture::Assistant>(R"({"pinned":{"type":"x"}})"),
            "missing field `content`");
}

TEST(LenientUnion, NestedUnionReadsTheBodyItsParentLeft) {
  // "type" picks SystemLine, a second lenient union keyed on "subtype". Both tags are consumed, so
  // only "cwd" reaches SystemInit's extra.
  auto init = must_decode<Line>(
      json::parse(R"({"type":"system","subtype":"init","session_id":"s","model":"m","cwd":"/"})"));
  const auto& system = std::get<SystemLine>(init);
  ASSERT_EQ(tag_of(system), "init");
  EXPECT_EQ(json(std::get<SystemInit>(system).extra).dump(), R"({"cwd":"/"})");

  // An unknown subtype keeps the body, without the outer tag.
  auto other = must_decode<Line>(json::parse(R"({"type":"system","subtype":"nope","a":1})"));
  ASSERT_TRUE(std::holds_alternative<SystemLine>(other));
  // The inner Unknown keeps "subtype", because only the outer union consumed its own key. The dump
  // shows keys sorted.
  EXPECT_EQ(std::get<Unknown>(std::get<SystemLine>(other)).value->dump(),
            R"({"a":1,"subtype":"nope"})");

  auto bare = must_decode<Line>(json::parse(R"({"type":"system"})"));
  // Once the outer tag is removed, nothing is left, so the inner Unknown holds an empty object.
  EXPECT_EQ(std::get<Unknown>(std::get<SystemLine>(bare)).value->dump(), "{}");

  // Array forms nest too: the outer tag, then the inner tag, then the fields.
  auto message = must_decode<Line>(json::parse(R"(["system","mcp_message","srv",{"x":1}])"));
  const auto& mcp = std::get<fixture::McpMessage>(std::get<SystemLine>(message));
  EXPECT_EQ(mcp.server_name, "srv");
  EXPECT_EQ(mcp.message.dump(), R"({"x":1})");

  // Five elements leave McpMessage three fields for its two, so it fails. SystemLine keeps the
  // array minus the outer tag it consumed.
  auto too_long = must_decode<Line>(json::parse(R"(["system","mcp_message","srv",{},1])"));
  EXPECT_EQ(std::get<Unknown>(std::get<SystemLine>(too_long)).value->dump(),
            R"(["mcp_message","srv",{},1])");
}

}  // namespace
