// The store on the road of every agent message: batch appends against the same
// rows inserted through the raw SQLite C API in one transaction with the same
// settings and schema, and transcript pages on a long log.
//
// BM_append/{store,raw}/N take the disk's sync in FULL (the store's setting);
// BM_append_normal/... use synchronous=NORMAL on both sides, which leaves out
// the sync and shows the CPU the store adds. Each reports the batch's wall
// time and, as the counter cpu_us, its CPU time.
//
// BM_page/1000000/... read one page of 200 rows from a log of a million
// events: the newest, one in the middle, one near the start, the first page
// after opening the log (the open included), and a page holding tool results
// whose calls lie far below it or nowhere in the log.
//
// BM_query/1000000/... run the other reads of a client on the same log: a
// history page of 200 and of 1000 events from the middle, where the backlog
// of the last 2 and of the last 10,000 turns starts, and the newest event
// that can change an older page, at the head and at the top of a long
// stretch of plain conversation, where the nearest such event lies 50,000
// events down.
//
// Run a Release build: ./build-rel/session-log/bench/store_bench
#include "session-log/event_writer.hpp"
#include "session-log/schema.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"
#include "support/time_text.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace session_log {
namespace {

namespace fs = std::filesystem;
using support::db::Synchronous;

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

EventPayload tool_call(const std::string& id) {
  return EventPayload::AssistantMessage{
      .message_id = "msg_" + id,
      .model = "model-1",
      .content = nlohmann::json::array({{{"type", "tool_use"},
                                         {"id", id},
                                         {"name", "Bash"},
                                         {"input", {{"command", "ls -la"}}}}}),
      .stop_reason = "tool_use"};
}

EventPayload tool_result(const std::string& id) {
  return EventPayload::ToolResult{.tool_use_id = id, .name = "Bash", .output = "total 0\n" + id};
}

std::shared_ptr<SessionLog> open_log(const fs::path& path, Synchronous synchronous) {
  support::db::PoolOptions options;
  options.connection = support::db::ConnectionOptions::file(path);
  options.connection.synchronous = synchronous;
  auto pool = support::db::Pool::open(std::move(options));
  if (!pool) std::abort();
  auto log = store::from_pool(std::move(pool).value(), kId, support::real_clock());
  if (!log) std::abort();
  return std::move(log).value();
}

// Both sides time their batch alone: the store's batch has to be copied from
// the payloads and its broadcast drained between batches, and pausing the
// benchmark's timer for that reads the thread's CPU clock, a system call each
// way that would be counted against the store. The wall time of the batch is
// the benchmark's time; its CPU time (the kernel's share included), which a
// busy machine disturbs far less, is the counter `cpu_us`.
class BatchTimer {
 public:
  explicit BatchTimer(benchmark::State& state) : state_(state) {}
  void start() {
    cpu_start_ = thread_cpu_seconds();
    wall_start_ = std::chrono::steady_clock::now();
  }
  void stop() {
    const auto wall_end = std::chrono::steady_clock::now();
    cpu_ += thread_cpu_seconds() - cpu_start_;
    state_.SetIterationTime(std::chrono::duration<double>(wall_end - wall_start_).count());
  }
  ~BatchTimer() {
    state_.counters["cpu_us"] = benchmark::Counter(cpu_ * 1e6, benchmark::Counter::kAvgIterations);
  }

 private:
  static double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

