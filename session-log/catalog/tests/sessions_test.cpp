/*
 * Exercises the catalog's session functions against the fixture's database and clock. It covers
 * opening and reopening a session, which operations move `updated_at`, the column setters, listing
 * order, absent and corrupt rows, project links, and deleting a session with its dependent rows.
 * Each test calls catalog functions, then checks the outcome through `catalog::session` (via
 * `row`) or by querying tables directly through `raw()`. The same raw access also plants rows or
 * triggers that no catalog function would write. Time moves only when a test calls `advance`, so
 * every expected stamp follows from the fixture's start.
 */
#include "session-log/catalog/sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;
using testing::prepared;

using testing::kSession;
// A second session whose rows must survive when `kSession` is deleted.
const support::Uuid kOther = support::Uuid::parse("0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0c").value();

// Builds an open request with every launch setting filled in, so a later reopen that leaves them
// unset visibly clears each one.
OpenSession codex_session(const support::Uuid& id) {
  return {.id = id,
          .cwd = "/work/a",
          .skip_permissions = true,
          .provider = "zenith",
          .model = "m-large",
          .effort = "high",
          .driver = "codex"};
}

class CatalogSessions : public CatalogTest {
 protected:
  // Looks a session up through the catalog. A failed lookup or a missing row is recorded as a
  // non-fatal failure, and a default `SessionRow` is returned so the caller's comparison fails too
  // instead of the test stopping here.
  SessionRow row(const support::Uuid& id) {
    auto found = catalog::session(catalog(), id);
    EXPECT_TRUE(found) << found.error().full();
    EXPECT_TRUE(found.value().has_value());
    return found.value().value_or(SessionRow{});
  }
  // Runs SQL on a separate raw connection, bypassing the catalog functions, to plant state
  // directly; the ASSERT only ends this helper, not the calling test.
  void sql(const std::string& text) {
    auto db = raw();
    ASSERT_TRUE(db.execute_script(text)) << text;
  }
};

// The clock has not been advanced, so creation and update stamps are both exactly the fixture's
// start time.
TEST_F(CatalogSessions, OpenSessionCreatesTheRowWithBothTimesNow) {
  ASSERT_TRUE(catalog::upsert_open_session(catalog(), codex_session(kSession)));
  EXPECT_EQ(row(kSession), (SessionRow{.id = kSession,
                                       .cwd = "/work/a",
                                       .skip_permissions = true,
                                       .effort = "high",
                                       .model = "m-large",
                                       .provider = "zenith",
                                       .driver = "codex",
                                       .created_at = "2026-03-01T12:00:00+00:00",
                                       .updated_at = "2026-03-01T12:00:00+00:00"}));
}

// Reopening an existing session must overwrite only the launch settings (cwd, permissions,
// provider, model, effort, driver) and leave the Claude session id, keep-alive, title, title
// source, MCP servers and both stamps untouched.
TEST_F(CatalogSessions, ReopeningReplacesLaunchSettingsAndKeepsTheRest) {
  ASSERT_TRUE(catalog::upsert_open_session(catalog(), codex_session(kSession)));
  ASSERT_TRUE(catalog::set_claude_session_id(catalog(), kSession, "thread-1"));
  ASSERT_TRUE(catalog::set_keep_alive(catalog(), kSession, true));
  // No WHERE clause is needed because the table holds only this one session.
  sql("UPDATE sessions SET title = 'Kept', title_source = 'harness', mcp_servers = '{\"a\":{}}'");
  auto before = row(kSession);

  // The clock moves before the reopen so that an unchanged `updated_at` in `expected` (copied from
  // `before`) proves the reopen did not restamp it.
  advance(5s);
  OpenSession claude = {.id = kSession, .cwd = "/work/b", .skip_permissions = false};
  ASSERT_TRUE(catalog::upsert_open_session(catalog(), claude));

  auto after = row(kSession);
  auto expected = before;
  expected.cwd = "/work/b";
  expected.skip_permissions = false;
  expected.provider.reset();
  expected.model.reset();
  expected.effort.reset();
  expected.driver.reset();  // a Claude-driven session stores NULL
  EXPECT_EQ(after, expected);
  // The title source and MCP servers are read straight from the table to confirm they were kept.
  auto db = raw();
  auto kept = prepared(db, "SELECT title_source, mcp_servers FROM sessions");
  ASSERT_TRUE(kept.step().value());
  EXPECT_EQ(kept.get<std::string>(0), "harness");
  EXPECT_EQ(kept.get<std::string>(1), "{\"a\":{}}");
}

