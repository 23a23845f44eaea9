/*
 * Tests Pool. open makes one connection up front or fails; close shuts idle and returned
 * connections and refuses new acquires; wait_closed returns only once the last connection has let
 * go of its files. acquire waits for a free connection up to a timeout, connections given back
 * inside a transaction are rolled back, pins reuse a connection on one thread, expiry is driven by
 * a ManualClock, and concurrent read-then-write transactions lose no update. open_pool turns an
 * open failure into a test failure.
 */
#include "support/db/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "support/db/tests/temp_dir.hpp"
#include "support/db/transaction.hpp"
#include "support/tests/run_bounded.hpp"

namespace support::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::ManualClock;

Pool open_pool(PoolOptions options) {
  auto pool = Pool::open(std::move(options));
  if (!pool) ADD_FAILURE() << pool.error().full();
  return std::move(pool).value();
}

TEST(Pool, OpenMakesTheFirstConnectionOrFails) {
  testing::TempDir dir;
  auto pool = open_pool(PoolOptions{ConnectionOptions::file(dir / "eager.db")});
  EXPECT_EQ(pool.open_connections(), 1u);
  EXPECT_EQ(pool.idle_connections(), 1u);

  auto bad = Pool::open(PoolOptions{ConnectionOptions::file(dir / "no" / "such.db")});
  ASSERT_FALSE(bad);
  // The error comes from making the first connection, so a bad path shows up at open rather than
  // at the first acquire.
  EXPECT_EQ(bad.error().full(), "failed to open database: unable to open database file");
}

TEST(Pool, CloseShutsIdleAndReturnedConnectionsAndRefusesNewOnes) {
  testing::TempDir dir;
  auto pool = open_pool(PoolOptions{ConnectionOptions::file(dir / "closing.db")});
  auto in_use = pool.acquire();
  ASSERT_TRUE(in_use);
  // A second acquire while the first is still held opens a second connection.
  auto idle = pool.acquire();
  ASSERT_TRUE(idle);
  { auto returned = std::move(idle).value(); }
  // Two are open now: one held, and one given back and idle.
  EXPECT_EQ(pool.open_connections(), 2u);

  pool.close();
  EXPECT_EQ(pool.idle_connections(), 0u);
  // close shuts the idle one at once; the one in use stays open until it is given back.
  EXPECT_EQ(pool.open_connections(), 1u);  // the one still in use
  { auto returned = std::move(in_use).value(); }
  EXPECT_EQ(pool.idle_connections(), 0u);
  EXPECT_EQ(pool.open_connections(), 0u);

  auto after = pool.acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().full(), "the database is closed");
}

// How many descriptors of this process are open on `path`.
int descriptors_on(const std::filesystem::path& path) {
  // weakly_canonical resolves the path's symlinks, matching the resolved targets that
  // /proc/self/fd links point to.
  const auto target = std::filesystem::weakly_canonical(path);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // Errors are ignored: a descriptor closed during the walk gives an empty path, which never
    // matches.
    if (std::filesystem::read_symlink(entry.path(), ignored) == target) ++count;
  }
  return count;
}

// A closed pool is drained only once the connection that was in use at the
// close has really been closed: by then SQLite has let go of the database and
// removed its write-ahead log, so nothing of it can touch files made later
// under the same names.
TEST(Pool, WaitClosedReturnsOnlyWhenTheLastConnectionHasLetGoOfTheFiles) {
  testing::TempDir dir;
  const auto path = dir / "drained.db";
  auto pool = open_pool(PoolOptions{ConnectionOptions::file(path)});
  {
    auto db = pool.acquire();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->execute("CREATE TABLE t (x INTEGER)"));
  }
  // With no close called, wait_closed times out and returns false.
  EXPECT_FALSE(pool.wait_closed(1ms)) << "an open pool is not drained";

  std::promise<void> release;
  std::promise<void> holding;
  // The reader holds a connection across the close; holding tells the main thread it has it, and
  // release lets it finish.
  std::thread reader([&] {
    auto db = pool.acquire();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->execute("INSERT INTO t VALUES (1)"));
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  pool.close();
  // This short wait must fail, because the reader still holds its connection.
  EXPECT_FALSE(pool.wait_closed(20ms)) << "a connection in use is still open";
  EXPECT_GT(descriptors_on(path), 0);

  release.set_value();
  EXPECT_TRUE(pool.wait_closed(support::testing::kWaitLimit));
  EXPECT_EQ(descriptors_on(path), 0);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  reader.join();
}

