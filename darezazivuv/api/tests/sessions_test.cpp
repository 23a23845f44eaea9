// The session resources through the router: list, create, update, delete.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;

// The registry most tests use. Provider cl runs the claude driver, with default model sonnet and a
// model table of sonnet and opus; cx runs the codex driver with gpt-a. A claude row naming cx, or
// a codex row naming cl, has a provider that does not serve its driver. A row's model that is
// missing from cl's table falls back to sonnet.
constexpr const char* kProviders = R"({"version":2,"providers":{
    "cl":{"driver":"claude","base_url":"http://c","auth_token":"t","default_model":"sonnet",
          "models":{"sonnet":{},"opus":{}}},
    "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a",
          "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})";
// A registry with "builtin": false and only cl, so a session cannot drop its provider: clearing it
// with "none" or an empty text is refused.
constexpr const char* kWithoutBuiltin = R"({"version":2,"builtin":false,"providers":{
    "cl":{"driver":"claude","base_url":"http://c","auth_token":"t","default_model":"sonnet"}}})";

// Router tests for the session routes. Each helper is a coroutine run inside run_router, and each
// request goes through call with a method, a path and an optional body text.
class SessionRoutes : public RouterFixture {
 protected:
  // Runs `body` with a router whose engine has the providers of `providers`.
  void run_sessions(std::function<awaitable<void>(api::Router&, engine_test::engine::Engine&)> body,
                    const char* providers = kProviders) {
    // The registry is installed before the body is awaited, so every request the body sends
    // already sees these providers.
    run_router([&](api::Router& router) -> awaitable<void> {
      auto& engine = *router.state().engine;
      engine.with_providers(registry(providers));
      co_await body(router, engine);
    });
  }

  // A new claude session in the work directory (with a model, so that no
  // catalogue is asked); its id.
  awaitable<support::Uuid> create(api::Router& router) {
    nlohmann::json body{{"cwd", work_dir().string()}, {"model", "m"}};
    AWAIT_INTO(answer, call(router, "POST", "/api/v1/sessions", body.dump()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // The id comes from the answer's session_id field. The status check above only records a
    // failure; it does not stop the coroutine.
    auto id = nlohmann::json::parse(answer.body, nullptr, false).value("session_id", "");
    co_return support::Uuid::parse(id).value();
  }

  // Appends rest unchanged. For example, rest "/models" gives "/api/v1/sessions/<id>/models", and
  // an empty rest names the session itself.
  static std::string path(const support::Uuid& id, std::string_view rest = {}) {
    return "/api/v1/sessions/" + id.to_string() + std::string(rest);
  }
};

// Lists before any session exists ("[]"), then with one open session, then with the same session
// closed. A closed row is still listed.
TEST_F(SessionRoutes, TheListShowsEachRowWithItsLivenessInAFixedKeyOrder) {
  run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
    AWAIT_INTO(empty, call(router, "GET", "/api/v1/sessions"));
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");

    AWAIT_INTO(id, create(router));
    AWAIT_INTO(listed, call(router, "GET", "/api/v1/sessions"));
    EXPECT_EQ(listed.header("content-type"), "application/json");
    // ordered_json keeps keys in the order the answer wrote them, where plain json would sort
    // them. The key list below therefore checks the route's own order, not alphabetical order.
    auto rows = nlohmann::ordered_json::parse(listed.body);
    CO_ASSERT_TRUE(rows.size() == 1u);
    std::vector<std::string> keys;
    for (auto& [key, value] : rows[0].items()) keys.push_back(key);
    const std::vector<std::string> expected = {
        "id",       "cwd",        "title",      "claude_session_id", "skip_permissions",
        "effort",   "model",      "provider",   "driver",            "project_id",
        "keep_alive", "created_at", "updated_at", "open",            "process_alive",
        "provider_missing"};
    // The list ends with provider_missing and holds no harness_version key, which the message ties
    // to a process that has not started.
    EXPECT_EQ(keys, expected) << "an open session whose process has not started has no version";
    EXPECT_EQ(rows[0]["id"], id.to_string());
    EXPECT_EQ(rows[0]["open"], true);
    EXPECT_EQ(rows[0]["process_alive"], false);
    // No title was set, so title is present as JSON null rather than left out.
    EXPECT_EQ(rows[0]["title"], nullptr);

    {
      // The close is made in its own statement and then awaited, the same split AWAIT_INTO makes.
      // The braces end the awaitable's life before the next request.
      auto closing = engine.close_session(id);
      co_await std::move(closing);
    }
    AWAIT_INTO(closed, call(router, "GET", "/api/v1/sessions"));
    auto after = nlohmann::json::parse(closed.body);
    EXPECT_EQ(after[0]["open"], false);
    EXPECT_EQ(after[0]["process_alive"], false);
    EXPECT_FALSE(after[0].contains("harness_version"));
  });
}

