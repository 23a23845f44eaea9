#include "session-log/catalog/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/tests/catalog_fixture.hpp"
#include "support/db/statement.hpp"

namespace session_log {
namespace {

using testing::file_bytes;
using testing::prepared;
using testing::raw_connection;
using testing::TempDir;

// One line per column: name, declared type, NOT NULL, default, primary-key position.
std::vector<std::string> columns(support::db::Connection& db, const std::string& table) {
  // table_info yields cid, name, type, notnull, dflt_value and pk in columns 0 to 5. The default
  // is the SQL text as declared, so a string default keeps its quotes, and pk is 0 for columns
  // outside the key.
  auto rows = prepared(db, "PRAGMA table_info(" + table + ")");
  std::vector<std::string> out;
  while (rows.step().value()) {
    out.push_back(
        rows.get<std::string>(1) + " " + rows.get<std::string>(2) +
        (rows.get<bool>(3) ? " notnull" : "") +
        (rows.is_null(4) ? "" : " default " + rows.get<std::string>(4)) +
        (rows.get<std::int64_t>(5) ? " pk" + std::to_string(rows.get<std::int64_t>(5)) : ""));
  }
  return out;
}

// One line per index: name, unique, origin, partial, then its columns.
std::vector<std::string> indexes(support::db::Connection& db, const std::string& table) {
  // index_list yields seq, name, unique, origin and partial. origin is c for CREATE INDEX, u for a
  // UNIQUE constraint and pk for a primary key.
  auto list = prepared(db, "PRAGMA index_list(" + table + ")");
  std::vector<std::string> out;
  while (list.step().value()) {
    auto name = list.get<std::string>(1);
    // SQLite names constraint indexes sqlite_autoindex_ followed by the table and a counter. Those
    // are shown as auto so the expectations do not depend on that naming.
    std::string line = (name.starts_with("sqlite_autoindex") ? std::string("auto") : name) +
                       (list.get<bool>(2) ? " unique" : "") + " " + list.get<std::string>(3) +
                       (list.get<bool>(4) ? " partial" : "");
    // index_info column 2 is the indexed column's name, listed in index order.
    auto info = prepared(db, "PRAGMA index_info(" + name + ")");
    while (info.step().value()) line += " " + info.get<std::string>(2);
    out.push_back(line);
  }
  // Sorting removes any dependence on the order in which index_list reports indexes.
  std::sort(out.begin(), out.end());
  return out;
}

struct MigrationRow {
  std::int64_t version;
  std::string description;
  bool success;
  std::vector<std::byte> checksum;
  std::int64_t execution_time;
  friend bool operator==(const MigrationRow&, const MigrationRow&) = default;
};

// Reads schema_migrations through a separate raw connection, ordered by version so that rows
// compare position by position.
std::vector<MigrationRow> bookkeeping(const std::filesystem::path& path) {
  auto db = raw_connection(path);
  auto rows = prepared(
      db,
      "SELECT version, description, success, checksum, execution_time FROM schema_migrations "
      "ORDER BY version");
  std::vector<MigrationRow> out;
  while (rows.step().value()) {
    out.push_back({rows.get<std::int64_t>(0), rows.get<std::string>(1), rows.get<bool>(2),
                   rows.get<std::vector<std::byte>>(3), rows.get<std::int64_t>(4)});
  }
  return out;
}

TEST(CatalogSchema, FreshFileRecordsAllFifteenVersions) {
  TempDir dir;
  auto path = dir / "catalog.db";
  ASSERT_TRUE(Catalog::open(path));

  auto rows = bookkeeping(path);
  // One description per migration, in version order from 1 to 15.
  const char* descriptions[] = {
      "sessions",        "effort",       "provider",          "projects",     "driver",
      "model",           "project tags", "liveness",          "idempotency",  "user defaults",
      "provider models", "uploads",      "uploads in flight", "title source", "mcp servers"};
  ASSERT_EQ(rows.size(), 15u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(descriptions[i]);
    EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].description, descriptions[i]);
    EXPECT_TRUE(rows[i].success);
    // Every applied version carries a 48-byte checksum.
    EXPECT_EQ(rows[i].checksum.size(), 48u);
  }
}

