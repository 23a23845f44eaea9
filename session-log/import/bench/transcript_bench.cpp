// Bringing a long transcript into a log: reading and importing 10,000
// records into an empty session database (records committed in groups), the
// same into a scratch log in memory, and rebuilding the stored log from the
// same transcript as a new generation. Beside them the anchor: plain SQLite
// writing an event and an identity row per record, one transaction per
// record and per 256 records. Read the durable import against the one in
// memory and against the anchor.
//
// Run a Release build: ./build/session-log/import/transcript_bench
#include "claude-agent-sdk/jsonl_files.hpp"
#include "session-log/import/rebuild.hpp"
#include "session-log/import/bench/queued_time.hpp"
#include "session-log/import/bench/sqlite_anchor.hpp"
#include "session-log/import/transcript_import.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace session_log::import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRecords = 10'000;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "import-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A conversation of turns of four records each: a prompt, a tool call, its
// result and an answer, every record the child of the one before.
fs::path write_transcript(const fs::path& dir) {
  const fs::path path = dir / "session.jsonl";
  std::ofstream out(path, std::ios::binary);
  std::optional<std::string> parent;
  for (int i = 0; i < kRecords; ++i) {
    const std::string uuid = "rec-" + std::to_string(i);
    const std::string stamp = "2025-06-01T10:00:00." + std::to_string(100000 + i) + "Z";
    json line = {{"uuid", uuid}, {"parentUuid", parent ? json(*parent) : json(nullptr)}, {"timestamp", stamp},
                 {"sessionId", "s"}, {"cwd", "/work/project"}, {"version", "2.1.346"}, {"userType", "external"}};
    const int turn = i / 4;
    const std::string tool_use_id = "toolu_" + std::to_string(turn);
    switch (i % 4) {
      case 0:
        line["type"] = "user";
        line["message"] = {{"role", "user"}, {"content", "Please look at file number " + std::to_string(turn)}};
        break;
      case 1:
        line["type"] = "assistant";
        line["message"] = {{"id", "msg_a" + std::to_string(turn)}, {"model", "opus"}, {"role", "assistant"},
                           {"content", json::array({{{"type", "tool_use"}, {"id", tool_use_id}, {"name", "Read"},
                                                     {"input", {{"file_path", "/work/project/src/main.cpp"}}}}})}};
        break;
      case 2:
        line["type"] = "user";
        line["toolUseResult"] = {{"type", "text"}, {"file", {{"filePath", "/work/project/src/main.cpp"}, {"content", std::string(400, 'x')}}}};
        line["message"] = {{"role", "user"},
                           {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", tool_use_id},
                                                     {"content", std::string(400, 'x')}}})}};
        break;
      default:
        line["type"] = "assistant";
        line["message"] = {{"id", "msg_b" + std::to_string(turn)}, {"model", "opus"}, {"role", "assistant"},
                           {"content", json::array({{{"type", "text"}, {"text", "The file defines main and two helpers."}}})},
                           {"stop_reason", "end_turn"}};
    }
    out << line.dump() << '\n';
    parent = uuid;
  }
  return path;
}

void BM_ImportTranscript(benchmark::State& state) {
  TempDir dir;
  const fs::path transcript = write_transcript(dir.path);
  int round = 0;
  bench::QueuedTime queued;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = store::connect_and_migrate(support::new_uuid_v4(), dir.path / ("log-" + std::to_string(round++) + ".db"));
    if (!log) state.SkipWithError(log.error().full().c_str());
    state.ResumeTiming();
    queued.start();
    auto lines = claude::jsonl::read_jsonl_lines(transcript);
    auto outcome = import_records(*log.value(), lines.value().records, {}, false);
    if (!outcome || outcome.value().appended != kRecords) state.SkipWithError("import failed");
    queued.stop();
    // Closing the log is not part of an import: a session's log stays open
    // while the session does, and the last close checkpoints the WAL.
    state.PauseTiming();
    log.value().reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  queued.report(state);
}
BENCHMARK(BM_ImportTranscript)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into a scratch log in memory: the import's own cost, without a
// durable commit per record.
void BM_ImportTranscriptInMemory(benchmark::State& state) {
  TempDir dir;
  const fs::path transcript = write_transcript(dir.path);
  bench::QueuedTime queued;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = store::open_scratch(support::new_uuid_v4());
    if (!log) state.SkipWithError(log.error().full().c_str());
    state.ResumeTiming();
    queued.start();
    auto lines = claude::jsonl::read_jsonl_lines(transcript);
    auto outcome = import_records(*log.value(), lines.value().records, {}, false);
    if (!outcome || outcome.value().appended != kRecords) state.SkipWithError("import failed");
    queued.stop();
    // Closing the log is not part of an import: a session's log stays open
    // while the session does, and the last close checkpoints the WAL.
    state.PauseTiming();
    log.value().reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  queued.report(state);
}
BENCHMARK(BM_ImportTranscriptInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain SQLite, as much written per record, committed every Arg records.
void BM_PlainSqliteTranscriptRecords(benchmark::State& state) {
  bench::plain_sqlite_records(state, kRecords, 400);
}
BENCHMARK(BM_PlainSqliteTranscriptRecords)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebuildTranscript(benchmark::State& state) {
  TempDir dir;
  const fs::path transcript = write_transcript(dir.path);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = store::connect_and_migrate(support::new_uuid_v4(), dir.path / ("log-" + std::to_string(round++) + ".db"));
    auto lines = claude::jsonl::read_jsonl_lines(transcript);
    if (!log || !import_records(*log.value(), lines.value().records, {}, false)) state.SkipWithError("setup failed");
    state.ResumeTiming();
    auto page = rebuild_from_transcript(std::nullopt, *log.value(), transcript);
    if (!page || page.value().events != kRecords) state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RebuildTranscript)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace session_log::import

BENCHMARK_MAIN();
