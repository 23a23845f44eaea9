// How fast the live tracker turns a real claude stream into payloads, and how
// fast the rollout import brings rollout lines into a store: in memory, on
// disk (lines committed in groups), and beside them plain SQLite writing an
// event and an identity row per line, one transaction per line and per 256
// lines.
//
//   ./build/session-log/import/bench/import_bench

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude-agent-sdk/decode.hpp"
#include "session-log/import/bench/queued_time.hpp"
#include "session-log/import/bench/sqlite_anchor.hpp"
#include "session-log/import/rollout_import.hpp"
#include "session-log/import/tracker.hpp"

namespace session_log::import {
namespace {

std::vector<claude::Event> recorded_events() {
  std::ifstream in(CLAUDE_LINES);
  std::vector<claude::Event> events;
  for (std::string line; std::getline(in, line);) {
    auto event = claude::decode_line(line);
    if (event && event.value()) events.push_back(std::move(*event.value()));
  }
  return events;
}

// One tracker per pass over the whole recorded session, as a session's
// actor would see it.
void BM_TrackRecordedClaudeStream(benchmark::State& state) {
  const auto events = recorded_events();
  std::size_t payloads = 0;
  for (auto _ : state) {
    Tracker tracker;
    for (const auto& event : events) payloads += tracker.track_event(event).size();
    benchmark::DoNotOptimize(tracker);
  }
  benchmark::DoNotOptimize(payloads);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_TrackRecordedClaudeStream);

// A long streamed answer: the cost of appending deltas to an open block.
void BM_TrackLongTextStream(benchmark::State& state) {
  std::vector<claude::Event> events;
  events.push_back(claude::decode_event(nlohmann::json::parse(
      R"({"type":"stream_event","session_id":"S","event":{"type":"message_start","message":{"id":"m","model":"x","role":"assistant"}}})")));
  const auto delta = claude::decode_event(nlohmann::json::parse(
      R"({"type":"stream_event","session_id":"S","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"some words of a long answer "}}})"));
  for (int i = 0; i < 10000; ++i) events.push_back(delta);
  for (auto _ : state) {
    Tracker tracker;
    for (const auto& event : events) benchmark::DoNotOptimize(tracker.track_event(event));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_TrackLongTextStream);

// `turns` turns as codex writes them, eleven lines each.
std::string rollout_text(int turns) {
  std::string text =
      R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"session_id":"S","cwd":"/w"}})"
      "\n";
  for (int t = 0; t < turns; ++t) {
    const std::string n = std::to_string(t);
    const std::string stamp = R"({"timestamp":"2026-01-01T00:00:00.)" + std::to_string(100 + t % 900) + R"(Z",)";
    for (const std::string& body : std::vector<std::string>{
             R"("type":"turn_context","payload":{"model":"gpt-x","cwd":"/w"}})",
             R"("type":"event_msg","payload":{"type":"user_message","message":"question )" + n + R"("}})",
             R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"question"}]}})",
             R"("type":"response_item","payload":{"type":"reasoning","id":"rs_)" + n + R"(","summary":[{"type":"summary_text","text":"thinking about it"}]}})",
             R"("type":"response_item","payload":{"type":"function_call","call_id":"call_)" + n + R"(","name":"exec_command","arguments":"{\"cmd\":\"ls -la\"}"}})",
             R"("type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":900,"cached_input_tokens":800,"output_tokens":40}}}})",
             R"("type":"response_item","payload":{"type":"function_call_output","call_id":"call_)" + n + R"(","output":"total 0\na.txt\nb.txt"}})",
             R"("type":"event_msg","payload":{"type":"item_completed","turn_id":"t)" + n + R"(","item":{"type":"CommandExecution","id":"cmd_)" + n + R"(","command":["ls"],"aggregated_output":"a","exit_code":0,"duration":{"secs":0,"nanos":5000000}}}})",
             R"("type":"response_item","payload":{"type":"message","role":"assistant","id":"msg_)" + n + R"(","content":[{"type":"output_text","text":"There are two files."}]}})",
             R"("type":"event_msg","payload":{"type":"agent_message","message":"There are two files."}})",
             R"("type":"event_msg","payload":{"type":"task_complete","turn_id":"t)" + n + R"(","duration_ms":1200}})",
         }) {
      text += stamp + body + "\n";
    }
  }
  return text;
}

// Lines per second into an empty store (each line's events appended and
// mapped), and again over the same lines (everything found and skipped).
void BM_ImportRolloutIntoEmptyLog(benchmark::State& state) {
  const auto lines = read_rollout_lines_at(rollout_text(static_cast<int>(state.range(0))), 0, "bench");
  bench::QueuedTime queued;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = store::open_scratch(support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value()).value();
    state.ResumeTiming();
    queued.start();
    auto summary = import_rollout_lines(*log, lines, false);
    if (!summary) state.SkipWithError(summary.error().full().c_str());
    queued.stop();
    // Closing the log is not part of an import: a session's log stays open
    // while the session does, and the last close checkpoints the WAL.
    state.PauseTiming();
    log.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  queued.report(state);
}
BENCHMARK(BM_ImportRolloutIntoEmptyLog)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into a session database on disk (WAL, lines committed in groups).
void BM_ImportRolloutIntoLogOnDisk(benchmark::State& state) {
  const auto lines = read_rollout_lines_at(rollout_text(static_cast<int>(state.range(0))), 0, "bench");
  std::string dir = std::filesystem::temp_directory_path() / "import-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("mkdtemp failed");
  int round = 0;
  bench::QueuedTime queued;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = store::connect_and_migrate(
                   support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value(),
                   std::filesystem::path(dir) / ("log-" + std::to_string(round++) + ".db"))
                   .value();
    state.ResumeTiming();
    queued.start();
    auto summary = import_rollout_lines(*log, lines, false);
    if (!summary) state.SkipWithError(summary.error().full().c_str());
    queued.stop();
    // Closing the log is not part of an import: a session's log stays open
    // while the session does, and the last close checkpoints the WAL.
    state.PauseTiming();
    log.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  queued.report(state);
}
BENCHMARK(BM_ImportRolloutIntoLogOnDisk)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain SQLite, as much written per line as 50 turns have lines, committed
// every Arg lines.
void BM_PlainSqliteRolloutLines(benchmark::State& state) {
  bench::plain_sqlite_records(state, 50 * 11 + 1, 200);
}
BENCHMARK(BM_PlainSqliteRolloutLines)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReimportRollout(benchmark::State& state) {
  const auto lines = read_rollout_lines_at(rollout_text(static_cast<int>(state.range(0))), 0, "bench");
  auto log = store::open_scratch(support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value()).value();
  (void)import_rollout_lines(*log, lines, false);
  for (auto _ : state) {
    auto summary = import_rollout_lines(*log, lines, false);
    if (!summary || summary.value().appended != 0) state.SkipWithError("a re-import appended");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ReimportRollout)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace session_log::import