TEST(Pool, FifthAcquireWaitsUntilOneIsReturned) {
  testing::TempDir dir;
  auto pool = open_pool(PoolOptions{ConnectionOptions::file(dir / "limit.db")});
  // optional lets one held connection be given back early with reset, without reshuffling the
  // vector.
  std::vector<std::optional<PooledConnection>> held;
  // The test expects the default options to allow four open connections.
  for (int i = 0; i < 4; ++i) {
    auto connection = pool.acquire();
    ASSERT_TRUE(connection) << connection.error().full();
    held.emplace_back(std::move(connection).value());
  }
  EXPECT_EQ(pool.open_connections(), 4u);

  auto fifth = std::async(std::launch::async, [&] { return pool.acquire(); });
  // Timing out after 200 ms is taken to mean the fifth acquire is blocked.
  EXPECT_EQ(fifth.wait_for(200ms), std::future_status::timeout);
  // Giving back the third held connection should wake the waiting acquire.
  held[2].reset();
  ASSERT_EQ(fifth.wait_for(support::testing::kWaitLimit), std::future_status::ready);
  auto connection = fifth.get();
  ASSERT_TRUE(connection) << connection.error().full();
  EXPECT_EQ(pool.open_connections(), 4u) << "the returned one was handed on, not a new one";
}

TEST(Pool, AcquireGivesUpAfterTheTimeout) {
  testing::TempDir dir;
  PoolOptions options{ConnectionOptions::file(dir / "timeout.db")};
  // One connection and a 100 ms timeout make the second acquire wait and then fail.
  options.max_connections = 1;
  options.acquire_timeout = 100ms;
  auto pool = open_pool(options);
  auto held = pool.acquire();
  ASSERT_TRUE(held);

  auto started = Clock::now();
  auto second = pool.acquire();
  ASSERT_FALSE(second);
  // The wait must last at least the full timeout, not return early.
  EXPECT_GE(Clock::now() - started, 100ms);
  EXPECT_EQ(second.error().full(),
            "no database connection became free within 100 ms (all 1 in use)");
}

TEST(Pool, ConnectionReturnedInsideATransactionIsRolledBack) {
  testing::TempDir dir;
  PoolOptions options{ConnectionOptions::file(dir / "abandoned.db")};
  options.max_connections = 1;
  auto pool = open_pool(options);
  {
    auto connection = pool.acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection.value()->execute("CREATE TABLE t (x)"));
    // An owner that began by hand and bailed out before COMMIT or ROLLBACK.
    ASSERT_TRUE(connection.value()->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(connection.value()->execute("INSERT INTO t VALUES (1)"));
  }
  auto connection = pool.acquire();
  ASSERT_TRUE(connection);
  auto& db = *connection.value();
  // The pool is expected to roll back the open transaction when the connection comes back.
  EXPECT_FALSE(db.in_transaction());

  // The write lock is free: another connection writes without waiting.
  auto other_options = ConnectionOptions::file(dir / "abandoned.db");
  // A zero busy timeout makes this connection fail at once if the write lock were still held.
  other_options.busy_timeout = 0ms;
  auto other = Connection::open(other_options);
  ASSERT_TRUE(other);
  auto wrote = other.value().execute("INSERT INTO t VALUES (2)");
  EXPECT_TRUE(wrote) << wrote.error().full();

  auto rows = db.query("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(rows && rows.value().step().value());
  // Only the other connection's 2 is in t, because the abandoned 1 was undone.
  EXPECT_EQ(rows.value().text(0), "2");
}

// While a pin holds a connection, every acquire on that thread hands it out
// again, inside its transaction; other threads, and the thread once the pin
// is over, get connections of their own.
TEST(Pool, APinnedConnectionIsHandedOutAgainOnItsThreadOnly) {
  testing::TempDir dir;
  auto pool = open_pool(PoolOptions{ConnectionOptions::file(dir / "pinned.db")});
  auto owner = pool.acquire();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner.value()->execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(owner.value()->execute("BEGIN IMMEDIATE"));
  ASSERT_TRUE(owner.value()->execute("INSERT INTO t VALUES (1)"));
  // count_on returns -1 when the query fails, after recording that as a test failure.
  const auto count_on = [&](PooledConnection& connection) {
    auto rows = connection->query("SELECT count(*) FROM t");
    EXPECT_TRUE(rows && rows.value().step().value());
    return rows ? rows.value().int64(0) : -1;
  };
  {
    // The pin lasts for this block, and owner keeps its open IMMEDIATE transaction the whole time.
    const PoolPin pin = pool.pin(owner.value());
    // Two rounds show that giving back a borrowed handle does not end the pin.
    for (int again = 0; again < 2; ++again) {
      auto borrowed = pool.acquire();
      ASSERT_TRUE(borrowed);
      EXPECT_EQ(&*borrowed.value(), &*owner.value());
      EXPECT_EQ(count_on(borrowed.value()), 1) << "the pinned transaction's own row";
    }
    // A thread other than the pinning one gets a separate connection and sees no uncommitted row.
    std::thread([&] {
      auto other = pool.acquire();
      ASSERT_TRUE(other);
      EXPECT_NE(&*other.value(), &*owner.value());
      EXPECT_EQ(count_on(other.value()), 0);
    }).join();
    EXPECT_TRUE(owner.value()->in_transaction()) << "a borrowed handle gives nothing back";
  }
  auto after = pool.acquire();
  ASSERT_TRUE(after);
  // Once the pin ends, a new acquire gets a different connection, since owner is still held.
  EXPECT_NE(&*after.value(), &*owner.value());
  // Committing releases the write lock owner took with BEGIN IMMEDIATE.
  ASSERT_TRUE(owner.value()->execute("COMMIT"));
}

TEST(Pool, ExpiredConnectionsAreClosed) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::optional<std::chrono::milliseconds> max_lifetime;
    bool hold_while_waiting;  // age the connection in use rather than idle
  };
  // 50 ms is the boundary: at 49 ms the connection stays open, and after one more millisecond
  // close_expired closes it.
  const Case cases[] = {
      {"idle too long", 50ms, std::nullopt, false},
      {"too old when returned", std::nullopt, 50ms, true},
      {"too old while idle", std::nullopt, 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // ManualClock lets the test move time itself, so expiry does not depend on real sleeps.
    ManualClock clock;
    PoolOptions options{ConnectionOptions::file(dir / "expiry.db")};
    options.idle_timeout = c.idle_timeout;
    options.max_lifetime = c.max_lifetime;
    options.clock = &clock;
    auto pool = open_pool(options);
    {
      auto connection = pool.acquire();
      ASSERT_TRUE(connection);
      // In the held case the 50 ms pass while the connection is in use, so it is already too old
      // when this block gives it back.
      if (c.hold_while_waiting) clock.advance(50ms);
    }
    if (!c.hold_while_waiting) {
      clock.advance(49ms);
      pool.close_expired();
      EXPECT_EQ(pool.open_connections(), 1u) << "not expired yet";
      clock.advance(1ms);
      pool.close_expired();
    }
    // In every case the connection is gone: closed on return in the held case, and by
    // close_expired in the others.
    EXPECT_EQ(pool.open_connections(), 0u);
    auto again = pool.acquire();
    ASSERT_TRUE(again) << "a new connection replaces it";
    EXPECT_EQ(pool.open_connections(), 1u);
  }
}