// A table of operations and whether each one restamps `updated_at`: setting launch settings and
// touching do, while linking ids, keep-alive, projects and reopening an existing row do not.
TEST_F(CatalogSessions, OnlySettingsAndActivityMoveUpdatedAt) {
  struct Case {
    const char* name;
    std::function<support::Result<void>(Catalog&)> run;
    bool moves;
  };
  // A project id that is inserted below, so `set_session_project` finds an existing project to
  // link to.
  const auto project = support::Uuid::parse("0190f5a4-0000-7000-8000-000000000001").value();
  const Case cases[] = {
      {"upsert_session",
       [](Catalog& c) { return catalog::upsert_session(c, kSession, "/x", true); }, true},
      {"set_model", [](Catalog& c) { return catalog::set_model(c, kSession, "m2"); }, true},
      {"set_provider",
       [](Catalog& c) { return catalog::set_provider(c, kSession, std::nullopt, "m2"); }, true},
      {"set_effort", [](Catalog& c) { return catalog::set_effort(c, kSession, "low"); }, true},
      {"touch_session", [](Catalog& c) { return catalog::touch_session(c, kSession); }, true},
      {"set_claude_session_id",
       [](Catalog& c) { return catalog::set_claude_session_id(c, kSession, "abc"); }, false},
      {"set_keep_alive", [](Catalog& c) { return catalog::set_keep_alive(c, kSession, true); },
       false},
      {"set_session_project",
       [&](Catalog& c) { return catalog::set_session_project(c, kSession, project); }, false},
      {"upsert_open_session on an existing row",
       [](Catalog& c) { return catalog::upsert_open_session(c, codex_session(kSession)); }, false},
  };
  // The project row must exist before the loop; linking to a missing project leaves the link
  // unset, as `ProjectLinkNeedsAnExistingProject` shows.
  sql("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('" +
      project.to_string() + "', 'p', '/p', 't', 't')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pass creates the row; later passes reopen it, which per the last case leaves the
    // stamp alone. The stamp is then overwritten with a sentinel so any write by `c.run` is
    // detectable.
    ASSERT_TRUE(catalog::upsert_open_session(catalog(), codex_session(kSession)));
    sql("UPDATE sessions SET updated_at = 'before'");
    // Advancing guarantees a restamp would differ from any earlier time, not only from the
    // sentinel.
    advance(1s);
    auto ran = c.run(catalog());
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(row(kSession).updated_at != "before", c.moves);
  }
}

// `set_provider(…, "other", nullopt)` sets the provider and clears the model,
// `set_effort(nullopt)` clears effort, and `upsert_session` rewrites cwd and the permission flag
// of the existing row.
TEST_F(CatalogSessions, SettersWriteTheirColumns) {
  ASSERT_TRUE(catalog::upsert_open_session(catalog(), codex_session(kSession)));
  ASSERT_TRUE(catalog::set_provider(catalog(), kSession, "other", std::nullopt));
  ASSERT_TRUE(catalog::set_effort(catalog(), kSession, std::nullopt));
  ASSERT_TRUE(catalog::upsert_session(catalog(), kSession, "/moved", false));
  auto got = row(kSession);
  EXPECT_EQ(got.provider, "other");
  EXPECT_EQ(got.model, std::nullopt);
  EXPECT_EQ(got.effort, std::nullopt);
  EXPECT_EQ(got.cwd, "/moved");
  EXPECT_FALSE(got.skip_permissions);
}

// The clock advances cumulatively. Sessions are stamped at start + 0, 0.5 s, 1.000000001 s (0.5 s
// + 0.5 s + 1 ns) and 2 s (1.000000001 s + 0.999999999 s).
TEST_F(CatalogSessions, ListingIsNewestFirstAcrossFractionalStamps) {
  // Stamps written with no fraction, a millisecond one and a nanosecond one
  // still sort as the times they name.
  const support::Uuid ids[] = {
      support::Uuid::parse("00000000-0000-7000-8000-000000000001").value(),
      support::Uuid::parse("00000000-0000-7000-8000-000000000002").value(),
      support::Uuid::parse("00000000-0000-7000-8000-000000000003").value(),
      support::Uuid::parse("00000000-0000-7000-8000-000000000004").value(),
  };
  // Each entry is the step since the previous session, not an offset from the start.
  const std::chrono::nanoseconds steps[] = {0ns, 500ms, 500ms + 1ns, 999999999ns};
  for (std::size_t i = 0; i < 4; ++i) {
    advance(steps[i]);
    ASSERT_TRUE(catalog::upsert_session(catalog(), ids[i], "/w", false));
  }
  auto listed = catalog::list_sessions(catalog());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 4u);
  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < 4; ++i) {
    // Newest first means the ids come back in reverse insertion order.
    EXPECT_EQ(listed.value()[i].id, ids[3 - i]);
    stamps.push_back(listed.value()[i].updated_at);
  }
  // The expected stamps show the formatting: no fraction for whole seconds, three digits for whole
  // milliseconds, and nine digits when nanoseconds remain.
  EXPECT_EQ(stamps, (std::vector<std::string>{
                        "2026-03-01T12:00:02+00:00", "2026-03-01T12:00:01.000000001+00:00",
                        "2026-03-01T12:00:00.500+00:00", "2026-03-01T12:00:00+00:00"}));
}