TEST(CatalogSchema, TablesHaveTheDeclaredColumnsAndConstraints) {
  TempDir dir;
  auto path = dir / "catalog.db";
  ASSERT_TRUE(Catalog::open(path));
  auto db = raw_connection(path);

  struct Case {
    const char* table;
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
  };
  // Each expected column line follows the format of columns() above, e.g. tags TEXT notnull
  // default '[]'. Each index line follows indexes(), e.g. auto unique u path for the UNIQUE
  // constraint on projects.path.
  const Case cases[] = {
      {"sessions",
       {"id TEXT pk1", "cwd TEXT notnull", "title TEXT", "claude_session_id TEXT",
        "skip_permissions INTEGER notnull default 0", "created_at TEXT notnull",
        "updated_at TEXT notnull", "effort TEXT", "provider TEXT", "project_id TEXT", "driver TEXT",
        "model TEXT", "keep_alive INTEGER notnull default 0", "title_source TEXT",
        "mcp_servers TEXT"},
       {"auto unique pk id"}},
      {"projects",
       {"id TEXT pk1", "name TEXT notnull", "path TEXT notnull", "created_at TEXT notnull",
        "updated_at TEXT notnull", "tags TEXT notnull default '[]'"},
       {"auto unique pk id", "auto unique u path"}},
      {"session_crons",
       {"session_id TEXT notnull pk1", "cron_id TEXT notnull pk2", "schedule TEXT notnull",
        "recurring INTEGER notnull", "prompt TEXT", "updated_at TEXT notnull"},
       {"auto unique pk session_id cron_id"}},
      {"idempotency",
       {"key TEXT pk1", "status_code INTEGER", "content_type TEXT", "response BLOB",
        "created_at TEXT notnull", "completed_at TEXT"},
       {"auto unique pk key", "idempotency_completed c partial completed_at"}},
      {"user_defaults",
       {"user_id TEXT pk1", "driver TEXT", "provider TEXT", "model TEXT", "effort TEXT",
        "skip_permissions INTEGER", "created_at TEXT notnull", "updated_at TEXT notnull"},
       {"auto unique pk user_id"}},
      {"provider_models",
       {"provider TEXT pk1", "endpoint TEXT notnull", "models TEXT notnull",
        "fetched_at TEXT notnull"},
       {"auto unique pk provider"}},
      {"uploads",
       {"session_id TEXT notnull pk1", "blob TEXT notnull pk2", "filename TEXT notnull pk3",
        "mime TEXT notnull", "size_bytes INTEGER notnull", "path TEXT notnull",
        "created_at TEXT notnull"},
       {"auto unique pk session_id blob filename", "uploads_by_blob c blob",
        "uploads_by_session c session_id"}},
      {"uploads_in_flight",
       {"id TEXT pk1", "session_id TEXT notnull", "filename TEXT notnull", "staging TEXT notnull",
        "started_at TEXT notnull"},
       {"auto unique pk id", "uploads_in_flight_by_start c started_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columns(db, c.table), c.columns);
    auto expected = c.indexes;
    // indexes() returns its lines sorted, so the expectation is sorted the same way before
    // comparing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(indexes(db, c.table), expected);
  }

  // The only foreign key: a session's project.
  auto fk = prepared(db, "PRAGMA foreign_key_list(sessions)");
  // foreign_key_list yields the referenced table, the local column and the referenced column in
  // columns 2, 3 and 4.
  ASSERT_TRUE(fk.step().value());
  EXPECT_EQ(fk.get<std::string>(2), "projects");
  EXPECT_EQ(fk.get<std::string>(3), "project_id");
  EXPECT_EQ(fk.get<std::string>(4), "id");
  // A second step that finds no row confirms that sessions has exactly this one foreign key.
  EXPECT_FALSE(fk.step().value());

  // Table names are sorted before joining, so the exact string shows that no table is extra or
  // missing.
  auto tables = prepared(
      db,
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = 'table' "
      "ORDER BY name)");
  ASSERT_TRUE(tables.step().value());
  EXPECT_EQ(tables.get<std::string>(0),
            "idempotency projects provider_models schema_migrations session_crons sessions "
            "uploads uploads_in_flight user_defaults");
}

TEST(CatalogSchema, ReopeningAppliesNothing) {
  TempDir dir;
  auto path = dir / "catalog.db";
  ASSERT_TRUE(Catalog::open(path));
  auto rows_before = bookkeeping(path);
  auto bytes_before = file_bytes(path);

  ASSERT_TRUE(Catalog::open(path));
  EXPECT_EQ(bookkeeping(path), rows_before);
  // Comparing the raw file bytes shows that the second open wrote nothing at all, not merely no
  // new migration rows.
  EXPECT_EQ(file_bytes(path), bytes_before);
}

TEST(CatalogSchema, NewerOrEditedDatabaseIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    const char* tamper;
  };
  // One case adds version 16, beyond the fifteen this program knows. The other replaces version
  // 7's checksum so that it no longer matches the program's migration 7.
  const Case cases[] = {
      {"version written by a newer daemon",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
       " VALUES (16, 'from the future', TRUE, x'00', 1)"},
      {"applied version whose text differs from the program's",
       "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "catalog.db";
    ASSERT_TRUE(Catalog::open(path));
    ASSERT_TRUE(raw_connection(path).execute_script(c.tamper));
    auto rows_before = bookkeeping(path);
    auto bytes_before = file_bytes(path);

    auto reopened = Catalog::open(path);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message(), "failed to run catalog migrations");
    EXPECT_EQ(bookkeeping(path), rows_before);
    // The refusal leaves both the bookkeeping rows and the file bytes exactly as the tampering
    // left them.
    EXPECT_EQ(file_bytes(path), bytes_before);
  }
}

TEST(CatalogSchema, UnopenableFileNamesItsPath) {
  TempDir dir;
  // The parent directory does not exist, so the file cannot be created.
  auto path = dir / "missing" / "catalog.db";
  auto opened = Catalog::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "failed to open catalog at " + path.string());
  EXPECT_GT(opened.error().chain().size(), 1u) << "the database error is kept as the cause";
}

TEST(CatalogSchema, SessionNamingNoProjectIsRefused) {
  TempDir dir;
  auto path = dir / "catalog.db";
  ASSERT_TRUE(Catalog::open(path));
  auto db = raw_connection(path);
  auto inserted = db.execute(
      "INSERT INTO sessions (id, cwd, project_id, created_at, updated_at) "
      "VALUES ('s', '/tmp', 'no-such-project', 't', 't')");
  // The insert fails because project_id names no existing project.
  EXPECT_FALSE(inserted);
}

TEST(CatalogSchema, EveryTextEndsWithOneLineFeed) {
  for (const auto& migration : catalog_migrations()) {
    SCOPED_TRACE(migration.description);
    // Each migration text must be non-empty, end with a line feed, and contain no carriage return
    // or tab.
    ASSERT_FALSE(migration.sql.empty());
    EXPECT_EQ(migration.sql.back(), '\n');
    EXPECT_EQ(migration.sql.find('\r'), std::string_view::npos);
    EXPECT_EQ(migration.sql.find('\t'), std::string_view::npos);
  }
}

}  // namespace
}  // namespace session_log
