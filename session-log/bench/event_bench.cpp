// Reading and writing of event payloads on a mix shaped like a real session:
// mostly assistant messages and tool results (with kilobytes of output), some
// user messages, turn ends, task and approval events. Items are events, so
// the reported rate is events per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "session-log/effective.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/payload_reader.hpp"
#include "support/json/reader.hpp"

namespace {

using nlohmann::json;
using session_log::EventPayload;
using session_log::LogEvent;

// Builds `count` lines, each made of `line`, a space, its index and a newline. For example,
// lines(2, "x") gives "x 0\nx 1\n". This is how thinking blocks and tool outputs get their bulk.
std::string lines(int count, const std::string& line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + " " + std::to_string(i) + "\n";
  return text;
}

// One turn: the user asks, the assistant thinks, calls tools, answers.
std::vector<EventPayload> one_turn(int n) {
  // Every id in the turn is built from n, so message, tool, task and request ids stay distinct
  // across the 50 turns.
  const std::string id = std::to_string(n);
  std::vector<EventPayload> turn;
  turn.push_back(EventPayload::UserMessage{
      .content = "Please look at src/main.cpp and fix the failing test number " + id,
      .author = "ann"});
  // Each pass adds an assistant message with a tool_use block and a ToolResult whose tool_use_id
  // repeats that block's id. The three passes give 6 of the turn's 12 events.
  for (int call = 0; call < 3; ++call) {
    const std::string tool_id = "toolu_" + id + "_" + std::to_string(call);
    turn.push_back(EventPayload::AssistantMessage{
        .message_id = "msg_" + id + "_" + std::to_string(call),
        .model = "claude-opus",
        .content = json::array({
            {{"type", "thinking"}, {"thinking", lines(4, "I should read the file first, then")}},
            {{"type", "text"}, {"text", "Let me read the file."}},
            {{"type", "tool_use"},
             {"id", tool_id},
             {"name", "Read"},
             {"input", {{"file_path", "/work/src/main.cpp"}, {"offset", 120}, {"limit", 400}}}},
        }),
        .stop_reason = "tool_use"});
    // Sixty lines of about 50 characters each make roughly 3 KB of output per result. These
    // results carry most of the mix's bytes.
    turn.push_back(EventPayload::ToolResult{
        .tool_use_id = tool_id,
        .name = "Read",
        .output = lines(60, "    auto value = compute(\"input\", 42); // line"),
        .is_error = false,
        .result = json{{"type", "text"},
                       {"file", {{"filePath", "/work/src/main.cpp"}, {"numLines", 60}}}}});
  }
  turn.push_back(EventPayload::AssistantMessage{
      .message_id = "msg_" + id + "_end",
      .model = "claude-opus",
      .content = json::array({{{"type", "text"}, {"text", lines(8, "The test failed because")}}}),
      .stop_reason = "end_turn"});
  turn.push_back(EventPayload::TaskNotification{
      .task_id = "task_" + id, .status = "completed", .summary = "ran the suite"});
  // The requested and decided events share request_id "req_" + n, so they form a matched approval
  // pair.
  turn.push_back(EventPayload::ApprovalRequested{.request_id = "req_" + id,
                                                 .tool_name = "Bash",
                                                 .tool_use_id = "toolu_" + id + "_b",
                                                 .input = {{"command", "ctest -j8"}},
                                                 .display_name = "ctest -j8"});
  turn.push_back(EventPayload::ApprovalDecided{.request_id = "req_" + id, .behavior = "allow"});
  turn.push_back(EventPayload::TurnCompleted{.subtype = "success",
                                             .is_error = false,
                                             .cost_usd = 0.0421,
                                             .duration_ms = 18250,
                                             .usage = json{{"input_tokens", 1200},
                                                           {"output_tokens", 830},
                                                           {"cache_read_input_tokens", 45000},
                                                           {"cache_creation_input_tokens", 0}}});
  return turn;
}

// Built once on first use, as a function-local static. That gives one SessionInit plus 50 turns of
// 12 events, 601 payloads in all, shared by every benchmark here.
const std::vector<EventPayload>& mix() {
  static const std::vector<EventPayload> payloads = [] {
    std::vector<EventPayload> all;
    all.push_back(
        EventPayload::SessionInit{.claude_session_id = "5f0c2a",
                                  .model = "claude-opus",
                                  .cwd = "/work",
                                  .tools = {"Bash", "Read", "Edit", "Write", "Grep", "Glob"}});
    for (int n = 0; n < 50; ++n) {
      auto turn = one_turn(n);
      all.insert(all.end(), turn.begin(), turn.end());
    }
    return all;
  }();
  return payloads;
}

// Serialised once with payload_text, so the read benchmarks time only decoding and never the
// writing of their input.
const std::vector<std::string>& mix_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all;
    for (const auto& payload : mix()) all.push_back(session_log::payload_text(payload));
    return all;
  }();
  return texts;
}

