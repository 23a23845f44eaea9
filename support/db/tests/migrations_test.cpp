/*
 * Tests migrate() over a pool. A fresh database gets every migration plus a row for each in
 * schema_migrations; a rerun changes nothing; an older database gets only the newer migrations.
 * Unknown, edited or failed bookkeeping is refused without any write, a failing migration is
 * rolled back on its own, concurrent runs apply each version once, and an unordered list is
 * refused. The helpers read bookkeeping, tables and raw file bytes through fresh connections, so
 * each check sees what is on disk.
 */
#include "support/db/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/db/connection.hpp"
#include "support/db/tests/connect.hpp"
#include "support/db/tests/temp_dir.hpp"

namespace support::db {
namespace {

using testing::file_bytes;
using testing::TempDir;

// The first two migrations give a database at version 2, and the last two test catching up from
// there; kFourth's script starts with a comment line, which has to run like any other.
constexpr Migration kFirst{1, "first table",
                           "CREATE TABLE a (\n"
                           "    id   INTEGER PRIMARY KEY,\n"
                           "    name TEXT NOT NULL\n"
                           ");\n"};
constexpr Migration kSecond{2, "second table",
                            "CREATE TABLE b (x INTEGER);\n"
                            "CREATE INDEX b_x ON b (x);\n"};
constexpr Migration kThird{3, "note column", "ALTER TABLE a ADD COLUMN note TEXT;\n"};
constexpr Migration kFourth{4, "third table", "-- kept apart from a\nCREATE TABLE c (y TEXT);\n"};

constexpr std::array kAll{kFirst, kSecond, kThird, kFourth};
constexpr std::array kFirstTwo{kFirst, kSecond};

// SHA-384 of kFirst's text, computed with sha384sum.
constexpr std::string_view kFirstChecksumHex =
    "308af4fad6227bfa0be95fd8b701f1040f78d91ee579566b5511017b082dec22"
    "265c49f8137444eb34efce2d3c07174e";

// One schema_migrations row as read back; the defaulted == lets tests compare whole rows before
// and after a run.
struct Row {
  std::int64_t version;
  std::string description;
  std::string installed_on;
  bool success;
  std::vector<std::byte> checksum;
  std::int64_t execution_time;
  friend bool operator==(const Row&, const Row&) = default;
};

// Lowercase hex, two digits per byte, high nibble first: the byte 0x3a becomes "3a".
std::string hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[std::to_integer<int>(b) >> 4];
    out += kDigits[std::to_integer<int>(b) & 15];
  }
  return out;
}

// Each call opens a new pool on path, so every run acts like a fresh start of the program.
Result<MigrationReport> open_and_migrate(const std::filesystem::path& path,
                                         std::span<const Migration> migrations) {
  TRY(auto pool, Pool::open(PoolOptions{ConnectionOptions::file(path)}));
  return migrate(pool, migrations);
}

using testing::connect;

// Reads the rows in version order on a fresh connection; success goes through get<bool>, so any
// nonzero value reads as true.
std::vector<Row> bookkeeping(const std::filesystem::path& path) {
  auto connection = connect(path);
  auto rows = connection.query(
      "SELECT version, description, installed_on, success, checksum, execution_time"
      " FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(rows) << rows.error().full();
  std::vector<Row> out;
  // The loop stops when the query failed or when step reports no more rows.
  while (rows && rows.value().step().value()) {
    auto& r = rows.value();
    out.push_back({r.int64(0), r.get<std::string>(1), r.get<std::string>(2), r.get<bool>(3),
                   r.get<std::vector<std::byte>>(4), r.int64(5)});
  }
  return out;
}

bool has_table(const std::filesystem::path& path, std::string_view table) {
  auto connection = connect(path);
  auto found =
      connection.query("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", table);
  // True when the query runs and yields a row, that is, when a table with that name exists.
  return found && found.value().step().value();
}

std::vector<std::int64_t> versions(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) out.push_back(row.version);
  return out;
}

