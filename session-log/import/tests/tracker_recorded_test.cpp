// The tracker over lines the real claude (2.1.346) wrote for three turns
// against the fake model server: claude repeats its `system`/`init` line at
// the start of every turn, and the log must still hold one session start.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "claude-agent-sdk/decode.hpp"
#include "session-log/import/tracker.hpp"

namespace session_log::import {
namespace {

std::vector<std::string> recorded_lines() {
  std::ifstream in("data/claude_three_turns.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TrackerOverRecordedClaude, ThreeTurnsGiveOneSessionInit) {
  const auto lines = recorded_lines();
  ASSERT_EQ(lines.size(), 40u);
  Tracker tracker;
  std::vector<std::string> tags;
  int init_lines = 0;
  std::string tool_name;
  for (const auto& line : lines) {
    auto event = claude::decode_line(line);
    ASSERT_TRUE(event && event.value()) << line;
    if (const auto* system = std::get_if<claude::SystemEvent>(&*event.value())) {
      init_lines += std::holds_alternative<claude::SystemInit>(*system);
    }
    for (const auto& pending : tracker.track_event(*event.value())) {
      EXPECT_FALSE(pending.stream.has_value());
      tags.emplace_back(pending.payload.tag());
      if (const auto* result = pending.payload.get_if<EventPayload::ToolResult>()) {
        tool_name = result->name;
      }
    }
  }
  EXPECT_EQ(init_lines, 3);
  EXPECT_EQ(tags, (std::vector<std::string>{"session_init", "assistant_message", "turn_completed",
                                            "assistant_message", "approval_requested", "tool_result",
                                            "assistant_message", "turn_completed",
                                            "assistant_message", "turn_completed"}));
  EXPECT_EQ(tool_name, "Bash");
  EXPECT_FALSE(tracker.turn_active);
  EXPECT_TRUE(tracker.streams.empty());
}

}  // namespace
}  // namespace session_log::import
