/*
 * Tests Statement binding and reading, and the connection's statement cache, against in-memory
 * SQLite databases, plus a shared file in a temporary directory for the snapshot case. The value
 * tests insert through a table with no declared type, so typeof() reports the storage class each
 * bind produced, and then read the value back through typed getters. The cache tests compare raw
 * sqlite3_stmt handles and SQLite's per-statement run counter to tell a reused statement from a
 * freshly prepared one. Errors are checked by their exact full message text.
 */
#include "support/db/statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "support/db/connection.hpp"
#include "support/db/tests/temp_dir.hpp"

namespace support::db {
namespace {

using namespace std::string_view_literals;

Connection memory() {
  auto connection = Connection::open(ConnectionOptions::memory());
  // A failed open is recorded as a test failure together with the error's full message.
  if (!connection) ADD_FAILURE() << connection.error().full();
  return std::move(connection).value();
}

// Copies every byte the view covers, embedded NULs included, because the view carries its own
// length; bytes("\0x\0\0y"sv) therefore has 5 elements.
std::vector<std::byte> bytes(std::string_view text) {
  auto span = std::as_bytes(std::span(text));
  return {span.begin(), span.end()};
}

// How many times SQLite has run this statement object: a statement that was
// prepared anew starts again from 0.
int runs(const Statement& statement) {
  // The final argument 0 reads the counter without resetting it, so calling this more than once in
  // a test gives consistent numbers.
  return sqlite3_stmt_status(statement.handle(), SQLITE_STMTSTATUS_RUN, 0);
}

// Each case binds ?1 one way, stores the value in a table, and then checks both SQLite's storage
// class and the typed read back.
TEST(Statement, ValuesOfEveryKindRoundTripThroughATable) {
  struct Case {
    const char* name;
    std::function<Result<void>(Statement&)> bind;  // binds ?1
    const char* stored_type;
    std::function<void(const Statement&)> check;  // reads column 0
  };
  // The sv literal keeps the NUL; built from a plain const char*, the string would stop at it and
  // hold only "a" instead of the three bytes a, NUL, b.
  const std::string text_with_nul("a\0b"sv);
  const auto blob_with_nuls = bytes("\0x\0\0y"sv);
  // A vector of uint8_t binds as a blob rather than as numbers: its case expects storage class
  // blob and reads byte 1 back as 255.
  const std::vector<std::uint8_t> octets{0, 255, 0};
  const Case cases[] = {
      {"largest integer",
       [](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::max()); }, "integer",
       [](const Statement& s) { EXPECT_EQ(s.int64(0), std::numeric_limits<std::int64_t>::max()); }},
      {"smallest integer",
       [](Statement& s) { return s.bind(1, std::numeric_limits<std::int64_t>::min()); }, "integer",
       [](const Statement& s) { EXPECT_EQ(s.int64(0), std::numeric_limits<std::int64_t>::min()); }},
      {"int and bool", [](Statement& s) { return s.bind(1, true); }, "integer",
       [](const Statement& s) {
         // The bool true is stored as the integer 1 and reads back through either getter.
         EXPECT_TRUE(s.get<bool>(0));
         EXPECT_EQ(s.int64(0), 1);
       }},
      {"unsigned that fits", [](Statement& s) { return s.bind(1, std::uint32_t{4000000000u}); },
       "integer", [](const Statement& s) { EXPECT_EQ(s.int64(0), 4000000000); }},
      {"double", [](Statement& s) { return s.bind(1, 0.1); }, "real",
       [](const Statement& s) { EXPECT_EQ(s.real(0), 0.1); }},
      {"text", [](Statement& s) { return s.bind(1, "héllo"); }, "text",
       [](const Statement& s) { EXPECT_EQ(s.get<std::string>(0), "héllo"); }},
      {"text with a NUL inside", [&](Statement& s) { return s.bind(1, text_with_nul); }, "text",
       [&](const Statement& s) { EXPECT_EQ(s.text(0), text_with_nul); }},
      {"empty text is not NULL", [](Statement& s) { return s.bind(1, std::string_view()); }, "text",
       [](const Statement& s) {
         // A zero-length string_view binds empty text, not NULL, so the optional getter is engaged
         // and holds "".
         EXPECT_EQ(s.get<std::optional<std::string>>(0), std::optional<std::string>(""));
       }},
      {"blob with NULs",
       [&](Statement& s) { return s.bind(1, std::span<const std::byte>(blob_with_nuls)); }, "blob",
       [&](const Statement& s) { EXPECT_EQ(s.get<std::vector<std::byte>>(0), blob_with_nuls); }},
      {"blob of octets", [&](Statement& s) { return s.bind(1, octets); }, "blob",
       [&](const Statement& s) {
         auto read = s.blob(0);
         // The size is asserted before indexing, so a short read fails the case instead of reading
         // past the end.
         ASSERT_EQ(read.size(), 3u);
         EXPECT_EQ(std::to_integer<int>(read[1]), 255);
       }},
      {"empty blob is not NULL",
       [](Statement& s) { return s.bind(1, std::span<const std::byte>()); }, "blob",
       [](const Statement& s) {
         // A zero-length span binds an empty blob rather than NULL, so the optional getter is
         // engaged but empty.
         auto read = s.get<std::optional<std::vector<std::byte>>>(0);
         ASSERT_TRUE(read.has_value());
         EXPECT_TRUE(read->empty());
       }},
      {"nullopt", [](Statement& s) { return s.bind(1, std::nullopt); }, "null",
       [](const Statement& s) {
         // A NULL reads as nullopt through an optional getter of any element type, here both
         // integer and string_view.
         EXPECT_TRUE(s.is_null(0));
         EXPECT_EQ(s.get<std::optional<std::int64_t>>(0), std::nullopt);
         EXPECT_EQ(s.get<std::optional<std::string_view>>(0), std::nullopt);
       }},
      {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::string>()); },
       "null",
       [](const Statement& s) { EXPECT_EQ(s.get<std::optional<double>>(0), std::nullopt); }},
      {"optional with a value",
       [](Statement& s) { return s.bind(1, std::optional<std::int64_t>(7)); }, "integer",
       [](const Statement& s) { EXPECT_EQ(s.get<std::optional<std::int64_t>>(0), 7); }},
  };
  auto db = memory();
  ASSERT_TRUE(db.execute("CREATE TABLE v (value)"));  // no declared type: stored as bound
  for (const auto& c : cases) {
    // Names the case in any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    // Clearing the table first leaves exactly one row per case, which the final step relies on
    // when it expects no second row.
    ASSERT_TRUE(db.execute("DELETE FROM v"));
    {
      // The insert lives in its own block, so it is finished and released before the select reads
      // the table.
      auto insert = db.prepare("INSERT INTO v (value) VALUES (?1)");
      ASSERT_TRUE(insert);
      auto bound = c.bind(insert.value());
      ASSERT_TRUE(bound) << bound.error().full();
      ASSERT_TRUE(insert.value().run());
    }
    // Column 1 gives the storage class the bind produced; for example, 0.1 gives "real" and true
    // gives "integer".
    auto select = db.query("SELECT value, typeof(value) FROM v");
    ASSERT_TRUE(select);
    auto& row = select.value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.text(1), c.stored_type);
    c.check(row);
    // A second step finding no row confirms that the DELETE left only this case's row.
    EXPECT_FALSE(row.step().value());
  }
}

