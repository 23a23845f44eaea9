// The project resources through the router: activity order, creation and
// its refusals, rename, and delete with the sessions left in place.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/sessions.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;

class ProjectRoutes : public RouterFixture {
 protected:
  // Serializes `body` as JSON and sends it with a JSON content type, or sends an empty body and no
  // content type when `body` is absent; the answer comes back read whole. It takes the body as
  // JSON, where the header's free `call` takes a string already dumped.
  static awaitable<Answer> call(api::Router& router, std::string method, std::string target,
                                std::optional<nlohmann::json> body = std::nullopt) {
    http::HeaderFields headers;
    if (body) headers = json_headers();
    AWAIT_INTO(answer, send_text(router, request(std::move(method), std::move(target), headers),
                                 body ? body->dump() : ""));
    co_return answer;
  }
  // A new project at `path`; its answer, parsed in key order.
  static awaitable<nlohmann::ordered_json> create(api::Router& router, std::string name,
                                                  std::string path) {
    // A status other than 200 records a failure without ending the test; a non-JSON body parses to
    // nlohmann's discarded value instead of throwing.
    AWAIT_INTO(answer, call(router, "POST", "/api/v1/projects", nlohmann::json{{"name", name},
                                                                               {"path", path}}));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    co_return nlohmann::ordered_json::parse(answer.body, nullptr, false);
  }
  static awaitable<std::vector<std::string>> listed_names(api::Router& router) {
    AWAIT_INTO(answer, call(router, "GET", "/api/v1/projects"));
    EXPECT_EQ(answer.status, 200u);
    std::vector<std::string> names;
    // The names keep the listing's order, which the ranking test compares element by element.
    for (const auto& row : nlohmann::json::parse(answer.body)) names.push_back(row["name"]);
    co_return names;
  }
  // A directory of its own under the test's folder.
  std::string directory(const std::string& name) const {
    // `create_directories` succeeds quietly on an existing directory, so one name gives the same
    // path on every call.
    auto dir = dir_.path() / name;
    std::filesystem::create_directories(dir);
    return dir.string();
  }
  // Runs `sql` on a connection of the catalog; with `checked` off, outside
  // the foreign-key check, as a link left by an older daemon would be.
  static void execute(api::Router& router, const std::string& sql, bool checked = true) {
    // ASSERT_TRUE in a void helper returns from `execute` only; the calling test carries on with
    // the failure recorded.
    auto db = router.state().engine->catalog()->pool().acquire();
    ASSERT_TRUE(db);
    if (!checked) {
      ASSERT_TRUE(db.value()->execute("PRAGMA foreign_keys = OFF"));
    }
    auto done = db.value()->execute(sql);
    if (!checked) {
      ASSERT_TRUE(db.value()->execute("PRAGMA foreign_keys = ON"));
    }
    ASSERT_TRUE(done) << done.error().full();
  }
  // A session row linked to `project` (any text, a project or not).
  static support::Uuid session_in(api::Router& router, const std::string& project) {
    const auto id = support::new_uuid_v7();
    auto& catalog = *router.state().engine->catalog();
    // The row is made through the catalog with cwd "/w" and no project. The link is then written
    // by raw SQL with checks off, so `project` may name no projects row at all.
    EXPECT_TRUE(session_log::catalog::upsert_session(catalog, id, "/w", false));
    execute(router,
            "UPDATE sessions SET project_id = '" + project + "' WHERE id = '" + id.to_string() + "'",
            /*checked=*/false);
    return id;
  }
  static std::optional<support::Uuid> project_of(api::Router& router, const support::Uuid& session) {
    // The lookup can fail, or succeed with no row; each layer must hold before `project_id` is
    // read.
    auto row = session_log::catalog::session(*router.state().engine->catalog(), session);
    EXPECT_TRUE(row && row.value());
    // nullopt when the session is unlinked and also when the lookup failed; the EXPECT_TRUE above
    // tells the two apart.
    return row && row.value() ? row.value()->project_id : std::nullopt;
  }
};

