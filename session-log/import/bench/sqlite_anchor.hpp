#pragma once
// The anchor the import benchmarks are read against: plain SQLite writing
// what an import writes for one record (an event row and an identity row)
// into a session database on the same disk, with the same settings (WAL,
// synchronous FULL), committing every `per_transaction` records. No lookup,
// no decoding: what the disk and the engine cost on their own.
#include "support/db/connection.hpp"
#include "support/db/transaction.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace session_log::import::bench {

inline void plain_sqlite_records(benchmark::State& state, int records, std::size_t payload_bytes) {
  const auto per_transaction = static_cast<int>(state.range(0));
  std::string dir = (std::filesystem::temp_directory_path() / "sqlite-anchor-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("mkdtemp failed");
  const std::string payload(payload_bytes, 'x');
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(
        std::filesystem::path(dir) / ("anchor-" + std::to_string(round++) + ".db")));
    if (!connection ||
        !connection.value().execute_script(
            "CREATE TABLE events (seq INTEGER PRIMARY KEY, stream TEXT, event_type TEXT NOT NULL,"
            " payload TEXT NOT NULL, created_at TEXT NOT NULL);"
            "CREATE TABLE jsonl_map (uuid TEXT PRIMARY KEY, seq INTEGER NOT NULL);")) {
      return state.SkipWithError("cannot create the anchor database");
    }
    state.ResumeTiming();
    auto& db = connection.value();
    for (int first = 0; first < records; first += per_transaction) {
      auto transaction = support::db::Transaction::begin(db);
      if (!transaction) return state.SkipWithError("begin failed");
      for (int i = first; i < records && i < first + per_transaction; ++i) {
        if (!db.execute("INSERT INTO events (stream, event_type, payload, created_at) VALUES (NULL, ?1, ?2, ?3)",
                        "user_message", payload, "2025-06-01T10:00:00.100000Z") ||
            !db.execute("INSERT OR REPLACE INTO jsonl_map (uuid, seq) VALUES (?1, ?2)",
                        "rec-" + std::to_string(i), db.last_insert_rowid())) {
          return state.SkipWithError("insert failed");
        }
      }
      if (!transaction.value().commit()) return state.SkipWithError("commit failed");
    }
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * records);
}

}  // namespace session_log::import::bench
