/*
 * Exercises the catalog's project functions (create, read, list, rename and delete) and the link
 * between sessions and projects. The helpers wrap creation and listing so that a failure fails the
 * test but still returns a usable value. The tests check the stored JSON for tags, that a taken
 * path is reported as a distinct error, and that listing order follows project and session
 * activity. They also check that unreadable tags are tolerated, and that deleting a project
 * unlinks its sessions in the same step as the delete.
 */
#include "session-log/catalog/projects.hpp"

#include <gtest/gtest.h>

#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;
using testing::prepared;

class CatalogProjects : public CatalogTest {
 protected:
  ProjectRow create(const char* name, const char* path, std::vector<std::string> tags = {}) {
    auto created = catalog::create_project(catalog(), name, path, tags);
    EXPECT_TRUE(created) << created.error().full();
    // On failure a default ProjectRow is returned, so the caller can continue after the EXPECT
    // above has recorded the error.
    return created ? created.value() : ProjectRow{};
  }
  std::vector<std::string> listed_names() {
    auto listed = catalog::list_projects(catalog());
    EXPECT_TRUE(listed) << listed.error().full();
    std::vector<std::string> names;
    for (const auto& p : listed.value()) names.push_back(p.name);
    return names;
  }
};

TEST_F(CatalogProjects, CreatedRowIsExactlyWhatReadsBack) {
  auto created = create("Site", "/src/site", {"autodiscovered", "web"});
  // Project ids are version-7 uuids.
  EXPECT_EQ(created.id.version(), 7u);
  EXPECT_EQ(created.created_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(created.updated_at, created.created_at);
  auto read = catalog::project(catalog(), created.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), created);

  auto db = raw();
  auto tags = prepared(db, "SELECT tags FROM projects");
  ASSERT_TRUE(tags.step().value());
  // Tags are stored as a compact JSON array of strings, in the order given.
  EXPECT_EQ(tags.get<std::string>(0), R"(["autodiscovered","web"])");
}

TEST_F(CatalogProjects, TakenPathIsAConflictAndLeavesTheFirstProject) {
  auto first = create("One", "/src/shared");
  auto second = catalog::create_project(catalog(), "Two", "/src/shared", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "path already registered to another project");
  EXPECT_EQ(second.error().kind(), support::ErrorKind::conflict);
  // is_project_path_taken recognises this error, which lets callers tell a duplicate path from
  // other failures.
  EXPECT_TRUE(catalog::is_project_path_taken(second.error()));

  auto listed = catalog::list_projects(catalog());
  ASSERT_TRUE(listed);
  // The failed insert left the first project as the only row.
  EXPECT_EQ(listed.value(), std::vector<ProjectRow>{first});
}

TEST_F(CatalogProjects, OtherInsertFailuresAreNotPathConflicts) {
  // A trigger that aborts every insert makes creation fail for a reason other than the path.
  ASSERT_TRUE(raw().execute_script(
      "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  auto created = catalog::create_project(catalog(), "One", "/a", {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "failed to create project");
  EXPECT_FALSE(catalog::is_project_path_taken(created.error()));
}

TEST_F(CatalogProjects, ListingFollowsTheNewestActivityOfProjectOrItsSessions) {
  auto old_with_busy_session = create("old", "/old");
  advance(1s);
  create("middle", "/middle");
  advance(1s);
  create("new", "/new");
  // Three projects created a second apart are listed newest first.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"new", "middle", "old"}));

  const auto session = support::Uuid::parse("00000000-0000-7000-8000-000000000001").value();
  advance(1s);
  ASSERT_TRUE(catalog::upsert_session(catalog(), session, "/old", false));
  ASSERT_TRUE(catalog::set_session_project(catalog(), session, old_with_busy_session.id));
  // Linking a session created at +3 s moves old to the front, because its newest activity is now
  // the session's.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"old", "new", "middle"}));
}

TEST_F(CatalogProjects, UnreadableTagsReadAsNone) {
  auto created = create("p", "/p", {"x"});
  // Text that is not JSON, JSON that is not an array, and an array holding anything but strings
  // each read as an empty tag list rather than as an error.
  for (const char* text : {"not json", "{}", "[1]", "[\"a\", null]"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(raw().execute("UPDATE projects SET tags = ?1", std::string_view(text)));
    auto read = catalog::project(catalog(), created.id);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read.value().has_value());
    EXPECT_TRUE(read.value()->tags.empty());
  }
}

TEST_F(CatalogProjects, RenameMovesUpdatedAtAndDeleteUnlinksSessions) {
  auto created = create("p", "/p");
  advance(2s);
  auto renamed = catalog::rename_project(catalog(), created.id, "q");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed.value());
  auto read = catalog::project(catalog(), created.id).value().value();
  EXPECT_EQ(read.name, "q");
  // Rename stamps updated_at from the clock, 2 s after creation.
  EXPECT_EQ(read.updated_at, "2026-03-01T12:00:02+00:00");

  const auto session = support::Uuid::parse("00000000-0000-7000-8000-000000000001").value();
  ASSERT_TRUE(catalog::upsert_session(catalog(), session, "/p", false));
  ASSERT_TRUE(catalog::set_session_project(catalog(), session, created.id));
  auto deleted = catalog::delete_project(catalog(), created.id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted.value());
  auto kept = catalog::session(catalog(), session).value();
  ASSERT_TRUE(kept.has_value()) << "deleting a project never deletes its sessions";
  // The session survives with its project_id cleared.
  EXPECT_EQ(kept->project_id, std::nullopt);

  // A second delete, or a rename of the deleted id, reports false rather than an error.
  EXPECT_FALSE(catalog::delete_project(catalog(), created.id).value());
  EXPECT_FALSE(catalog::rename_project(catalog(), created.id, "r").value());
}

// The unlink and the delete stand or fall together: a delete that fails after
// the unlink leaves the project with every session still linked to it.
TEST_F(CatalogProjects, AFailedDeleteLeavesTheSessionsLinked) {
  auto created = create("p", "/p");
  const auto session = support::Uuid::parse("00000000-0000-7000-8000-000000000002").value();
  ASSERT_TRUE(catalog::upsert_session(catalog(), session, "/p", false));
  ASSERT_TRUE(catalog::set_session_project(catalog(), session, created.id));
  {
    // The trigger is added through a connection taken from the catalog's own pool, and the block
    // ends before delete_project runs.
    auto db = catalog().pool().acquire();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->execute("CREATE TRIGGER refuse_project_delete BEFORE DELETE ON projects "
                                    "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  }
  auto deleted = catalog::delete_project(catalog(), created.id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "failed to delete project");
  EXPECT_TRUE(catalog::project(catalog(), created.id).value().has_value());
  // Checking the session, and not only the project, is what shows that the unlink was rolled back
  // too.
  EXPECT_EQ(catalog::session(catalog(), session).value()->project_id, created.id);
}

}  // namespace
}  // namespace session_log