TEST_F(ProjectRoutes, ANewProjectIsAnsweredInItsKeyOrderAndListed) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(empty, call(router, "GET", "/api/v1/projects"));
    EXPECT_EQ(empty.status, 200u);
    // An empty catalog lists as an empty JSON array, byte for byte.
    EXPECT_EQ(empty.body, "[]");

    const auto path = directory("site");
    // An empty name is accepted and the unknown "other" key is ignored rather than refused.
    AWAIT_INTO(created, call(router, "POST", "/api/v1/projects",
                             nlohmann::json{{"name", ""}, {"path", path}, {"other", 1}}));
    EXPECT_EQ(created.status, 200u) << created.body;
    EXPECT_EQ(created.header("content-type"), "application/json");
    auto project = nlohmann::ordered_json::parse(created.body);
    std::vector<std::string> keys;
    for (auto& [key, value] : project.items()) keys.push_back(key);
    // The keys come in a fixed field order, not alphabetical; a new project has equal created_at
    // and updated_at.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "tags", "created_at",
                                              "updated_at"}));
    EXPECT_EQ(project["name"], "");
    EXPECT_EQ(project["path"], path);
    EXPECT_EQ(project["tags"], nlohmann::ordered_json::array()) << "no tags stores []";
    EXPECT_EQ(project["created_at"], project["updated_at"]);
    EXPECT_EQ(support::Uuid::parse(project["id"].get<std::string>()).value().version(), 7u);

    AWAIT_INTO(listed, call(router, "GET", "/api/v1/projects"));
    // The listing body is the creation body inside brackets, so both routes serialize a project
    // identically to the byte.
    EXPECT_EQ(listed.body, "[" + created.body + "]");

    // Tags are stored as sent: the duplicate "b" and the empty tag are neither dropped nor
    // refused.
    AWAIT_INTO(tagged, call(router, "POST", "/api/v1/projects",
                            nlohmann::json{{"name", "t"},
                                           {"path", directory("tagged")},
                                           {"tags", {"b", "", "b"}}}));
    EXPECT_EQ(nlohmann::json::parse(tagged.body)["tags"], (nlohmann::json{"b", "", "b"}))
        << "tags are kept as given";
  });
}

TEST_F(ProjectRoutes, CreationRefusesAPathThatIsNoDirectoryOrIsTaken) {
  run_router([&](api::Router& router) -> awaitable<void> {
    const auto file = (dir_.path() / "a-file").string();
    std::ofstream(file) << "x";
    const auto missing = (dir_.path() / "missing").string();
    // Read by the system only up to the NUL, it would name an existing directory.
    const auto with_nul = dir_.path().string() + std::string("\0junk", 5);
    for (const auto& path : {file, missing, with_nul}) {
      AWAIT_INTO(refused, call(router, "POST", "/api/v1/projects",
                               nlohmann::json{{"name", "p"}, {"path", path}}));
      EXPECT_EQ(refused.status, 400u) << path;
      EXPECT_EQ(refused.body, "path is not an existing directory: " + path);
    }

    const auto path = directory("shared");
    // The first project holds the path, so a second one with the same text is answered 409 and is
    // not stored.
    AWAIT_INTO(first, create(router, "one", path));
    AWAIT_INTO(taken, call(router, "POST", "/api/v1/projects",
                           nlohmann::json{{"name", "two"}, {"path", path}}));
    EXPECT_EQ(taken.status, 409u);
    EXPECT_EQ(taken.body, "path already registered to another project");
    // Only the exact text is unique: the same directory spelled otherwise is new.
    AWAIT_INTO(respelled, create(router, "three", path + "/"));
    AWAIT_INTO(names, listed_names(router));
    // Two names, "one" and "three", show that the refused "two" left no row.
    EXPECT_EQ(names.size(), 2u);
  });
}

TEST_F(ProjectRoutes, ASessionsActivityRanksItsProject) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(quiet, create(router, "quiet", directory("q")));
    AWAIT_INTO(renamed, create(router, "renamed", directory("r")));
    // Fixed timestamps replace the creation times, so the order does not depend on when the test
    // ran. ISO texts with the same offset compare in time order as strings.
    execute(router, "UPDATE projects SET updated_at = '2026-01-01T00:00:00+00:00' WHERE name = 'quiet'");
    execute(router, "UPDATE projects SET updated_at = '2026-02-01T00:00:00+00:00' WHERE name = 'renamed'");
    AWAIT_INTO(before, listed_names(router));
    EXPECT_EQ(before, (std::vector<std::string>{"renamed", "quiet"}));

    // A session of the quiet project touched after the other's rename.
    const auto session = session_in(router, quiet["id"]);
    // The test expects a project to rank by the later of its own updated_at and its sessions'
    // updated_at, newest first. This session is later than "renamed", so "quiet" moves to the
    // front.
    execute(router, "UPDATE sessions SET updated_at = '2026-03-01T00:00:00+00:00' WHERE id = '" +
                        session.to_string() + "'");
    AWAIT_INTO(after, listed_names(router));
    EXPECT_EQ(after, (std::vector<std::string>{"quiet", "renamed"}));
  });
}