// An absent session is a successful lookup holding an empty optional, not an error.
TEST_F(CatalogSessions, MissingSessionReadsAsNone) {
  auto found = catalog::session(catalog(), kSession);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found.value().has_value());
}

// A single row whose id does not parse makes the whole listing fail instead of being skipped. The
// error carries a context message over at least one underlying cause.
TEST_F(CatalogSessions, CorruptIdFailsTheWholeListing) {
  ASSERT_TRUE(catalog::upsert_session(catalog(), kSession, "/w", false));
  sql("INSERT INTO sessions (id, cwd, created_at, updated_at) VALUES ('nope', '/w', 't', 't')");
  auto listed = catalog::list_sessions(catalog());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "corrupt session id");
  EXPECT_GT(listed.error().chain().size(), 1u);
}

// Linking to a project that does not exist still succeeds but stores no link. Once the project
// exists the link is stored, and passing `nullopt` removes it again.
TEST_F(CatalogSessions, ProjectLinkNeedsAnExistingProject) {
  const auto project = support::Uuid::parse("0190f5a4-0000-7000-8000-000000000001").value();
  ASSERT_TRUE(catalog::upsert_session(catalog(), kSession, "/w", false));
  ASSERT_TRUE(catalog::set_session_project(catalog(), kSession, project));
  EXPECT_EQ(row(kSession).project_id, std::nullopt);

  sql("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('" +
      project.to_string() + "', 'p', '/p', 't', 't')");
  ASSERT_TRUE(catalog::set_session_project(catalog(), kSession, project));
  EXPECT_EQ(row(kSession).project_id, project);
  ASSERT_TRUE(catalog::set_session_project(catalog(), kSession, std::nullopt));
  EXPECT_EQ(row(kSession).project_id, std::nullopt);
}

// Two sessions each get a row in every dependent table. Deleting one must remove exactly its own
// rows, so each table ends with one row.
TEST_F(CatalogSessions, DeleteRemovesOnlyThatSessionsRows) {
  for (const auto& id : {kSession, kOther}) {
    const auto text = id.to_string();
    ASSERT_TRUE(catalog::upsert_session(catalog(), id, "/w", false));
    // These positional INSERTs depend on each table's column order. In `uploads_in_flight` the
    // session's id text doubles as the in-flight id.
    sql("INSERT INTO session_crons VALUES ('" + text +
        "', 'c', '* * * * *', 1, NULL, 't');"
        "INSERT INTO uploads VALUES ('" +
        text +
        "', 'b.png', 'f', 'image/png', 1, 'p', 't');"
        "INSERT INTO uploads_in_flight VALUES ('" +
        text + "', '" + text + "', 'f', 's', 't');");
  }
  auto deleted = catalog::delete_session(catalog(), kSession);
  ASSERT_TRUE(deleted);
  // `true` means a session row was actually removed.
  EXPECT_TRUE(deleted.value());

  auto db = raw();
  for (const char* table : {"sessions", "session_crons", "uploads", "uploads_in_flight"}) {
    SCOPED_TRACE(table);
    auto left = prepared(db, std::string("SELECT count(*) FROM ") + table);
    ASSERT_TRUE(left.step().value());
    EXPECT_EQ(left.get<std::int64_t>(0), 1) << "the other session's row stays";
  }
  // Deleting again succeeds but returns `false` because nothing was left to remove.
  auto again = catalog::delete_session(catalog(), kSession);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value());
}

// A trigger makes deleting the sessions row abort. The upload row, which the delete would also
// remove, must still be there afterwards, so the dependent deletes cannot be committed separately
// from the session's.
TEST_F(CatalogSessions, FailedDeleteLeavesEverythingInPlace) {
  ASSERT_TRUE(catalog::upsert_session(catalog(), kSession, "/w", false));
  const auto text = kSession.to_string();
  sql("INSERT INTO uploads VALUES ('" + text +
      "', 'b.png', 'f', 'image/png', 1, 'p', 't');"
      "CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto deleted = catalog::delete_session(catalog(), kSession);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "failed to delete session");

  auto db = raw();
  auto uploads = prepared(db, "SELECT count(*) FROM uploads");
  ASSERT_TRUE(uploads.step().value());
  EXPECT_EQ(uploads.get<std::int64_t>(0), 1) << "the upload row was rolled back in";
}

}  // namespace
}  // namespace session_log
