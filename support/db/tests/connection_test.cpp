#include "support/db/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "support/db/pool.hpp"
#include "support/db/tests/temp_dir.hpp"

namespace support::db {
namespace {

using testing::file_bytes;
using testing::TempDir;

// Returns "(no row)" when the query yields nothing, so a failed comparison shows a readable value.
std::string pragma(Connection& connection, const char* sql) {
  auto statement = connection.query(sql);
  EXPECT_TRUE(statement) << statement.error().full();
  if (!statement || !statement.value().step().value()) return "(no row)";
  return statement.value().get<std::string>(0);
}

TEST(Connection, EveryPooledConnectionHasTheSettings) {
  TempDir dir;
  auto path = dir / "settings.db";
  auto pool = Pool::open(PoolOptions{ConnectionOptions::file(path)});
  ASSERT_TRUE(pool) << pool.error().full();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the first connection is made by open";

  // Two at once, so the second is a connection of its own.
  auto first = pool.value().acquire();
  auto second = pool.value().acquire();
  ASSERT_TRUE(first && second);
  // The pointer list walks both pooled connections without moving them out of their Results.
  for (auto* connection : {&*first.value(), &*second.value()}) {
    EXPECT_EQ(pragma(*connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma(*connection, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(pragma(*connection, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(pragma(*connection, "PRAGMA synchronous"), "2") << "FULL";
  }
  // A write on a pooled connection checks that it is usable as well as configured.
  ASSERT_TRUE(first.value()->execute("CREATE TABLE t (x)"));
}

TEST(Connection, WalIsRecordedInTheFile) {
  TempDir dir;
  auto path = dir / "wal.db";
  {
    auto connection = Connection::open(ConnectionOptions::file(path));
    ASSERT_TRUE(connection) << connection.error().full();
    ASSERT_TRUE(connection.value().execute("CREATE TABLE t (x)"));
  }
  // Bytes 18 and 19 of the header, the read and write versions, are 2 in WAL mode.
  auto bytes = file_bytes(path);
  // The SQLite header takes 100 bytes; a shorter file has no header to inspect.
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 2);
}

TEST(Connection, ForeignKeysAreEnforced) {
  auto connection = Connection::open(ConnectionOptions::memory());
  ASSERT_TRUE(connection) << connection.error().full();
  auto& db = connection.value();
  ASSERT_TRUE(
      db.execute_script("CREATE TABLE p (id TEXT PRIMARY KEY);"
                        "CREATE TABLE c (p TEXT REFERENCES p(id));"));
  auto orphan = db.execute("INSERT INTO c VALUES ('nowhere')");
  ASSERT_FALSE(orphan);
  // The full message is the context from Statement::step, then SQLite's text, joined by ": ".
  EXPECT_EQ(orphan.error().full(), "failed to run statement: FOREIGN KEY constraint failed");
  // The extended code tells a foreign-key failure apart from other constraint failures.
  EXPECT_EQ(db.extended_error_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(Connection, InMemoryDatabasesArePrivate) {
  auto first = Connection::open(ConnectionOptions::memory());
  auto second = Connection::open(ConnectionOptions::memory());
  ASSERT_TRUE(first && second);
  // An in-memory database reports journal mode "memory", not "wal", while foreign keys stay on.
  EXPECT_EQ(pragma(first.value(), "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(pragma(first.value(), "PRAGMA foreign_keys"), "1");
  ASSERT_TRUE(first.value().execute("CREATE TABLE t (x)"));
  // Creating t a second time succeeds only if the second database does not share the first one's
  // tables.
  EXPECT_TRUE(second.value().execute("CREATE TABLE t (x)")) << "no table t there";
}

TEST(Connection, OpenFailuresAreReportedAtOpen) {
  TempDir dir;
  {
    // 4096 bytes of 'x' form no valid header: the file opens, and the expected error only appears
    // when the journal mode is set.
    std::ofstream junk(dir / "junk.db", std::ios::binary);
    junk << std::string(4096, 'x');
  }
  struct Case {
    const char* name;
    ConnectionOptions options;
    std::string error;
  };
  auto missing = ConnectionOptions::file(dir / "missing.db");
  // With creation off, the missing file must not be created; the check after the loop confirms
  // this.
  missing.create = CreateIfMissing::no;
  // The empty path is refused before SQLite sees it, so its message has no "failed to open
  // database" context.
  const Case cases[] = {
      {"directory does not exist", ConnectionOptions::file(dir / "no" / "such.db"),
       "failed to open database: unable to open database file"},
      {"file missing and creation off", missing,
       "failed to open database: unable to open database file"},
      {"file is not a database", ConnectionOptions::file(dir / "junk.db"),
       "failed to set the journal mode: file is not a database"},
      {"empty path", ConnectionOptions::file(""), "the database path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::open(c.options);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().full(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(Connection, SimultaneousOpensOfANewFileAllSucceed) {
  // The switch to WAL needs the file to itself; openers that meet it must
  // wait rather than fail with "database is locked".
  constexpr int kOpeners = 8;
  // Twenty rounds on fresh directories make a clash between openers likely rather than a matter of
  // luck.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::latch start(kOpeners);
    // Each slot stays empty until its own thread writes it, and each thread writes only its own
    // index.
    std::vector<std::optional<Result<Connection>>> opened(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        // The latch releases all openers together, so their switches to WAL collide.
        start.arrive_and_wait();
        opened[i] = Connection::open(ConnectionOptions::file(dir / "new.db"));
      });
    }
    for (auto& t : threads) t.join();
    for (auto& result : opened) ASSERT_TRUE(*result) << result->error().full();
  }
}

}  // namespace
}  // namespace support::db