TEST_F(ProjectRoutes, RenameMovesUpdatedAtAndFindsAnUpperCaseId) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(project, create(router, "old", directory("p")));
    const std::string id = project["id"];
    // There is no WHERE clause, so this moves the only project row back. The rename's new
    // updated_at can then be shown to be later by string comparison below.
    execute(router, "UPDATE projects SET updated_at = '2026-01-01T00:00:00+00:00'");
    std::string upper = id;
    // Upper-casing the hex digits checks that the route matches the id without regard to case.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    AWAIT_INTO(renamed, call(router, "PATCH", "/api/v1/projects/" + upper,
                             nlohmann::json{{"name", "new"}}));
    EXPECT_EQ(renamed.status, 204u) << renamed.body;
    // A 204 here carries no body object at all, not an empty one.
    EXPECT_FALSE(renamed.had_body);
    AWAIT_INTO(listed, call(router, "GET", "/api/v1/projects"));
    auto row = nlohmann::json::parse(listed.body)[0];
    EXPECT_EQ(row["name"], "new");
    EXPECT_EQ(row["created_at"], project["created_at"]);
    EXPECT_GT(row["updated_at"].get<std::string>(), "2026-01-01T00:00:00+00:00");

    // A well-formed id with no row passes the path's decoding and is refused by the lookup with
    // 404. "nope" below fails the decoding itself and gets 400.
    const std::string unknown = kUnknownSession;
    AWAIT_INTO(missing, call(router, "PATCH", "/api/v1/projects/" + unknown,
                             nlohmann::json{{"name", "x"}}));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "unknown project " + unknown);
    AWAIT_INTO(not_an_id, call(router, "PATCH", "/api/v1/projects/nope",
                               nlohmann::json{{"name", "x"}}));
    EXPECT_EQ(not_an_id.status, 400u) << "refused by the path's decoding";
  });
}

TEST_F(ProjectRoutes, DeleteUnlinksTheSessionsAndKeepsThem) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(project, create(router, "p", directory("p")));
    const std::string id = project["id"];
    // Two sessions are linked to the project, so the delete must clear more than one link.
    const auto first = session_in(router, id);
    const auto second = session_in(router, id);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    AWAIT_INTO(deleted, call(router, "DELETE", "/api/v1/projects/" + upper));
    EXPECT_EQ(deleted.status, 204u) << deleted.body;
    // `project_of` also expects the session row to exist, so these checks show the sessions
    // survive with their link cleared.
    EXPECT_EQ(project_of(router, first), std::nullopt);
    EXPECT_EQ(project_of(router, second), std::nullopt);
    AWAIT_INTO(names, listed_names(router));
    EXPECT_TRUE(names.empty());

    // A second delete, with the lower-case id this time, finds no row; the message echoes the id
    // as sent.
    AWAIT_INTO(again, call(router, "DELETE", "/api/v1/projects/" + id));
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, "unknown project " + id);
  });
}

TEST_F(ProjectRoutes, DeletingAnIdWithoutARowClearsItsDanglingLinksAndAnswers404) {
  run_router([&](api::Router& router) -> awaitable<void> {
    const std::string dangling = kUnknownSession;
    // The session links to an id that has no projects row, written with foreign keys off.
    const auto session = session_in(router, dangling);
    AWAIT_INTO(deleted, call(router, "DELETE", "/api/v1/projects/" + dangling));
    // The delete clears the dangling link and still answers 404, because no project row was
    // removed.
    EXPECT_EQ(deleted.status, 404u);
    EXPECT_EQ(project_of(router, session), std::nullopt);
  });
}

}  // namespace
}  // namespace api_test