TEST(Pool, InMemoryPoolOfOneKeepsItsDatabase) {
  PoolOptions options{ConnectionOptions::memory()};
  options.max_connections = 1;
  // Expiry is turned off, so the only connection, and with it the in-memory database, is never
  // closed.
  options.idle_timeout = std::nullopt;
  options.max_lifetime = std::nullopt;
  auto pool = open_pool(options);
  {
    auto connection = pool.acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection.value()->execute("CREATE TABLE t (x)"));
  }
  auto connection = pool.acquire();
  ASSERT_TRUE(connection);
  // The insert succeeds only if table t survived, which means the same connection came back.
  EXPECT_TRUE(connection.value()->execute("INSERT INTO t VALUES (1)"));
}

TEST(Pool, ConcurrentReadThenWriteTransactionsLoseNoUpdate) {
  testing::TempDir dir;
  auto pool = open_pool(PoolOptions{ConnectionOptions::file(dir / "counter.db")});
  {
    auto connection = pool.acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection.value()->execute_script("CREATE TABLE counter (n INTEGER NOT NULL);"
                                           "INSERT INTO counter VALUES (0);"));
  }
  constexpr int kThreads = 8;
  constexpr int kIncrements = 50;
  // Each increment reads n and writes n + 1 inside one IMMEDIATE transaction, which takes the
  // write lock at BEGIN, so no two threads can read the same n.
  auto increment = [&]() -> Result<void> {
    TRY(auto connection, pool.acquire());
    auto& db = *connection;
    TRY(auto transaction, Transaction::begin(db, Begin::immediate));
    std::int64_t n = 0;
    {
      TRY(auto row, db.query("SELECT n FROM counter"));
      // Only a failure of step is checked, because the table always holds exactly one row.
      TRY(row.step());
      n = row.int64(0);
    }
    TRY(db.execute("UPDATE counter SET n = ?1", n + 1));
    return transaction.commit();
  };
  // Each future returns how many increments failed on its thread.
  std::vector<std::future<int>> failures;
  for (int t = 0; t < kThreads; ++t) {
    failures.push_back(std::async(std::launch::async, [&] {
      int failed = 0;
      for (int i = 0; i < kIncrements; ++i) {
        auto done = increment();
        if (!done) {
          ADD_FAILURE() << done.error().full();
          ++failed;
        }
      }
      return failed;
    }));
  }
  for (auto& f : failures) EXPECT_EQ(f.get(), 0);
  auto connection = pool.acquire();
  ASSERT_TRUE(connection);
  auto row = connection.value()->query("SELECT n FROM counter");
  ASSERT_TRUE(row && row.value().step().value());
  // 8 threads times 50 increments: the counter reads 400 only if no update was lost.
  EXPECT_EQ(row.value().int64(0), kThreads * kIncrements);
  // Eight threads still share no more than four connections.
  EXPECT_LE(pool.open_connections(), 4u);
}

}  // namespace
}  // namespace support::db