  benchmark::State& state_;
  double cpu_ = 0;
  double cpu_start_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
};

void BM_append_store(benchmark::State& state, Synchronous synchronous) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  auto log = open_log(dir.path / "log.db", synchronous);
  auto receiver = log->subscribe();  // the live stream is normally attached
  std::vector<EventPayload> payloads;
  for (int i = 0; i < n; ++i) payloads.push_back(message(i));
  BatchTimer timer(state);
  for (auto _ : state) {
    std::vector<PendingEvent> batch;
    for (const auto& p : payloads) batch.push_back({std::nullopt, p});
    timer.start();
    auto stored = log->append_events(std::move(batch), std::nullopt);
    timer.stop();
    if (!stored) state.SkipWithError(stored.error().full().c_str());
    while (receiver.try_recv().has_value()) {
    }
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
// statement in one transaction per batch, into a table with the log's
// columns, indexes and triggers: the floor the store is held to. The bare
// variant leaves the lookup indexes out, to show what they cost.
void raw_append(benchmark::State& state, Synchronous synchronous, bool indexed) {
  const int n = static_cast<int>(state.range(0));
  TempDir dir;
  sqlite3* db = nullptr;
  // Opened as the store opens its connections: one thread at a time, so
  // without SQLite's per-connection mutex.
  check(sqlite3_open_v2((dir.path / "raw.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db);
  const std::string setup =
      std::string("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                  "PRAGMA foreign_keys = ON; ") +
      (synchronous == Synchronous::normal ? "PRAGMA synchronous = NORMAL; "
                                          : "PRAGMA synchronous = FULL; ") +
      "CREATE TABLE events (seq INTEGER PRIMARY KEY, stream TEXT, "
      "event_type TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL);" +
      (indexed ? store::lookup_index_script() : std::string());
  check(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v3(db,
                           "INSERT INTO events (stream, event_type, payload, created_at) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr),
        db);
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back(payload_text(message(i)));
  const std::string stamp = support::format_rfc3339(support::real_clock().now_system());
  {
    BatchTimer timer(state);
    for (auto _ : state) {
      timer.start();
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
      timer.stop();
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_append_raw(benchmark::State& state, Synchronous synchronous) {
  raw_append(state, synchronous, true);
}

void BM_append_bare(benchmark::State& state, Synchronous synchronous) {
  raw_append(state, synchronous, false);
}

// A million-event log built once for every page case: turns of a question,
// an answer, a tool call, its result and the turn's end, with a rollback now
// and then. Near 90% of the way up, a stretch holds tool results whose calls
// lie near the very start, and one whose call is nowhere; above it, a long
// stretch of turns without tools.
constexpr int kLogEvents = 1'000'000;
constexpr std::int64_t kFarSeq = 900'000;
constexpr std::int64_t kQuietSeq = 940'000;
constexpr std::int64_t kQuietEvents = 50'000;

EventPayload turn_completed() { return EventPayload::TurnCompleted{.subtype = "success"}; }

struct LongLog {
  TempDir dir;
  fs::path path = dir.path / "log.db";
  std::shared_ptr<SessionLog> log;

  LongLog() {
    log = open_log(path, Synchronous::normal);
    std::int64_t seq = 0;
    std::vector<PendingEvent> batch;
    const auto add = [&](EventPayload payload) {
      batch.push_back({std::nullopt, std::move(payload)});
      ++seq;
    };
    for (int turn = 0; seq < kLogEvents; ++turn) {
      const std::string n = std::to_string(turn);
      if (seq >= kFarSeq && seq < kFarSeq + 40) {
        // Calls of the first turns, or no call at all.
        add(EventPayload::UserMessage{.content = "and the early ones? " + n});
        add(tool_result(turn % 4 == 0 ? "toolu_missing" : "toolu_" + std::to_string(turn % 40)));
      } else if (turn % 25'000 == 24'999) {
        add(EventPayload::Rollback{.to_seq = seq - 50});
      } else if (seq >= kQuietSeq && seq < kQuietSeq + kQuietEvents) {
        add(EventPayload::UserMessage{.content = "question " + n});
        add(message(turn));
        add(turn_completed());
      } else {
        add(EventPayload::UserMessage{.content = "question " + n});
        add(message(turn));
        add(tool_call("toolu_" + n));
        add(tool_result("toolu_" + n));
        add(turn_completed());
      }
      if (batch.size() >= 1000) {
        if (!log->append_events(std::move(batch), std::nullopt)) std::abort();
        batch.clear();
      }
    }
    if (!batch.empty() && !log->append_events(std::move(batch), std::nullopt)) std::abort();
    // The handle's own index is read up to the head once, as a daemon that
    // has the log open has long done; only first_after_open starts afresh.
    if (!log->effective_ranges()) std::abort();
  }
};

LongLog& long_log() {
  static LongLog log;
  return log;
}

enum class Where { newest, middle, oldest, first_after_open, far_tool_result };

void BM_page(benchmark::State& state, Where where) {
  LongLog& fixture = long_log();
  std::optional<std::int64_t> before;
  if (where == Where::middle) before = kLogEvents / 2;
  if (where == Where::oldest) before = 1000;
  if (where == Where::far_tool_result) before = kFarSeq + 50;
  for (auto _ : state) {
    std::shared_ptr<SessionLog> log = fixture.log;
    if (where == Where::first_after_open) log = open_log(fixture.path, Synchronous::full);
    auto index = log->effective_ranges();
    if (!index) state.SkipWithError(index.error().full().c_str());
    auto page = transcript::build_page(log->pool(), index.value(), before, 200);
    if (!page || page.value().events.size() < 200) state.SkipWithError("short page");
    if (where == Where::far_tool_result && page && page.value().refs.empty()) {
      state.SkipWithError("no far tool call found");
    }
    benchmark::DoNotOptimize(page);
  }
}

enum class Query { history_200, history_1000, tail_2, tail_10000, later_at_head, later_in_quiet };

void BM_query(benchmark::State& state, Query query) {
  SessionLog& log = *long_log().log;
  for (auto _ : state) {
    bool ok = false;
    switch (query) {
      case Query::history_200:
      case Query::history_1000: {
        const std::int64_t limit = query == Query::history_200 ? 200 : 1000;
        auto page = log.history_before(kLogEvents / 2, limit);
        ok = page && static_cast<std::int64_t>(page.value().size()) == limit;
        benchmark::DoNotOptimize(page);
        break;
      }
      case Query::tail_2:
      case Query::tail_10000: {
        auto start = log.tail_start(query == Query::tail_2 ? 2 : 10'000);
        ok = start && start.value() > 1;
        benchmark::DoNotOptimize(start);
        break;
      }
      case Query::later_at_head:
      case Query::later_in_quiet: {
        const std::int64_t upto = query == Query::later_at_head ? kLogEvents : kQuietSeq + kQuietEvents - 10;
        auto newest = transcript::newest_later_seq(log, upto);
        ok = newest && newest.value() > 0;
        if (query == Query::later_in_quiet) ok = ok && newest.value() < kQuietSeq;
        benchmark::DoNotOptimize(newest);
        break;
      }
    }
    if (!ok) state.SkipWithError("query failed or found the wrong thing");
  }
}

void query_case(const char* name, Query query) {
  benchmark::RegisterBenchmark(name, BM_query, query)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void page_case(const char* name, Where where) {
  benchmark::RegisterBenchmark(name, BM_page, where)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void append_case(const char* name, void (*bench)(benchmark::State&, Synchronous), Synchronous sync) {
  benchmark::RegisterBenchmark(name, bench, sync)
      ->Arg(1)
      ->Arg(10)
      ->Arg(100)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

[[maybe_unused]] const bool kRegistered = [] {
  append_case("BM_append/store", BM_append_store, Synchronous::full);
  append_case("BM_append/raw", BM_append_raw, Synchronous::full);
  append_case("BM_append_normal/store", BM_append_store, Synchronous::normal);
  append_case("BM_append_normal/raw", BM_append_raw, Synchronous::normal);
  append_case("BM_append_normal/raw_bare", BM_append_bare, Synchronous::normal);
  page_case("BM_page/1000000/newest", Where::newest);
  page_case("BM_page/1000000/middle", Where::middle);
  page_case("BM_page/1000000/oldest", Where::oldest);
  page_case("BM_page/1000000/first_after_open", Where::first_after_open);
  page_case("BM_page/1000000/far_tool_result", Where::far_tool_result);
  query_case("BM_query/1000000/history_before/200", Query::history_200);
  query_case("BM_query/1000000/history_before/1000", Query::history_1000);
  query_case("BM_query/1000000/tail_start/2", Query::tail_2);
  query_case("BM_query/1000000/tail_start/10000", Query::tail_10000);
  query_case("BM_query/1000000/newest_later_seq/head", Query::later_at_head);
  query_case("BM_query/1000000/newest_later_seq/quiet", Query::later_in_quiet);
  return true;
}();

}  // namespace
}  // namespace session_log

BENCHMARK_MAIN();