// Each case writes a row straight into the catalogue and reads provider_missing from the list. A
// row without a provider is not missing, even with driver "other". Otherwise the provider must be
// in the registry and serve the row's driver, where an absent driver counts as claude: the cl row
// with no driver is not missing.
TEST_F(SessionRoutes, ProviderMissingSaysWhetherTheRowsProviderStillServesItsDriver) {
  struct Case {
    const char* name;
    const char* providers;
    std::optional<std::string> provider;
    std::optional<std::string> driver;
    bool missing;
  };
  // A registry with no providers at all, so any named provider is missing.
  const char* kEmpty = R"({"version":2,"providers":{}})";
  const std::vector<Case> cases = {
      {"no provider, whatever the driver", kProviders, std::nullopt, "other", false},
      {"a claude row on a claude provider", kProviders, "cl", std::nullopt, false},
      {"a codex row on a codex provider", kProviders, "cx", "codex", false},
      {"a codex row naming a claude provider", kProviders, "cl", "codex", true},
      {"a claude row naming a codex provider", kProviders, "cx", "claude", true},
      {"a driver neither claude nor codex", kProviders, "cl", "other", true},
      {"a provider the registry lacks", kProviders, "gone", std::nullopt, true},
      {"an empty registry", kEmpty, "cl", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh router and engine with its own registry, while the catalogue's rows
    // carry over from earlier cases.
    run_sessions(
        [&](api::Router& router, auto& engine) -> awaitable<void> {
          const auto id = support::new_uuid_v7();
          // The row goes to the catalogue only. No session is opened in the engine, which is why
          // the list shows it with open false.
          session_log::OpenSession row{id, work_dir().string(), false, c.provider, "m",
                                       std::nullopt, c.driver};
          CO_ASSERT_TRUE(session_log::catalog::upsert_open_session(*engine.catalog(), row));
          AWAIT_INTO(listed, call(router, "GET", "/api/v1/sessions"));
          // The store outlives each run: the newest row is this case's.
          auto rows = nlohmann::json::parse(listed.body, nullptr, false);
          // Earlier cases' rows are still listed, so the first row is checked to be this case's
          // before its flag is read. Otherwise the case fails with the raw answer instead of
          // comparing another row.
          if (!rows.is_array() || rows.empty() || rows[0]["id"] != id.to_string()) {
            ADD_FAILURE() << listed.status << " " << listed.body;
            co_return;
          }
          EXPECT_EQ(rows[0]["provider_missing"], c.missing);
          EXPECT_EQ(rows[0]["open"], false);
        },
        c.providers);
  }
}

// Each case creates with one body and checks the status and the exact refusal text. The cases with
// two faults show the order of checks. Settings such as the driver are resolved first, then the
// project is looked up, then the directory is checked. So a bogus driver, or an unknown project,
// is reported ahead of a missing directory.
TEST_F(SessionRoutes, CreatingSettlesTheBodyInOrderAndRefusesWithExactTexts) {
  struct Case {
    const char* name;
    nlohmann::json body;  // "$work" stands for the work directory
    unsigned status;
    std::string text;  // the refusal; empty for a success
  };
  // A fresh v7 id that no project has, echoed in the refusal text.
  const auto unknown_project = support::new_uuid_v7().to_string();
  const std::vector<Case> cases = {
      {"neither cwd nor project", {{"model", "m"}}, 400, "cwd or project_id required"},
      {"an empty cwd is no cwd", {{"cwd", ""}, {"model", "m"}}, 400, "cwd or project_id required"},
      {"a cwd that is not a directory, echoed unchanged",
       {{"cwd", "/no such/dir/ x"}, {"model", "m"}},
       400,
       "cwd is not an existing directory: /no such/dir/ x"},
      // The system would read the path only up to the NUL: the work directory.
      {"a cwd holding a NUL byte names no directory, echoed unchanged",
       {{"cwd", work_dir().string() + std::string("\0junk", 5)}, {"model", "m"}},
       400,
       "cwd is not an existing directory: " + work_dir().string() + std::string("\0junk", 5)},
      {"the project is looked up before the directory",
       {{"cwd", "/no such/dir"}, {"project_id", unknown_project}, {"model", "m"}},
       400,
       "unknown project: " + unknown_project},
      {"the settings are resolved before anything else",
       {{"cwd", "/no such/dir"}, {"driver", "bogus"}},
       400,
       "unknown driver bogus (expected claude or codex)"},
      {"a provider of the other driver",
       {{"cwd", "$work"}, {"provider", "cx"}, {"driver", "claude"}},
       400,
       "unknown claude provider: cx"},
      {"none, default and empty texts count as absent",
       {{"cwd", "$work"},
        {"provider", "none"},
        {"effort", "default"},
        {"driver", ""},
        {"model", "m"}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
      auto body = c.body;
      // The "$work" placeholder is swapped for the fixture's work directory before the body is
      // sent.
      if (body.value("cwd", "") == "$work") body["cwd"] = work_dir().string();
      AWAIT_INTO(answer, call(router, "POST", "/api/v1/sessions", body.dump()));
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.status != 200) {
        EXPECT_EQ(answer.body, c.text);
        // A refused create leaves no session open in the engine.
        EXPECT_EQ(engine.open_count(), 0u);
        co_return;
      }
      auto id = support::Uuid::parse(nlohmann::json::parse(answer.body).value("session_id", ""));
      CO_ASSERT_TRUE(id.has_value());
      auto stored = row(engine, id.value());
      CO_ASSERT_TRUE(stored.has_value());
      // Provider "none", effort "default" and driver "" were all stored as absent; the driver
      // check accepts either absent or "claude".
      EXPECT_EQ(stored->provider, std::nullopt);
      EXPECT_EQ(stored->effort, std::nullopt);
      EXPECT_EQ(stored->driver.value_or("claude"), "claude");
    });
  }
}