void BM_ReadPayload(benchmark::State& state) {
  const auto& texts = mix_texts();
  // The byte total is summed once outside the timed loop. It lets the reported bytes per second
  // reflect the input text read.
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  // One iteration decodes all 601 texts, so items processed is iterations × 601.
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto payload = session_log::read_payload(text);
      benchmark::DoNotOptimize(payload);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadPayload);

// The same texts read only as trees: what the decoding adds on top of the
// JSON reader.
void BM_ReadTreeOnly(benchmark::State& state) {
  const auto& texts = mix_texts();
  for (auto _ : state) {
    for (const auto& text : texts) {
      // Takes the same input as BM_ReadPayload but stops at the JSON tree. The gap between the two
      // rates is the cost of turning trees into payloads.
      auto tree = support::json::read(text);
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ReadTreeOnly);

void BM_WritePayload(benchmark::State& state) {
  const auto& payloads = mix();
  // `out` lives outside the loop and is only cleared, so its capacity carries over and later
  // writes mostly reuse the buffer.
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on every iteration, so after the loop it holds one pass's output size, which is then
    // scaled by the iteration count.
    bytes = 0;
    for (const auto& payload : payloads) {
      out.clear();
      session_log::write_payload(out, payload);
      bytes += out.size();
      // Passing the data pointer keeps the write from being optimised away without copying the
      // string.
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePayload);

void BM_PayloadTextForStore(benchmark::State& state) {
  const auto& payloads = mix();
  for (auto _ : state) {
    for (const auto& payload : payloads) {
      // Each payload's store text is produced and discarded; the rate counts payloads, 601 per
      // iteration.
      auto text = session_log::payload_text_for_store(payload);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
}
BENCHMARK(BM_PayloadTextForStore);

// A page of stored events as the HTTP API sends it.
void BM_WriteEvents(benchmark::State& state) {
  // The page is assembled before timing: seq runs 1 to 601, every event gets the same created_at
  // text, and none has a stream.
  std::vector<LogEvent> events;
  std::int64_t seq = 1;
  for (const auto& payload : mix()) {
    events.push_back(LogEvent{.seq = seq++,
                              .stream = std::nullopt,
                              .created_at = "2026-01-05T09:30:12.345678+00:00",
                              .payload = payload});
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The whole 601-event page is written in one call per iteration, so the items rate counts
    // events in the page.
    session_log::write_events(out, events);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_WriteEvents);

// A long log with a rollback every tenth event, half of them reaching back
// past an earlier rollback.
void BM_EffectivePositions(benchmark::State& state) {
  std::vector<LogEvent> events;
  // state.range(0) events, which is 100000 under the one registration below.
  for (std::int64_t seq = 1; seq <= state.range(0); ++seq) {
    EventPayload payload = EventPayload::Interrupted{};
    // Every tenth event is a rollback. Multiples of 20 reach back 15 and the others reach back 3.
    // For example, seq 20 rolls back to 5, past the rollback at 10, while seq 30 rolls back to 27.
    if (seq % 10 == 0)
      payload = EventPayload::Rollback{.to_seq = seq % 20 == 0 ? seq - 15 : seq - 3};
    events.push_back(LogEvent{.seq = seq, .payload = std::move(payload)});
  }
  for (auto _ : state) {
    // Only the effective_positions call is timed, because the log is built before the loop.
    auto positions = session_log::effective_positions(events);
    benchmark::DoNotOptimize(positions.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EffectivePositions)->Arg(100000);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
