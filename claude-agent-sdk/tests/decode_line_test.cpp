// The line path of the output pump: trimming, blank lines, text that is not
// JSON, repeated keys, nesting, and integers judged by value.

#include <gtest/gtest.h>

#include "claude-agent-sdk/decode.hpp"
#include "claude-agent-sdk/encode.hpp"
#include "claude-agent-sdk/tests/event_path.hpp"

namespace {

using claude::testing::path_of;
using nlohmann::json;

// decode_line returns a result holding an optional event: success with no event for a blank line,
// and an error only for bad text.
TEST(DecodeLine, BlankLinesGiveNothing) {
  // The last case holds a no-break space and an ideographic space, which count as blank just as
  // ASCII white space does.
  for (const char* line : {"", "  ", "\t\r\n", "\xC2\xA0\xE3\x80\x80"}) {
    SCOPED_TRACE(line);
    auto decoded = claude::decode_line(line);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded.value().has_value());
  }
}

TEST(DecodeLine, TrimsUnicodeWhiteSpace) {
  // A no-break space before and an ideographic space after the object.
  auto decoded = claude::decode_line(
      "\xC2\xA0{\"type\":\"control_cancel_request\",\"request_id\":\"r\"}\xE3\x80\x80\r\n");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded.value().has_value());
  // path_of names the decoded alternative, so the trimmed object still decodes as a control cancel
  // request.
  EXPECT_EQ(path_of(*decoded.value()), "ControlCancelRequest");
}

TEST(DecodeLine, TextThatIsNotJsonFails) {
  struct Case {
    const char* name;
    std::string line;
  };
  // Each case must make decode_line fail outright rather than give `Unknown`; 200 nested arrays
  // exceed the depth limit, while the 101 levels in the next test are allowed.
  const Case cases[] = {
      {"plain text", "Compacting conversation..."},
      {"trailing text", R"({"type":"result"} x)"},
      {"two values", R"({"type":"result"}{"type":"result"})"},
      {"trailing comma", R"({"type":"result",})"},
      {"unpaired surrogate", R"({"type":"\ud800"})"},
      {"invalid UTF-8", "{\"type\":\"\xFF\"}"},
      {"nested past the limit", std::string(200, '[') + std::string(200, ']')},
      {"nested far past the limit", std::string(100000, '[')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = claude::decode_line(c.line);
    EXPECT_TRUE(decoded.has_error());
  }
}

// The unknown type "zz" keeps the whole value, deep arrays included, as `Unknown`.
TEST(DecodeLine, DeepButAllowedNestingIsKeptRaw) {
  std::string line = R"({"type":"zz","v":)" + std::string(100, '[') + std::string(100, ']') + "}";
  auto decoded = claude::decode_line(line);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded.value().has_value());
  EXPECT_EQ(path_of(*decoded.value()), "Unknown");
}

// Of repeated keys the last wins, as in the line's JSON value, in objects of
// a few members and of many, at the top and nested, with the other members
// wherever they stand.
TEST(DecodeLine, RepeatedKeysDecodeAsTheValueDoes) {
  std::string many;
  // Twenty filler keys, k0 to k19, make an object with many members.
  for (int i = 0; i < 20; ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  // From the top, each line's expected result is the last value of its repeated key, e.g.
  // "rate_limit_event" over "zz", "b" over "a", "last" for k3, and index 1 with text "b".
  const std::string lines[] = {
      R"({"type":"zz","type":"rate_limit_event","session_id":"s"})",
      R"({"request_id":"a","type":"control_cancel_request","request_id":"b"})",
      R"({"type":"control_cancel_request","request_id":"a")" + many + R"(,"request_id":"b"})",
      R"({"type":"control_cancel_request")" + many + R"(,"request_id":"a","k3":"last"})",
      R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_delta","index":0,)"
      R"("index":1,"delta":{"type":"text_delta","text":"a","text":"b"}}})",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto decoded = claude::decode_line(line);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded.value().has_value());
    // The reference is decode_event on json::parse of the same text, so decode_line must treat
    // repeated keys the way that parsed value does.
    const claude::Event expected = claude::decode_event(json::parse(line));
    EXPECT_EQ(path_of(*decoded.value()), path_of(expected));
    // Comparing the written text catches differences that path_of cannot see, such as which value
    // a repeated key kept.
    auto written = claude::write_event(*decoded.value());
    auto expected_text = claude::write_event(expected);
    ASSERT_TRUE(written && expected_text);
    EXPECT_EQ(written.value(), expected_text.value());
  }
}