// Three create paths. Without session_id the route mints a v7 id, a known id is answered at once,
// and an unknown id is taken as the new session's id.
TEST_F(SessionRoutes, CreatingNamesANewV7IdReopensAKnownOneAndTakesAnUnknownOne) {
  run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    // In the canonical text form the version digit sits at index 14: eight hex digits, a dash,
    // four hex digits and a dash come first (8 + 1 + 4 + 1 = 14). A v7 id reads
    // xxxxxxxx-xxxx-7xxx-....
    EXPECT_EQ(id.to_string()[14], '7') << id.to_string();
    auto before = row(engine, id);

    // A known id: its answer at once, the rest of the body ignored.
    nlohmann::json again{{"session_id", id.to_string()}, {"cwd", "/no such/dir"}, {"model", "x"}};
    AWAIT_INTO(reopened, call(router, "POST", "/api/v1/sessions", again.dump()));
    EXPECT_EQ(reopened.status, 200u) << reopened.body;
    EXPECT_EQ(reopened.body, "{\"session_id\":\"" + id.to_string() + "\"}");
    // The stored row is unchanged, so the unusable cwd and the model "x" of the second body were
    // never applied.
    EXPECT_EQ(row(engine, id), before);

    const auto chosen = support::Uuid::parse(kUnknownSession).value();
    nlohmann::json named{{"session_id", kUnknownSession}, {"cwd", work_dir().string()},
                         {"model", "m"}};
    AWAIT_INTO(created, call(router, "POST", "/api/v1/sessions", named.dump()));
    EXPECT_EQ(created.status, 200u) << created.body;
    EXPECT_EQ(created.body, std::string("{\"session_id\":\"") + kUnknownSession + "\"}");
    EXPECT_TRUE(row(engine, chosen).has_value());
  });
}

