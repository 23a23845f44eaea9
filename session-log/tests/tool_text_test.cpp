/*
 * Table tests for the shared content-to-text rules: the text a tool result's content turns into,
 * which content counts as the interrupt marker, and when an API-error mark yields an
 * `agent_error`.
 */
#include "session-log/tool_text.hpp"

#include <gtest/gtest.h>

#include "session-log/tests/event_printers.hpp"

namespace session_log {
namespace {

using nlohmann::json;

// Only string `text` members of objects make parts. A bare string element adds nothing, and a
// number skips its element without a separator, while an empty string still adds one, giving
// "\nB". Non-array values go through the JSON writer, so object keys come out sorted and a double
// keeps its decimal point.
TEST(ToolResultText, ByKindOfContent) {
  const struct {
    const char* name;
    json content;
    std::string text;
  } cases[] = {
      {"string unchanged", "a\nb", "a\nb"},
      {"empty string", "", ""},
      {"text members joined, others skipped",
       json::parse(R"([{"type":"text","text":"A"},{"type":"image"},{"text":"B"}])"), "A\nB"},
      {"bare strings are no parts", json::array({"A", "B"}), ""},
      {"empty array", json::array(), ""},
      {"non-string text contributes nothing", json::parse(R"([{"text":1},{"text":"B"}])"), "B"},
      {"empty text is an empty part", json::parse(R"([{"text":""},{"text":"B"}])"), "\nB"},
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"double in the writer's form", 1500.0, "1500.0"},
      {"a single block is written as JSON", json::parse(R"({"type":"text","text":"A"})"),
       R"({"text":"A","type":"text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_result_text(c.content), c.text);
  }
}

// The marker is matched by prefix and by case, so "27 bytes", which is one byte short of it,
// fails. Only a block whose `type` is "text" is looked into, never an array or a tool_result
// block.
TEST(InterruptMarker, OnlyAtTheVeryStart) {
  const struct {
    const char* name;
    json content;
    bool marker;
  } cases[] = {
      {"closed marker", "[Request interrupted by user]", true},
      {"marker for tool use", "[Request interrupted by user for tool use]", true},
      {"text block", json{{"type", "text"}, {"text", "[Request interrupted by user]"}}, true},
      {"leading space", " [Request interrupted by user]", false},
      {"lower case", "[request interrupted by user]", false},
      {"27 bytes", "[Request interrupted by use", false},
      {"text block with a number", json{{"type", "text"}, {"text", 1}}, false},
      {"array holding a marker", json::array({"[Request interrupted by user]"}), false},
      {"tool result block",
       json{{"type", "tool_result"}, {"content", "[Request interrupted by user]"}}, false},
      {"marker text without type", json{{"text", "[Request interrupted by user]"}}, false},
      {"text block without text", json{{"type", "text"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_interrupt_marker(c.content), c.marker);
  }
}

TEST(ApiErrorPayload, ReplacesMarkedMessagesWithText) {
  const json block = json::array({{{"type", "text"}, {"text", "API Error: 529 overloaded"}}});
  EXPECT_EQ(api_error_payload(false, "rate_limit", block), std::nullopt);
  EXPECT_EQ(
      api_error_payload(true, "rate_limit", block),
      (EventPayload::AgentError{.message = "API Error: 529 overloaded", .kind = "rate_limit"}));
  EXPECT_EQ(api_error_payload(true, std::nullopt, block),
            EventPayload::AgentError{.message = "API Error: 529 overloaded"});
  // An empty array or an empty string gives no text, so no error is produced even with the mark
  // on.
  EXPECT_EQ(api_error_payload(true, "k", json::array()), std::nullopt);
  EXPECT_EQ(api_error_payload(true, "k", ""), std::nullopt);
}

}  // namespace
}  // namespace session_log
