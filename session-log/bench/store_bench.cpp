// The store on the road of every agent message: batch appends against the same
// rows inserted through the raw SQLite C API in one transaction with the same
// settings, and a transcript page on a long log.
//
// Run a Release build: ./build/session-log/bench/store_bench
#include "session-log/event_writer.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"
#include "support/time_text.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace session_log {
namespace {

namespace fs = std::filesystem;

const support::Uuid kId = support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A typical assistant message of one text block.
EventPayload message(int i) {
  return EventPayload::AssistantMessage{
      .message_id = "msg_" + std::to_string(i),
      .model = "model-1",
      .content = nlohmann::json::array(
          {{{"type", "text"}, {"text", "Here is what I found in the repository, line " + std::to_string(i)}}}),
      .stop_reason = "end_turn"};
}

void BM_append_store(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto log = store::connect_and_migrate(kId, dir.path / "log.db").value();
  auto receiver = log->subscribe();  // the live stream is normally attached
  std::vector<EventPayload> payloads;
  for (int i = 0; i < n; ++i) payloads.push_back(message(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<PendingEvent> batch;
    for (const auto& p : payloads) batch.push_back({std::nullopt, p});
    state.ResumeTiming();
    auto stored = log->append_events(std::move(batch), std::nullopt);
    if (!stored) state.SkipWithError(stored.error().full().c_str());
    state.PauseTiming();
    while (receiver.try_recv().has_value()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The same rows, already serialised and stamped, through one prepared
// statement in one transaction per batch: the floor the store is held to.
void BM_append_raw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  sqlite3* db = nullptr;
  check(sqlite3_open((dir.path / "raw.db").c_str(), &db), db);
  check(sqlite3_exec(db,
                     "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                     "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; "
                     "CREATE TABLE events (seq INTEGER PRIMARY KEY, stream TEXT, "
                     "event_type TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL);",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v3(db,
                           "INSERT INTO events (stream, event_type, payload, created_at) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr),
        db);
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(payload_text(message(i)));
  const std::string stamp = support::format_rfc3339(support::real_clock().now_system());
  for (auto _ : state) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (const auto& text : texts) {
      sqlite3_bind_null(insert, 1);
      sqlite3_bind_text(insert, 2, "assistant_message", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, stamp.data(), static_cast<int>(stamp.size()), SQLITE_STATIC);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_page(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto log = store::connect_and_migrate(kId, dir.path / "log.db").value();
  for (int done = 0; done < n;) {
    std::vector<PendingEvent> batch;
    for (int i = 0; i < 1000 && done < n; ++i, ++done) {
      batch.push_back({std::nullopt, done % 2 == 0 ? EventPayload(EventPayload::UserMessage{.content = "question " + std::to_string(done)})
                                                   : message(done)});
    }
    if (!log->append_events(std::move(batch), std::nullopt)) std::abort();
  }
  for (auto _ : state) {
    auto index = log->effective_ranges();
    auto page = transcript::build_page(log->pool(), index.value(), std::nullopt, 200);
    if (!page || page.value().events.size() < 200) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}

BENCHMARK(BM_append_store)->Name("BM_append/store")->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_append_raw)->Name("BM_append/raw")->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_page)->Name("BM_page")->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace session_log

BENCHMARK_MAIN();
