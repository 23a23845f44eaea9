// A turn recorded from the real codex (the peer test's: reasoning, text, an
// approved command and a dynamic tool call), replayed through the
// transcoder without codex.

#include <gtest/gtest.h>

#include <fstream>

#include "feed.hpp"

namespace session_engine::transcode {
namespace {

TEST(CodexRecordedTurn, ReplaysToTypedEventsInClaudeOrder) {
  std::ifstream in("data/codex_turn_stream.jsonl");
  ASSERT_TRUE(in) << "run from the tests folder";
  CodexTranscoder transcoder("S", "gpt-fake");
  transcoder.with_prices({{"gpt-fake", {1, 0.1, std::nullopt, 2}}});
  std::vector<std::string> kinds;
  std::string last;
  for (std::string line; std::getline(in, line);) {
    for (const std::string& text : testing::feed(transcoder, line)) {
      json event = json::parse(text);
      last = text;
      const std::string type = event["type"];
      if (type == "assistant") {
        const json& block = event["message"]["content"][0];
        kinds.push_back(block["type"] == "tool_use" ? "tool_use " + block["name"].get<std::string>()
                                                    : block["type"].get<std::string>());
      } else if (type == "user" || type == "control_request" || type == "result" ||
                 type == "control_cancel_request") {
        kinds.push_back(type);
      } else if (type == "system") {
        kinds.push_back(event["subtype"]);
      }
    }
  }
  const std::vector<std::string> expected = {
      "agent_notice",  // codex's configuration warning
      "agent_notice",  // and its warning about the model's metadata
      "thinking",
      "text",
      "tool_use Bash",
      "control_request",
      "control_cancel_request",  // codex saying the approval was resolved
      "user",
      "tool_use present_text",
      "user",
      "text",
      "result",
  };
  EXPECT_EQ(kinds, expected);
  // Usage of the last model call; the cost of the whole turn from the
  // running totals (no usage before the turn: counted from zero): 300
  // uncached and 300 cached input tokens, 35 output tokens.
  json result = json::parse(last);
  EXPECT_EQ(result["usage"].dump(),
            R"({"cache_read_input_tokens":200,"input_tokens":100,"output_tokens":5})");
  EXPECT_EQ(support::json::to_text(result["total_cost_usd"]), "0.0004");
  EXPECT_TRUE(transcoder.open_tool_uses.empty());
  EXPECT_TRUE(transcoder.background_tasks.empty());
}

}  // namespace
}  // namespace session_engine::transcode
