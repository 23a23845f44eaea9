/*
 * Pins the session database schema: the five migration texts must match a line-by-line
 * reconstruction byte for byte. A fresh open must record each migration with its SHA-384 checksum,
 * turn on WAL and foreign keys, and add the lookup indexes. Other tests cover upgrading a partly
 * migrated database, refusing bookkeeping rows that do not match, naming a missing directory, and
 * the in-memory scratch log.
 */
#include "session-log/schema.hpp"
#include "session-log/tests/store_fixture.hpp"
#include "support/db/connection.hpp"
#include "support/db/migrations.hpp"
#include "support/hash.hpp"

#include <numeric>

namespace session_log::testing {
namespace {

// The migration texts as the schema documents them, one line at a time,
// joined here independently of the shipped constants.
std::string joined(std::initializer_list<std::string_view> lines) {
  // Every line, the last included, gets a trailing newline, so each text ends with one.
  std::string text;
  for (auto line : lines) (text += line) += '\n';
  return text;
}

// Entries are in version order, so index i is version i + 1.
const std::vector<std::string> kExpectedTexts = {
    joined({"CREATE TABLE events (", "    seq        INTEGER PRIMARY KEY,", "    stream     TEXT,",
            "    event_type TEXT NOT NULL,", "    payload    TEXT NOT NULL,",
            "    created_at TEXT NOT NULL", ");"}),
    joined({"-- jsonl record uuid \u2192 log seq; makes imports idempotent under re-reads",
            "CREATE TABLE jsonl_map (", "    uuid TEXT PRIMARY KEY,", "    seq  INTEGER NOT NULL", ");",
            "", "-- tail-watcher cursor: byte offset into the jsonl + active tip uuid",
            "CREATE TABLE import_state (", "    id          INTEGER PRIMARY KEY CHECK (id = 1),",
            "    byte_offset INTEGER NOT NULL,", "    tip_uuid    TEXT", ");"}),
    joined({"-- Durable intent for reconciling an ambiguous Codex thread/rollback result.",
            "-- A singleton row blocks further upstream work until thread/resume proves",
            "-- whether the requested turn removal happened.", "CREATE TABLE codex_pending_rollback (",
            "    singleton       INTEGER PRIMARY KEY CHECK (singleton = 1),",
            "    to_seq          INTEGER NOT NULL,", "    before_turn_ids TEXT NOT NULL,",
            "    after_turn_ids  TEXT NOT NULL", ");"}),
    joined({"-- Durable intent for a claude rewind asked for but not yet answered. The CLI",
            "-- writes its cut to the transcript as a `last-prompt` record marked",
            "-- `rewound`; if its answer never reaches the harness, the next start looks",
            "-- for that record past `jsonl_offset` to learn whether the cut happened.",
            "CREATE TABLE claude_pending_rewind (",
            "    singleton    INTEGER PRIMARY KEY CHECK (singleton = 1),",
            "    to_seq       INTEGER NOT NULL,", "    jsonl_offset INTEGER NOT NULL", ");"}),
    joined({"-- Where a transcript import stood once it had taken a record in: the tip",
            "-- uuid and its seq. A re-read that passes over the record goes on from",
            "-- there, so an import resumed after a crash makes the decisions that an",
            "-- uninterrupted one made. Keyed by the record's uuid, or by its position",
            "-- in the transcript for a record that has none.", "CREATE TABLE import_marks (",
            "    record   TEXT PRIMARY KEY,", "    tip_uuid TEXT,", "    tip_seq  INTEGER NOT NULL", ");"}),
};

TEST(Schema, TextsAreTheDocumentedBytes) {
  const auto migrations = store::session_migrations();
  ASSERT_EQ(migrations.size(), 5u);
  // Lengths are checked beside the content, so a change in either one shows up.
  const std::size_t sizes[] = {171, 363, 411, 466, 453};
  const char* descriptions[] = {"initial", "jsonl import", "codex pending rollback",
                                "claude pending rewind", "import marks"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(migrations[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(migrations[i].description, descriptions[i]);
    EXPECT_EQ(migrations[i].sql, kExpectedTexts[i]);
    EXPECT_EQ(migrations[i].sql.size(), sizes[i]);
  }
}

class SchemaTest : public StoreTest {};

TEST_F(SchemaTest, FreshOpenCreatesSchemaBookkeepingAndWal) {
  auto log = open();
  ASSERT_TRUE(log);
  // Two of the tables, tool_links and tool_links_state, appear in none of the five migration texts
  // above.
  EXPECT_EQ(scalar(*log, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                         "WHERE type = 'table' ORDER BY name)"),
            "claude_pending_rewind,codex_pending_rollback,events,import_marks,import_state,jsonl_map,"
            "schema_migrations,tool_links,tool_links_state");
  // Beside the migrations: the lookup indexes made on open (lookup_index_test).
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') "
                         "AND sql IS NOT NULL"),
            "2");
  // Opening switches the journal to WAL and enables foreign keys.
  EXPECT_EQ(scalar(*log, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*log, "PRAGMA foreign_keys"), "1");
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    const auto digest = support::sha384(kExpectedTexts[i]);
    // Each bookkeeping row must hold the SHA-384 of the expected text, success 1 and the
    // migration's description.
    EXPECT_EQ(scalar(*log, "SELECT lower(hex(checksum)) || '/' || success || '/' || description FROM "
                           "schema_migrations WHERE version = " + std::to_string(i + 1)),
              support::to_hex(digest) + "/1/" + std::string(store::session_migrations()[i].description));
  }
}

TEST_F(SchemaTest, ReopeningChangesNothing) {
  { ASSERT_TRUE(open()); }
  auto log = open();
  ASSERT_TRUE(log);
  // The second open finds all five applied and adds no bookkeeping rows.
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM schema_migrations"), "5");
}

TEST_F(SchemaTest, DatabaseAtVersionTwoGetsThreeAndFour) {
  {
    auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(db_file()));
    ASSERT_TRUE(connection);
    // Migrates the file outside the store up to version 2 only. The store's open then applies the
    // rest, giving versions 1 through 5.
    auto report = support::db::migrate(connection.value(), store::session_migrations().first(2));
    ASSERT_TRUE(report);
  }
  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(scalar(*log, "SELECT group_concat(version) FROM schema_migrations"), "1,2,3,4,5");
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM sqlite_master WHERE name = 'claude_pending_rewind'"), "1");
}