// A PATCH runs its steps in turn and stops at the first refusal, keeping the steps before it. An
// empty body has no step, so it answers 204 even for an unknown id. Any step against an unknown id
// answers 404. A title followed by a bad provider answers 400, yet the title stays written.
TEST_F(SessionRoutes, UpdatingRunsItsStepsInOrderAndKeepsWhatSucceeded) {
  struct Case {
    const char* name;
    bool known;  // the path names a session that exists
    nlohmann::json body;
    unsigned status;
    std::string text;  // "{id}" stands for the session's id
  };
  const std::vector<Case> cases = {
      {"an empty body for any id", false, nlohmann::json::object(), 204, ""},
      {"a title for an unknown id", false, {{"title", "t"}}, 404, "unknown session {id}"},
      {"a keep-alive pin for an unknown id", false, {{"keep_alive", true}}, 404,
       "unknown session {id}"},
      {"a provider for an unknown id", false, {{"provider", "none"}}, 404,
       "unknown session {id}"},
      {"a title and a provider of the other driver", true,
       {{"title", "kept"}, {"provider", "cx"}}, 400, "unknown claude provider: cx"},
      {"a title and a provider the registry lacks", true,
       {{"title", "kept"}, {"provider", "gone"}}, 400, "unknown claude provider: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
      // Unknown cases use the fixture's unknown id; known cases replace it with a freshly created
      // session.
      support::Uuid id = support::Uuid::parse(kUnknownSession).value();
      if (c.known) {
        AWAIT_INTO(made, create(router));
        id = made;
      }
      AWAIT_INTO(answer, call(router, "PATCH", path(id), c.body.dump()));
      EXPECT_EQ(answer.status, c.status);
      std::string text = c.text;
      // Replaces the first {id} in the expected text, so "unknown session {id}" becomes "unknown
      // session <uuid>".
      if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id.to_string());
      EXPECT_EQ(answer.body, text);
      if (c.body.contains("title") && c.known) {
        EXPECT_EQ(row(engine, id)->title, c.body["title"].get<std::string>())
            << "a step that succeeded stays applied";
      }
    });
  }
}

// Drives each PATCH field into the stored row: effort and keep_alive together, effort resets, an
// empty title, then provider and keep_alive on a closed session.
TEST_F(SessionRoutes, UpdatingEachSettingReachesTheRow) {
  run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    AWAIT_INTO(effort, call(router, "PATCH", path(id), R"({"effort":"high","keep_alive":true})"));
    EXPECT_EQ(effort.status, 204u) << effort.body;
    EXPECT_EQ(row(engine, id)->effort, "high");
    EXPECT_EQ(row(engine, id)->keep_alive, true);
    // Effort is set to low before each reset, so both "default" and "" are seen to clear a real
    // value back to absent.
    for (const char* reset : {R"({"effort":"default"})", R"({"effort":""})"}) {
      AWAIT_INTO(set, call(router, "PATCH", path(id), R"({"effort":"low"})"));
      AWAIT_INTO(cleared, call(router, "PATCH", path(id), reset));
      EXPECT_EQ(cleared.status, 204u) << reset << ": " << cleared.body;
      EXPECT_EQ(row(engine, id)->effort, std::nullopt) << reset;
    }
    // An empty title is a title, and a person's replaces any other.
    AWAIT_INTO(titled, call(router, "PATCH", path(id), R"({"title":""})"));
    EXPECT_EQ(titled.status, 204u);
    EXPECT_EQ(row(engine, id)->title, "");

    // A closed session's provider changes its row alone, with a model the
    // provider accepts.
    {
      auto closing = engine.close_session(id);
      co_await std::move(closing);
    }
    // Switching provider on a closed session answers 204 without reopening it; open_count stays 0.
    AWAIT_INTO(switched, call(router, "PATCH", path(id), R"({"provider":"cl"})"));
    EXPECT_EQ(switched.status, 204u) << switched.body;
    EXPECT_EQ(engine.open_count(), 0u);
    EXPECT_EQ(row(engine, id)->provider, "cl");
    // The row's model was "m", which cl's table of sonnet and opus lacks, so the switch replaced
    // it with cl's default, sonnet.
    EXPECT_EQ(row(engine, id)->model, "sonnet") << "the row's model is not in the provider's table";
    AWAIT_INTO(pinned, call(router, "PATCH", path(id), R"({"keep_alive":false})"));
    EXPECT_EQ(pinned.status, 204u);
    EXPECT_EQ(engine.open_count(), 0u) << "a pin changes the row of a closed session";
    EXPECT_EQ(row(engine, id)->keep_alive, false);
  });
}