TEST(Statement, BindAllNumbersTheParametersInOrder) {
  auto db = memory();
  // The arguments bind ?1, ?2 and ?3 in order; ?2 appears twice in the SQL, so "two" is read at
  // both columns 1 and 3.
  auto row = db.query("SELECT ?1, ?2, ?3, ?2", std::int64_t{1}, "two", std::nullopt);
  ASSERT_TRUE(row) << row.error().full();
  ASSERT_TRUE(row.value().step().value());
  EXPECT_EQ(row.value().int64(0), 1);
  EXPECT_EQ(row.value().text(1), "two");
  EXPECT_TRUE(row.value().is_null(2));
  EXPECT_EQ(row.value().text(3), "two");
}

// bind_all copies text and blob values when it binds, while bind_all_borrowed leaves SQLite
// reading the caller's buffers, so edits made before the step show up only in the borrowed case.
TEST(Statement, BorrowedTextAndBlobsAreReadWhereTheyLieAtTheStep) {
  auto db = memory();
  struct Case {
    const char* name;
    bool borrowed;
    const char* text;  // what the step reads after the caller's buffers changed
  };
  const Case cases[] = {
      {"copied at bind time", false, "before"},
      {"borrowed", true, "AFTER!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto statement = db.prepare("SELECT ?1, ?2");
    ASSERT_TRUE(statement) << statement.error().full();
    // "before" and "AFTER!" are both 6 bytes, so overwriting keeps the same storage and length
    // that the borrowed bind points at.
    std::string text = "before";
    std::vector<std::byte> blob = bytes("before");
    const std::span<const std::byte> blob_view(blob);
    auto bound = c.borrowed ? statement.value().bind_all_borrowed(std::string_view(text), blob_view)
                            : statement.value().bind_all(std::string_view(text), blob_view);
    ASSERT_TRUE(bound) << bound.error().full();
    text.replace(0, text.size(), "AFTER!");  // the same storage, other bytes
    const auto after = bytes("AFTER!");
    // Writes into the blob's existing storage without resizing it, so the borrowed span stays
    // valid.
    std::copy(after.begin(), after.end(), blob.begin());
    ASSERT_TRUE(statement.value().step().value());
    EXPECT_EQ(statement.value().text(0), c.text);
    // The blob column is expected to hold the same bytes as the text column for each case.
    EXPECT_EQ(statement.value().get<std::vector<std::byte>>(1), bytes(c.text));
  }
}

TEST(Statement, BindingErrors) {
  auto db = memory();
  auto statement = db.prepare("SELECT ?1");
  ASSERT_TRUE(statement);
  // Index 2 is past the statement's only parameter; the message wraps SQLite's range error.
  auto out_of_range = statement.value().bind(2, std::int64_t{1});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().full(), "failed to bind parameter ?2: column index out of range");

  // The largest uint64 is above the largest int64, so it is refused; a uint32 such as 4000000000
  // fits and binds normally.
  auto too_big = statement.value().bind(1, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().full(), "integer parameter ?1 is out of range");

  // The first value binds and the second fails, reported with the same message as a direct
  // out-of-range bind.
  auto too_many = db.query("SELECT ?1", 1, 2);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().full(), "failed to bind parameter ?2: column index out of range");
}