// Each case migrates a fresh file up to the given count, then tampers with the bookkeeping.
// connect_and_migrate must then refuse to run migrations.
TEST_F(SchemaTest, RefusesForeignBookkeeping) {
  struct Case {
    const char* name;
    std::size_t applied;  // migrations applied before tampering
    const char* tamper;
  };
  const Case cases[] = {
      {"unknown version", 5,
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (6, 'newer', 1, zeroblob(48), 1)"},
      {"changed checksum", 2, "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 2"},
      {"failed row", 2, "UPDATE schema_migrations SET success = 0 WHERE version = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "log.db";
    {
      auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(path));
      ASSERT_TRUE(connection);
      ASSERT_TRUE(support::db::migrate(connection.value(), store::session_migrations().first(c.applied)));
      ASSERT_TRUE(connection.value().execute_script(c.tamper));
    }
    auto log = store::connect_and_migrate(kSessionId, path);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "failed to run migrations");
    // Nothing beyond what was there was applied.
    auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(path));
    ASSERT_TRUE(connection);
    auto count = connection.value().query(
        "SELECT count(*) FROM sqlite_master WHERE name = 'claude_pending_rewind'");
    ASSERT_TRUE(count && count.value().step());
    // The table from version 4 exists only if the tampered file already had it, so a refused open
    // applies nothing new.
    EXPECT_EQ(count.value().int64(0), c.applied >= 4 ? 1 : 0);
  }
}

TEST_F(SchemaTest, MissingDirectoryNamesThePath) {
  const auto path = dir_.path() / "absent" / "log.db";
  auto log = store::connect_and_migrate(kSessionId, path);
  ASSERT_FALSE(log);
  // The error names the full path whose parent directory is missing.
  EXPECT_EQ(log.error().message(), "failed to open session db at " + path.string());
}

TEST_F(SchemaTest, ScratchLogIsMigratedAndInMemory) {
  // The scratch log runs all five migrations on an in-memory database, so the temporary directory
  // stays empty.
  auto log = store::open_scratch(kSessionId);
  ASSERT_TRUE(log) << log.error().full();
  EXPECT_EQ(scalar(*log.value(), "SELECT count(*) FROM schema_migrations WHERE success"), "5");
  EXPECT_EQ(scalar(*log.value(), "SELECT count(*) FROM events"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace session_log::testing