// Under a registry without a built-in provider, dropping a session's provider is refused for both
// "none" and "", and the row keeps "cl".
TEST_F(SessionRoutes, NoProviderNeedsTheBuiltInOne) {
  run_sessions(
      [&](api::Router& router, auto& engine) -> awaitable<void> {
        const auto id = support::new_uuid_v7();
        session_log::OpenSession stored{id, work_dir().string(), false, "cl", "m", std::nullopt,
                                        std::nullopt};
        CO_ASSERT_TRUE(session_log::catalog::upsert_open_session(*engine.catalog(), stored));
        for (const char* none : {R"({"provider":"none"})", R"({"provider":""})"}) {
          AWAIT_INTO(answer, call(router, "PATCH", path(id), none));
          EXPECT_EQ(answer.status, 400u) << none;
          EXPECT_EQ(answer.body, "this daemon has no built-in provider; a session must name one");
        }
        EXPECT_EQ(row(engine, id)->provider, "cl");
      },
      kWithoutBuiltin);
}

// A session created on cl without a model gets the provider's default, and its models route
// answers from cl's configured table.
TEST_F(SessionRoutes, ASessionsConfiguredModelsAreItsListWithoutAskingTheAgent) {
  run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
    nlohmann::json body{{"cwd", work_dir().string()}, {"provider", "cl"}};
    AWAIT_INTO(created, call(router, "POST", "/api/v1/sessions", body.dump()));
    CO_ASSERT_TRUE(created.status == 200u);
    const auto id = support::Uuid::parse(
        nlohmann::json::parse(created.body, nullptr, false).value("session_id", ""));
    EXPECT_EQ(row(engine, id.value())->model, "sonnet") << "the provider's default model";
    AWAIT_INTO(models, call(router, "GET", path(id.value(), "/models")));
    EXPECT_EQ(models.status, 200u) << models.body;
    std::vector<std::string> values;
    for (const auto& entry : nlohmann::json::parse(models.body, nullptr, false)) {
      values.push_back(entry.value("value", ""));
    }
    // Both models configured for cl, listed as opus then sonnet.
    EXPECT_EQ(values, (std::vector<std::string>{"opus", "sonnet"}));
  });
  // Checked after run_sessions returns. The agent was never run, so the list came from
  // configuration alone.
  EXPECT_TRUE(agent_.runs().empty());
}

// Deletes one session twice. The first delete answers 204 and removes the session's database files
// and row. The second answers 404 with the unknown-session text. The uploads directory stays on
// disk.
TEST_F(SessionRoutes, DeletingRemovesTheSessionOnceAndKeepsTheAgentsFiles) {
  run_sessions([&](api::Router& router, auto& engine) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    // The session's database lives at <store root>/<id>.db, and creating the session is enough to
    // make it.
    const auto db = engine.store_root() / (id.to_string() + ".db");
    EXPECT_TRUE(std::filesystem::exists(db));
    const auto uploads = engine.uploads_dir(id);
    std::filesystem::create_directories(uploads);
    AWAIT_INTO(first, call(router, "DELETE", path(id)));
    EXPECT_EQ(first.status, 204u) << first.body;
    // A 204 may carry no body or an empty one, but never any text.
    EXPECT_FALSE(first.had_body && !first.body.empty());
    AWAIT_INTO(second, call(router, "DELETE", path(id)));
    EXPECT_EQ(second.status, 404u);
    EXPECT_EQ(second.body, "unknown session " + id.to_string());
    // The database and its -wal and -shm side files are each checked, so a deleted session leaves
    // none of the three behind.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(db.string() + suffix)) << suffix;
    }
    EXPECT_FALSE(row(engine, id).has_value());
    EXPECT_EQ(engine.open_count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(uploads)) << "materialized uploads stay";
    AWAIT_INTO(gone, call(router, "GET", path(id, "/rollback-points")));
    EXPECT_EQ(gone.status, 404u);
  });
}

}  // namespace
}  // namespace api_test