TEST(Statement, PrepareErrors) {
  auto db = memory();
  struct Case {
    const char* name;
    std::string_view sql;
    std::string error;
  };
  const Case cases[] = {
      {"syntax", "SELEC 1", "failed to prepare statement: near \"SELEC\": syntax error"},
      {"two statements", "SELECT 1; SELECT 2",
       "failed to prepare statement: the text holds more than one statement"},
      {"nothing", "  -- only a comment",
       "failed to prepare statement: the text holds no statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto statement = db.prepare(c.sql);
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().full(), c.error);
  }
  // A trailing comment after a single statement does not count as a second statement.
  EXPECT_TRUE(db.prepare("SELECT 1; -- trailing comment\n")) << "trailing comments are fine";
  // Only the successful prepare stays in the cache; the three failed ones add nothing.
  EXPECT_EQ(db.cached_statements(), 1u);
}

TEST(StatementCache, ReusesTheStatementResetAndWithBindingsCleared) {
  auto db = memory();
  constexpr std::string_view kSql =
      "WITH s (value) AS (VALUES (1), (2), (3)) SELECT value FROM s WHERE ?1 IS NULL OR value = ?1";
  sqlite3_stmt* handle = nullptr;
  {
    auto first = db.query(kSql, 2);
    ASSERT_TRUE(first) << first.error().full();
    // The handle is saved so it can be compared after `first` has gone.
    handle = first.value().handle();
    ASSERT_TRUE(first.value().step().value());
    EXPECT_EQ(first.value().int64(0), 2);
    // Dropped in the middle of its rows.
  }
  auto second = db.prepare(kSql);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().handle(), handle);
  // A run count of 1 shows the same statement object was reused, not prepared again.
  EXPECT_EQ(runs(second.value()), 1) << "prepared once, run once before";
  std::vector<std::int64_t> values;
  while (second.value().step().value()) values.push_back(second.value().int64(0));
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 3})) << "from the first row, ?1 unbound";
}