TEST(Migrate, FreshDatabaseGetsEveryMigrationAndItsBookkeepingRow) {
  TempDir dir;
  auto path = dir / "fresh.db";
  auto report = open_and_migrate(path, kAll);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report.value().applied, (std::vector<std::int64_t>{1, 2, 3, 4}));

  auto rows = bookkeeping(path);
  ASSERT_EQ(versions(rows), (std::vector<std::int64_t>{1, 2, 3, 4}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].version);
    EXPECT_EQ(rows[i].description, kAll[i].description);
    EXPECT_TRUE(rows[i].success);
    // 48 bytes is the size of a SHA-384 digest.
    EXPECT_EQ(rows[i].checksum.size(), 48u);
    EXPECT_GE(rows[i].execution_time, 0) << "the measured time replaces -1";
    // SQLite's CURRENT_TIMESTAMP: "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(rows[i].installed_on.size(), 19u) << rows[i].installed_on;
  }
  // The stored checksum holds the raw digest bytes; hex turns them into the sha384sum form for
  // comparison.
  EXPECT_EQ(hex(rows[0].checksum), kFirstChecksumHex);
  for (auto table : {"a", "b", "c"}) EXPECT_TRUE(has_table(path, table)) << table;
}

TEST(Migrate, ReopeningACurrentDatabaseChangesNothing) {
  TempDir dir;
  auto path = dir / "current.db";
  ASSERT_TRUE(open_and_migrate(path, kAll));
  // A row whose time was never measured still counts as applied.
  ASSERT_TRUE(
      connect(path).execute("UPDATE schema_migrations SET execution_time = -1"
                            " WHERE version = 2"));
  auto rows_before = bookkeeping(path);
  // The raw bytes are taken so the test can show that a rerun wrote nothing, not even to the
  // bookkeeping table.
  auto bytes_before = file_bytes(path);

  auto report = open_and_migrate(path, kAll);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_TRUE(report.value().applied.empty());
  EXPECT_EQ(bookkeeping(path), rows_before);
  EXPECT_EQ(file_bytes(path), bytes_before);
}

TEST(Migrate, DatabaseAtTwoOfFourGetsThreeAndFour) {
  TempDir dir;
  auto path = dir / "old.db";
  // kFirstTwo leaves a database at version 2, as a build that knew only two migrations would.
  ASSERT_TRUE(open_and_migrate(path, kFirstTwo));
  auto old_rows = bookkeeping(path);
  ASSERT_EQ(versions(old_rows), (std::vector<std::int64_t>{1, 2}));

  auto report = open_and_migrate(path, kAll);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report.value().applied, (std::vector<std::int64_t>{3, 4}));
  auto rows = bookkeeping(path);
  ASSERT_EQ(versions(rows), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The first two rows, times and checksums included, must be unchanged.
  EXPECT_EQ(rows[0], old_rows[0]);
  EXPECT_EQ(rows[1], old_rows[1]);
  // The insert uses kThird's note column, so its success proves that migration ran.
  EXPECT_TRUE(connect(path).execute("INSERT INTO a (name, note) VALUES ('x', 'y')"));
  EXPECT_TRUE(has_table(path, "c"));
}

