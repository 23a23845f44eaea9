#pragma once
// Whole agent sessions as files, for the tests that import them again and
// again: a claude transcript with tool calls, turn ends, prompts kept by the
// CLI, rewinds, a queued command and a compaction; a codex rollout with model
// switches between turns, items with and without ids, token counts,
// compactions and thread rollbacks. And the log written out event for event.
#include "session-log/event_writer.hpp"
#include "session-log/import/tests/rollout_fixture.hpp"
#include "session-log/import/tests/transcript_lines.hpp"
#include "session-log/session_db.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace session_log::import::testing {

inline std::string last_prompt(const std::string& leaf) {
  return R"({"type":"last-prompt","leafUuid":")" + leaf + R"(","sessionId":"s"})";
}

// A claude session of `turns` turns. Each turn is a prompt, a tool call and
// its result, an answer and the turn's duration; the CLI's last-prompt
// record follows every third turn, every fourth turn is asked again from an
// earlier answer (a rewind), the sixth carries a queued command and a
// compaction comes before the eighth.
inline std::vector<std::string> claude_session(int turns) {
  std::vector<std::string> lines{R"({"type":"ai-title","aiTitle":"A session","sessionId":"s"})"};
  std::optional<std::string> tip;
  for (int t = 1; t <= turns; ++t) {
    const std::string n = std::to_string(t);
    if (t % 4 == 0) {
      const std::string earlier = "b" + std::to_string(t - 2);
      lines.push_back(last_prompt(earlier));
      tip = earlier;
    }
    if (t == 8 && turns >= 8) {
      lines.push_back(R"({"type":"system","subtype":"compact_boundary","uuid":"cb","parentUuid":null,)"
                      R"("logicalParentUuid":")" + *tip + R"(","compactMetadata":{"trigger":"auto","preTokens":900}})");
      lines.push_back(user_line("cs", "cb", "what happened so far", {{"isCompactSummary", true}}));
      tip = "cs";
    }
    lines.push_back(user_line("u" + n, tip, "prompt " + n));
    lines.push_back(assistant_line("a" + n, "u" + n, "ma" + n, tool_use_blocks("t" + n)));
    lines.push_back(user_line("r" + n, "a" + n, tool_result_blocks("t" + n, "out " + n),
                              {{"toolUseResult", {{"stdout", "out " + n}}}}));
    lines.push_back(assistant_line("b" + n, "r" + n, "mb" + n, text_blocks("answer " + n)));
    lines.push_back(R"({"type":"system","subtype":"turn_duration","uuid":"d)" + n + R"(","parentUuid":"b)" + n +
                    R"(","durationMs":)" + std::to_string(100 * t) + "}");
    tip = "d" + n;
    if (t == 6) {
      lines.push_back(R"({"type":"attachment","uuid":"q6","parentUuid":"d6","timestamp":"2025-06-01T10:00:09Z",)"
                      R"("attachment":{"type":"queued_command","commandMode":"prompt","prompt":"also this"}})");
      tip = "q6";
    }
    if (t % 3 == 0) lines.push_back(last_prompt(*tip));
    if (t % 5 == 0) lines.push_back(R"({"type":"summary","summary":"so far","leafUuid":")" + *tip + R"("})");
  }
  return lines;
}

// A codex rollout of `turns` turns, the model switching between them.
inline std::vector<std::string> codex_session(int turns) {
  std::vector<std::string> lines{line("session_meta", R"({"session_id":"S","cwd":"/w"})")};
  for (int t = 1; t <= turns; ++t) {
    const std::string n = std::to_string(t);
    const std::string model = t % 3 == 0 ? "gpt-b" : (t % 3 == 1 ? "gpt-a" : "gpt-c");
    lines.push_back(line("turn_context", R"({"model":")" + model + R"(","cwd":"/w"})"));
    lines.push_back(event_msg(R"({"type":"user_message","message":"prompt )" + n + R"("})"));
    lines.push_back(response_item(R"({"type":"reasoning","id":"rs_)" + n + R"(","summary":["thinking )" + n + R"("]})"));
    lines.push_back(event_msg(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":)" + n +
                              R"(,"output_tokens":2}}})"));
    lines.push_back(response_item(R"({"type":"function_call","call_id":"call_)" + n +
                                  R"(","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"})"));
    lines.push_back(response_item(R"({"type":"function_call_output","call_id":"call_)" + n + R"(","output":"a.txt"})"));
    if (t % 4 == 0) lines.push_back(response_item(R"({"type":"function_call"})"));
    lines.push_back(response_item(R"({"type":"message","role":"assistant","id":"msg_)" + n +
                                  R"(","content":[{"type":"output_text","text":"answer )" + n + R"("}]})"));
    lines.push_back(event_msg(R"({"type":"task_complete","turn_id":"turn_)" + n + R"(","duration_ms":5})"));
    if (t % 5 == 0) lines.push_back(line("compacted", R"({"window_number":)" + n + R"(,"message":"summary"})"));
    if (t % 6 == 0) lines.push_back(line("compacted", R"({"message":"no window"})"));
    if (t % 7 == 0) lines.push_back(event_msg(R"({"type":"thread_rolled_back","num_turns":1})"));
  }
  return lines;
}

inline void write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << '\n';
}

// Every event of the log as "type payload [@stream]", in seq order: the
// log event for event, without the times of the appends.
inline std::vector<std::string> event_texts(SessionLog& log) {
  std::vector<std::string> out;
  auto events = log.events_from(1);
  EXPECT_TRUE(events) << (events ? "" : events.error().full());
  if (!events) return out;
  for (const auto& event : events.value()) {
    std::string text = std::string(event.payload.tag()) + " " + payload_text(event.payload);
    if (event.stream) text += " @" + *event.stream;
    out.push_back(std::move(text));
  }
  return out;
}

// Where two logs written out by `event_texts` first part, for a failure
// message; empty when they are equal.
inline std::string first_difference(const std::vector<std::string>& expected,
                                    const std::vector<std::string>& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  if (at == expected.size() && at == actual.size()) return {};
  const auto side = [&](const std::vector<std::string>& events) {
    return at < events.size() ? events[at] : std::string("(the end)");
  };
  return "events " + std::to_string(expected.size()) + " expected, " + std::to_string(actual.size()) +
         " found; first difference at #" + std::to_string(at) + ":\n  expected " + side(expected) +
         "\n  found    " + side(actual);
}

}  // namespace session_log::import::testing