// While one statement for a text is still alive, a second use of the same text gets a separate
// handle, and each keeps its own binding.
TEST(StatementCache, OverlappingUsesOfOneTextGetTheirOwnStatements) {
  auto db = memory();
  constexpr std::string_view kSql = "SELECT ?1";
  auto outer = db.query(kSql, "outer");
  auto inner = db.query(kSql, "inner");
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(outer.value().handle(), inner.value().handle());
  ASSERT_TRUE(outer.value().step().value());
  ASSERT_TRUE(inner.value().step().value());
  EXPECT_EQ(outer.value().text(0), "outer");
  EXPECT_EQ(inner.value().text(0), "inner");
  // The cache still reports one entry after two live statements for the one text.
  EXPECT_EQ(db.cached_statements(), 1u);
}

TEST(StatementCache, EvictsTheLeastRecentlyUsedWhenFull) {
  auto options = ConnectionOptions::memory();
  options.statement_cache_capacity = 2;
  auto opened = Connection::open(options);
  ASSERT_TRUE(opened);
  auto& db = opened.value();
  // Returns the run counter: 1 means the statement was freshly prepared, and a higher number means
  // it came from the cache.
  auto use = [&](std::string_view sql) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement.value().run());
    return runs(statement.value());
  };
  EXPECT_EQ(use("SELECT 'a'"), 1);
  EXPECT_EQ(use("SELECT 'b'"), 1);
  EXPECT_EQ(use("SELECT 'a'"), 2);  // 'b' is now the least recently used
  EXPECT_EQ(use("SELECT 'c'"), 1);  // evicts 'b'
  // After 'c' the cache holds 'a' and 'c'.
  EXPECT_EQ(db.cached_statements(), 2u);
  EXPECT_EQ(use("SELECT 'a'"), 3) << "kept";
  EXPECT_EQ(use("SELECT 'b'"), 1) << "prepared again";
}

TEST(StatementCache, AStatementDroppedMidwayHoldsNoSnapshot) {
  // In WAL mode an unfinished read keeps its snapshot; a cached statement that
  // went back to the cache without a reset would hide later commits from its
  // connection.
  testing::TempDir dir;
  // Two connections open the same file, so one can commit while the other reads.
  auto reader = Connection::open(ConnectionOptions::file(dir / "snap.db"));
  auto writer = Connection::open(ConnectionOptions::file(dir / "snap.db"));
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(writer.value().execute_script("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);"));
  {
    auto rows = reader.value().query("SELECT x FROM t");
    ASSERT_TRUE(rows);
    // The reader stops after the first of two rows, leaving its read unfinished when the statement
    // is dropped.
    ASSERT_TRUE(rows.value().step().value());
  }
  ASSERT_TRUE(writer.value().execute("INSERT INTO t VALUES (3)"));
  auto count = reader.value().query("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count.value().step().value());
  // A count of 3 shows the reader sees the writer's later commit.
  EXPECT_EQ(count.value().int64(0), 3);
}

}  // namespace
}  // namespace support::db