// Events the harness builds in memory hold signed integers where text would
// give unsigned ones; both must decode alike, and a float is never an integer.
TEST(DecodeEvent, JudgesIntegersByValue) {
  struct Case {
    const char* name;
    json value;
    const char* path;
  };
  // Tag index 10 selects control_cancel_request, 4294967295 still fits a u32 when held as int64,
  // -1 and 1.0 fail "attempt" and give System/Unknown, and the indexes 1, 2 and 0 select stream,
  // content_block_delta and text_delta.
  const Case cases[] = {
      {"signed tag index", json{{"type", 10}, {"request_id", "r"}}, "ControlCancelRequest"},
      {"signed u32 field",
       json{{"type", "system"}, {"subtype", "api_retry"}, {"attempt", std::int64_t{4294967295}}},
       "System/ApiRetry"},
      {"signed negative", json{{"type", "system"}, {"subtype", "api_retry"}, {"attempt", -1}},
       "System/Unknown"},
      {"float with whole value",
       json{{"type", "system"}, {"subtype", "api_retry"}, {"attempt", 1.0}}, "System/Unknown"},
      {"signed nested tag indexes",
       json{{"type", 1},
            {"session_id", "s"},
            {"event", {{"type", 2}, {"index", 0}, {"delta", {{"type", 0}, {"text", "a"}}}}}},
       "Stream/ContentBlockDelta/TextDelta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_of(claude::decode_event(c.value)), c.path);
  }
}

TEST(DecodeEvent, FieldsHoldTheirValues) {
  auto usage = claude::decode_event(json::parse(
      R"({"type":"system","subtype":"context_usage","percentage":12,"maxTokens":18446744073709551615})"));
  // percentage arrives as the integer 12 and is read as 12.0, the absent "totalTokens" stays
  // nullopt, and "maxTokens" holds the full uint64 maximum.
  const auto& context = std::get<claude::ContextUsage>(std::get<claude::SystemEvent>(usage));
  EXPECT_EQ(context.percentage, 12.0);
  EXPECT_FALSE(context.total_tokens.has_value());
  EXPECT_EQ(context.max_tokens, std::uint64_t{18446744073709551615u});

  auto retry = claude::decode_event(json::parse(
      R"({"type":"system","subtype":"api_retry","attempt":4294967295,"error_status":65535})"));
  const auto& api_retry = std::get<claude::ApiRetry>(std::get<claude::SystemEvent>(retry));
  EXPECT_EQ(api_retry.attempt, 4294967295u);
  EXPECT_EQ(api_retry.error_status, std::uint16_t{65535});
  // Every key besides the tag is a named field, so nothing is left over for extra.
  EXPECT_TRUE(api_retry.extra.empty());

  auto user = claude::decode_event(json::parse(
      R"({"type":"user","session_id":"s","tool_use_result":null,"message":{"role":"user","content":null}})"));
  const auto& user_event = std::get<claude::UserEvent>(user);
  EXPECT_FALSE(user_event.tool_use_result.has_value()) << "null optional JSON is absent";
  EXPECT_TRUE(user_event.message.content->is_null()) << "null required JSON is present";

  // The unknown subtype keeps its body as `Unknown`, with "subtype" still present and "type"
  // removed.
  auto system = claude::decode_event(json::parse(R"({"type":"system","subtype":"zz","b":1})"));
  const auto& body = std::get<claude::Unknown>(std::get<claude::SystemEvent>(system));
  EXPECT_EQ(body.value, json::parse(R"({"subtype":"zz","b":1})"))
      << "the body, without the line's tag";
}

}  // namespace
