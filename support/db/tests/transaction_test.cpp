#include "support/db/transaction.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/db/connection.hpp"
#include "support/db/tests/connect.hpp"
#include "support/db/tests/temp_dir.hpp"
#include "support/tests/run_bounded.hpp"

namespace support::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::connect;

std::int64_t counter(Connection& connection) {
  auto row = connection.query("SELECT n FROM counter");
  EXPECT_TRUE(row && row.value().step().value());
  return row ? row.value().int64(0) : -1;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        a.execute_script("CREATE TABLE counter (n INTEGER NOT NULL);"
                         "INSERT INTO counter VALUES (0);"));
  }
  testing::TempDir dir;
  Connection a = connect(dir / "tx.db");
  Connection b = connect(dir / "tx.db");
};

TEST_F(TransactionTest, EndsInRollbackUnlessCommitted) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "left uncommitted");
    ASSERT_TRUE(a.execute("UPDATE counter SET n = 0"));
    {
      auto transaction = Transaction::begin(a);
      ASSERT_TRUE(transaction);
      ASSERT_TRUE(a.execute("UPDATE counter SET n = 5"));
      EXPECT_TRUE(a.in_transaction());
      if (commit) {
        ASSERT_TRUE(transaction.value().commit());
      }
    }
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(counter(b), commit ? 5 : 0);
  }
}

// A reads the counter inside a transaction, B increments it meanwhile, then
// A writes what it read plus one.
TEST_F(TransactionTest, ReadThenWriteWithAnotherCommitInBetween) {
  struct Case {
    const char* name;
    Begin mode;
    bool write_succeeds;
    std::int64_t final_count;
  };
  const Case cases[] = {
      // The snapshot is stale once B commits: A's write fails at once, and
      // the busy time-out cannot help. This is why such transactions begin
      // IMMEDIATE.
      {"deferred", Begin::deferred, false, 1},
      // B waits for A's write lock; both increments land.
      {"immediate", Begin::immediate, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a.execute("UPDATE counter SET n = 0"));
    auto transaction = Transaction::begin(a, c.mode);
    ASSERT_TRUE(transaction);
    std::int64_t seen = counter(a);

    auto other =
        std::async(std::launch::async, [&] { return b.execute("UPDATE counter SET n = n + 1"); });
    // A deferred reader lets B finish, which A's write must come after; an
    // immediate one makes it wait, which gives nothing to wait for but a
    // while for B to start waiting.
    if (c.write_succeeds) {
      other.wait_for(300ms);
    } else {
      ASSERT_EQ(other.wait_for(support::testing::kWaitLimit), std::future_status::ready);
    }

    auto started = Clock::now();
    auto write = a.execute("UPDATE counter SET n = ?1", seen + 1);
    EXPECT_LT(Clock::now() - started, 1s);
    if (c.write_succeeds) {
      ASSERT_TRUE(write) << write.error().full();
      ASSERT_TRUE(transaction.value().commit());
    } else {
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().full(), "failed to run statement: database is locked");
      EXPECT_EQ(a.extended_error_code(), SQLITE_BUSY_SNAPSHOT);
      ASSERT_TRUE(transaction.value().rollback());
    }
    auto b_result = other.get();
    ASSERT_TRUE(b_result) << b_result.error().full();
    EXPECT_EQ(counter(a), c.final_count);
  }
}

TEST_F(TransactionTest, ImmediateBeginWaitsForAnotherWriterToCommit) {
  auto held = Transaction::begin(b, Begin::immediate);
  ASSERT_TRUE(held);
  ASSERT_TRUE(b.execute("UPDATE counter SET n = 1"));

  auto increment = std::async(std::launch::async, [&]() -> Result<std::int64_t> {
    TRY(auto transaction, Transaction::begin(a, Begin::immediate));
    std::int64_t seen = counter(a);
    TRY(a.execute("UPDATE counter SET n = ?1", seen + 1));
    TRY(transaction.commit());
    return seen;
  });
  EXPECT_EQ(increment.wait_for(200ms), std::future_status::timeout) << "A waits for the lock";
  ASSERT_TRUE(held.value().commit());

  auto seen = increment.get();
  ASSERT_TRUE(seen) << seen.error().full();
  EXPECT_EQ(seen.value(), 1) << "A read after B's commit";
  EXPECT_EQ(counter(b), 2);
}

}  // namespace
}  // namespace support::db
