// The conversions around a Codex turn: input items, context usage, the
// synthetic init, prices, option choice, rollout records and reshapings.

#include "session-engine/transcode/turn_input.hpp"

#include <gtest/gtest.h>

#include "feed.hpp"
#include "session-engine/transcode/shaping.hpp"

namespace session_engine::transcode {
namespace {

// Sets only the MIME type and path of an upload; every other member keeps its default.
session_log::UserUpload upload(std::string mime, std::string path) {
  session_log::UserUpload out;
  out.mime = std::move(mime);
  out.path = std::move(path);
  return out;
}

// Joins each item's compact JSON text with a newline after it, so a whole item list compares as
// one string. Keys print in sorted order, which is why "text" comes before "type" in the
// expectations.
std::string texts(const std::vector<json>& values) {
  std::string out;
  for (const json& value : values) out += support::json::to_text(value) + "\n";
  return out;
}

TEST(CodexInputItems, TextThenUploadsByMimeType) {
  struct Case {
    const char* name;
    json content;
    std::vector<session_log::UserUpload> uploads;
    std::string expected;
  };
  // The second case traces the MIME split: "Image/png" keeps "Image" and is dropped, while "image"
  // has no '/' and is kept whole. Empty string content still gives one text item.
  const Case cases[] = {
      {"blocks: text kept, image block dropped; image upload kept, pdf dropped",
       json::parse(R"([{"type":"image","source":{}},{"type":"text","text":"hi"}])"),
       {upload("image/png", "/u/a.png"), upload("application/pdf", "/u/b.pdf")},
       "{\"text\":\"hi\",\"type\":\"text\"}\n{\"path\":\"/u/a.png\",\"type\":\"localImage\"}\n"},
      {"audio upload; a capital I is no image; no slash at all",
       "",
       {upload("audio/wav", "/u/c.wav"), upload("Image/png", "/u/d.png"), upload("image", "/u/e")},
       "{\"text\":\"\",\"type\":\"text\"}\n{\"path\":\"/u/c.wav\",\"type\":\"localAudio\"}\n"
       "{\"path\":\"/u/e\",\"type\":\"localImage\"}\n"},
      {"a number is its JSON text", 5, {}, "{\"text\":\"5\",\"type\":\"text\"}\n"},
      {"a text block without text, a bare string, a block of another type",
       json::parse(R"([{"type":"text"},"s",{"type":"tool_result"}])"),
       {},
       "{\"text\":null,\"type\":\"text\"}\n"},
  };
  // `SCOPED_TRACE` adds the case name to any failure inside the loop, so the failing row can be
  // identified.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(input_items(c.content, c.uploads)), c.expected);
  }
}

TEST(CodexContextUsage, LastCallAgainstTheWindow) {
  struct Case {
    const char* usage;
    const char* expected;
  };
  // The first case gives 1000 + 500 = 1500 against 10000, which is 15.0. In the third, -3 and 2.5
  // each read as 0, and a window of 0 is reported with a null percentage.
  const Case cases[] = {
      {R"({"last":{"inputTokens":1000,"outputTokens":500},"modelContextWindow":10000})",
       R"({"maxTokens":10000,"percentage":15.0,"totalTokens":1500})"},
      {R"({"last":{"inputTokens":1000,"outputTokens":500}})",
       R"({"maxTokens":null,"percentage":null,"totalTokens":1500})"},
      {R"({"last":{"inputTokens":-3,"outputTokens":2.5},"modelContextWindow":0})",
       R"({"maxTokens":0,"percentage":null,"totalTokens":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    json usage = context_usage(json::parse(c.usage));
    EXPECT_EQ(support::json::to_text(usage), c.expected);
    // It is what a context_usage system record holds.
    json record = usage;
    record["type"] = "system";
    record["subtype"] = "context_usage";
    // Decodes the record through `events`, as a claude output line would be, and expects
    // `untyped_part` to report nothing for it.
    EXPECT_EQ(testing::untyped_part(events({record}).front()), "");
  }
}

TEST(CodexSyntheticInit, NamesTheModelInForce) {
  CodexTranscoder transcoder("S", "m");
  // The override wins over the session's model "m" through `model_in_force`.
  transcoder.model_override = "r";
  json init = synthetic_system_init(transcoder, "/work");
  EXPECT_EQ(
      support::json::to_text(init),
      R"({"cwd":"/work","model":"r","permissionMode":"default","session_id":"S","subtype":"init","tools":[],"type":"system"})");
  EXPECT_EQ(testing::untyped_part(events({init}).front()), "");
}

// The row count guards against a dropped or duplicated name. A missing cache-write price is kept
// as nullopt, not 0, and an upper-case name is absent because lookups are exact.
TEST(CodexPrices, BuiltinTable) {
  PriceTable prices = builtin_prices();
  EXPECT_EQ(prices.size(), 12u);
  EXPECT_EQ(prices.at("gpt-6-astra").cache_write, 12.5);
  EXPECT_EQ(prices.at("gpt-5.5").cache_write, std::nullopt);
  EXPECT_EQ(prices.at("gpt-5.4-mini").cached_input, 0.075);
  EXPECT_FALSE(prices.contains("GPT-5.5"));
}

// A non-string value is skipped while searching for `wanted`, and a non-string first value makes
// the fallback empty too.
TEST(CodexOptions, PicksTheWantedValueElseTheFirst) {
  const json options = json::parse(R"([{"value":"m1"},{"value":"m2"}])");
  EXPECT_EQ(pick_option_value("m2", options), "m2");
  EXPECT_EQ(pick_option_value("m9", options), "m1");
  EXPECT_EQ(pick_option_value(std::nullopt, options), "m1");
  EXPECT_EQ(pick_option_value("m1", json::array()), std::nullopt);
  EXPECT_EQ(pick_option_value("m1", json::parse(R"([{"value":3},{"value":"m1"}])")), "m1");
  EXPECT_EQ(pick_option_value(std::nullopt, json::parse(R"([{"value":3}])")), std::nullopt);
}

TEST(CodexRollout, RecordsOfBufferedText) {
  // Covers a CRLF line, an empty line, a blank one, a non-JSON one, and a padded last line without
  // a newline; only the two JSON lines survive, in order.
  auto records = rollout_records("{\"a\":1}\r\n\n   \nnot json\n {\"b\":[2]} ");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(support::json::to_text(records[0]), R"({"a":1})");
  EXPECT_EQ(support::json::to_text(records[1]), R"({"b":[2]})");
  EXPECT_TRUE(rollout_records("").empty());
}

TEST(CodexShaping, McpServerStatus) {
  struct Case {
    const char* entry;
    const char* expected;
  };
  // The expectations show an error string taking precedence over a missing login, while a
  // non-string error and a differently cased status leave the server connected; an absent name is
  // null.
  const Case cases[] = {
      {R"({"name":"a","authStatus":"notLoggedIn"})", R"({"name":"a","status":"needs-auth"})"},
      {R"({"name":"a","authStatus":"notLoggedIn","toolsError":"boom"})",
       R"({"error":"boom","name":"a","status":"failed"})"},
      {R"({"name":"a","toolsError":{"x":1}})", R"({"name":"a","status":"connected"})"},
      {R"({"authStatus":"NotLoggedIn"})", R"({"name":null,"status":"connected"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::json::to_text(mcp_server_status(json::parse(c.entry))), c.expected)
        << c.entry;
  }
}

TEST(CodexShaping, FlattenAnswersForTheClaudePath) {
  // The expectation keeps only string answers, joined by ", ". A non-array, an absent or an empty
  // answer list flattens to "".
  json flat = flatten_answers(json::parse(
      R"({"a":{"answers":["red",1,"blue"]},"b":{"answers":"x"},"c":{},"d":{"answers":[]}})"));
  EXPECT_EQ(support::json::to_text(flat), R"({"a":"red, blue","b":"","c":"","d":""})");
}

TEST(CodexBuilders, ErrorDescription) {
  struct Case {
    const char* error;
    std::optional<std::string> kind;
    std::optional<std::uint16_t> status;
  };
  // An object's first member in byte order wins, so "a" beats "b". A status of 70000 does not fit
  // 16 bits and a string status is ignored, while an empty object or null names no kind.
  const Case cases[] = {
      {R"({"codexErrorInfo":"V"})", "V", std::nullopt},
      {R"({"codexErrorInfo":{"V":{"httpStatusCode":502}}})", "V", 502},
      {R"({"codexErrorInfo":{"V":{"httpStatusCode":70000}}})", "V", std::nullopt},
      {R"({"codexErrorInfo":{"b":{"httpStatusCode":1},"a":{"httpStatusCode":2}}})", "a", 2},
      {R"({"codexErrorInfo":{"V":{"httpStatusCode":"502"}}})", "V", std::nullopt},
      {R"({"codexErrorInfo":{}})", std::nullopt, std::nullopt},
      {R"({"codexErrorInfo":null})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ErrorDescription described = describe_error(json::parse(c.error));
    EXPECT_EQ(described.kind, c.kind) << c.error;
    EXPECT_EQ(described.http_status, c.status) << c.error;
  }
}

TEST(CodexBuilders, ThinkingOpensOnce) {
  CodexTranscoder transcoder("S", "m");
  // The first call opens the message and its thinking block; the second finds r1 already open and
  // adds nothing.
  EXPECT_EQ(begin_thinking(transcoder, "r1").size(), 2u);
  EXPECT_TRUE(begin_thinking(transcoder, "r1").empty());
  // Both builders return nothing for an empty or absent message, even when a status such as 500 is
  // given.
  EXPECT_TRUE(synthetic_agent_notice("S", "", std::nullopt, std::nullopt, "warning").empty());
  EXPECT_TRUE(synthetic_agent_error("S", std::nullopt, std::nullopt, std::nullopt, 500).empty());
}

}  // namespace
}  // namespace session_engine::transcode