TEST(Migrate, RefusedDatabaseIsLeftAsItWas) {
  struct Case {
    const char* name;
    const char* tamper;  // SQL run on a database at version 2
    std::vector<Migration> known;
    std::string message;
  };
  // second_edited differs from kSecond by one added space, so only its checksum changes.
  Migration second_edited = kSecond;
  second_edited.sql = "CREATE TABLE b (x INTEGER);\n CREATE INDEX b_x ON b (x);\n";
  // Each case damages a version-2 database in one way, and the edit case changes no row at all,
  // only the known text. Every known list includes kThird, so a run that failed to refuse would
  // apply migration 3 and change the file.
  const Case cases[] = {
      {"version unknown to the program",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
       " VALUES (7, 'from a newer build', TRUE, x'00', 5)",
       {kFirst, kSecond, kThird},
       "migration 7 was applied before but is missing from the known migrations"
       " (was the database written by a newer build?)"},
      {"one byte of an applied migration changed",
       "",
       {kFirst, second_edited, kThird},
       "migration 2 was applied before but has been modified since"},
      {"row recorded as failed",
       "UPDATE schema_migrations SET success = FALSE WHERE version = 2",
       {kFirst, kSecond, kThird},
       "migration 2 was left partially applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "refused.db";
    ASSERT_TRUE(open_and_migrate(path, kFirstTwo));
    // The edit case passes an empty script, which is expected to succeed and change nothing.
    ASSERT_TRUE(connect(path).execute_script(c.tamper));
    auto rows_before = bookkeeping(path);
    auto bytes_before = file_bytes(path);

    auto report = open_and_migrate(path, c.known);
    ASSERT_FALSE(report);
    // All refusals share one context, which places them in the check that comes before any
    // migration runs.
    EXPECT_EQ(report.error().full(), "failed to check applied migrations: " + c.message);
    EXPECT_EQ(bookkeeping(path), rows_before);
    EXPECT_EQ(file_bytes(path), bytes_before) << "migration 3 must not have been applied";
  }
}

TEST(Migrate, FailingMigrationKeepsEarlierOnesAndNothingOfItself) {
  TempDir dir;
  auto path = dir / "broken.db";
  // The first statement would succeed on its own; the transaction must take
  // it back when the second fails.
  constexpr Migration kBroken{3, "broken",
                              "CREATE TABLE d (z INTEGER);\nINSERT INTO nowhere VALUES (1);\n"};
  // kBroken takes version 3's place, so after the failure kAll can still supply a working version
  // 3.
  constexpr std::array kWithBroken{kFirst, kSecond, kBroken, kFourth};

  auto report = open_and_migrate(path, kWithBroken);
  ASSERT_FALSE(report);
  // The message nests three contexts: the migration number and description, the script run, then
  // SQLite's text.
  EXPECT_EQ(
      report.error().full(),
      "failed to apply migration 3 (broken): failed to run sql script: no such table: nowhere");
  EXPECT_EQ(versions(bookkeeping(path)), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(has_table(path, "d"));
  EXPECT_FALSE(has_table(path, "c")) << "nothing after the failure runs";

  // Fixed in a later build, the same database then opens.
  auto fixed = open_and_migrate(path, kAll);
  ASSERT_TRUE(fixed) << fixed.error().full();
  // Only 3 and 4 are applied, because versions 1 and 2 stay as the failed run left them.
  EXPECT_EQ(fixed.value().applied, (std::vector<std::int64_t>{3, 4}));
}

TEST(Migrate, ConcurrentRunsOnOneFileApplyEachVersionOnce) {
  TempDir dir;
  auto path = dir / "race.db";
  constexpr int kRuns = 4;
  // With the bookkeeping table in place, every run reads it without waiting
  // for a lock, so all of them see nothing applied.
  ASSERT_TRUE(open_and_migrate(path, {}));
  // Separate pools, as two opens of one session would have, all connected
  // before the runs start together so that they read the bookkeeping at once.
  std::vector<Pool> pools;
  for (int i = 0; i < kRuns; ++i) {
    auto pool = Pool::open(PoolOptions{ConnectionOptions::file(path)});
    ASSERT_TRUE(pool) << pool.error().full();
    pools.push_back(std::move(pool).value());
  }
  // Each slot starts as a failure, so a thread that never wrote its slot fails the check below.
  std::vector<Result<MigrationReport>> results(kRuns, failure("not run"));
  std::latch start(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, so results needs no lock.
      results[i] = migrate(pools[i], kAll);
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::int64_t> applied;
  for (auto& result : results) {
    ASSERT_TRUE(result) << result.error().full();
    applied.insert(applied.end(), result.value().applied.begin(), result.value().applied.end());
  }
  // Sorted because timing decides which run applies which version; only the combined list must be
  // 1 to 4 without repeats.
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // A single row per version confirms that nothing was recorded twice.
  EXPECT_EQ(versions(bookkeeping(path)), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(Migrate, MigrationsOutOfOrderAreRefused) {
  TempDir dir;
  constexpr std::array kOutOfOrder{kFirst, kThird, kSecond};
  // The message names 2, the first migration that is not above the one before it.
  auto report = open_and_migrate(dir / "order.db", kOutOfOrder);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().full(),
            "the known migrations are not in ascending version order at migration 2");
}

}  // namespace
}  // namespace support::db
