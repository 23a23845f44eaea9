/*
 * Exercises the session engine on a store of its own: opening and reopening sessions, attaching to
 * closed ones, deleting, shutting down, and the catalog reads the engine answers. Most tests hand
 * a coroutine body to the fixture's run_engine, which opens an engine, sets the scripted agent as
 * its claude program, applies a configure callback and runs the body. That callback is usually a
 * providers registry parsed from the JSON texts below. The scripted agents record each run's argv,
 * environment and pid, so a test can check what the engine launched after the engine is gone.
 * Concurrency tests spawn small free coroutines that write into slots the body owns and bump a
 * shared atomic counter; the body waits on that counter with until before reading the slots.
 */
#include "session-engine/engine/engine.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "job/process.hpp"
#include "session-engine/engine/log_reads.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-log/catalog/defaults.hpp"
#include "session-log/catalog/projects.hpp"
#include "session-log/session_db.hpp"
#include "session-log/store.hpp"
#include "session-log/transcript_page.hpp"
#include "support/actor.hpp"
#include "support/blocking.hpp"
#include "support/tests/http_test_server.hpp"

namespace engine_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Three configured providers, with no "builtin" key. "cl" is a claude provider with default model
// sonnet and two models, "cl-bare" a claude provider with neither, and "cx" a codex provider with
// default gpt-a. The cases below rely on this registry keeping the built-in provider, so the child
// inherits the daemon's endpoint.
constexpr const char* kProviders = R"({"version":2,"providers":{
    "cl":{"driver":"claude","base_url":"http://c","auth_token":"t","default_model":"sonnet",
          "models":{"sonnet":{},"opus":{}}},
    "cl-bare":{"driver":"claude","base_url":"http://b","auth_token":"t"},
    "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a",
          "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})";

// Turns the built-in provider off and keeps only "cl". Tests use it to show that a missing
// provider is then refused rather than dropped, and that a claude child gets no
// ANTHROPIC_BASE_URL.
constexpr const char* kProvidersWithoutBuiltin = R"({"version":2,"builtin":false,"providers":{
    "cl":{"driver":"claude","base_url":"http://c","auth_token":"t"}}})";

// Fills only the three fields the tests vary. With the defaults nothing is set, which the tests
// pass when the settings under test come from the stored row or the provider.
claude::ClaudeOptions options(std::optional<std::string> model = std::nullopt,
                              std::optional<std::string> effort = std::nullopt,
                              bool skip_permissions = false) {
  claude::ClaudeOptions out;
  out.model = std::move(model);
  out.effort = std::move(effort);
  out.skip_permissions = skip_permissions;
  return out;
}

// Gives the tests the suite name Engine while they use EngineFixture's run_engine, row, registry
// and work_dir.
class Engine : public EngineFixture {};

// The coroutines below are spawned side by side; they take what they use as
// parameters, which live in their frames (a lambda's captures would not).
awaitable<void> attach_into(engine::Engine& engine, support::Uuid id, HandlePtr& out,
                            std::atomic<int>& finished) {
  // attach yields a result holding an optional handle. out is set only when the call succeeded and
  // a handle came back, so a null slot means a refusal or an unknown id. finished is bumped on
  // every path, so until always sees this coroutine end.
  AWAIT_INTO(attached, engine.attach(id, claude::ClaudeOptions{}));
  if (attached && attached.value()) out = *attached.value();
  ++finished;
}

awaitable<void> delete_into(engine::Engine& engine, support::Uuid id, std::optional<bool>& out,
                            std::atomic<int>& finished) {
  // out stays empty when delete_session fails; otherwise it holds whether a session was actually
  // removed.
  auto deleted = co_await engine.delete_session(id);
  if (deleted) out = deleted.value();
  ++finished;
}

awaitable<void> until(const std::atomic<int>& finished, int count) {
  // Waits on a 1 ms timer from the caller's executor instead of blocking the thread, so the
  // coroutines it waits for can run on the same context. It returns as soon as finished reaches
  // count, and does not give up on its own.
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (finished < count) {
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

// Two engines run one after the other on the same store. The first must create the store and
// catalog.db and write a session row, and the second must find that row.
TEST_F(Engine, CreatesItsStoreAndKeepsRowsWhenOpenedAgain) {
  const auto id = support::new_uuid_v7();
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    EXPECT_TRUE(engine.store_root().is_absolute());
    // The root the engine reports is absolute and equals the canonical form of the requested path,
    // so any symlink in the temp dir is resolved.
    EXPECT_EQ(engine.store_root(), std::filesystem::canonical(store()));
    EXPECT_TRUE(std::filesystem::exists(engine.store_root() / "catalog.db"));
    EXPECT_EQ(engine.blobs_dir(), engine.store_root() / "blobs");
    // With no providers configured, the default registry keeps the built-in provider and holds no
    // entries.
    EXPECT_EQ(engine.providers().builtin(), true);
    EXPECT_TRUE(engine.providers().empty());
    AWAIT_INTO(opened,
               engine.open_session(id, work_dir(), options(), std::nullopt, Driver::claude));
    EXPECT_TRUE(opened.has_value());
  });
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    EXPECT_TRUE(row(engine, id).has_value());
    co_return;
  });
}

TEST_F(Engine, RefusesAStoreItCannotCreate) {
  // Puts a regular file where the store's parent directory would go, so creating <dir>/file/store
  // fails.
  std::filesystem::create_directories(dir_.path());
  { std::ofstream(dir_.path() / "file") << "x"; }
  // Calls Engine::open directly rather than through run_engine, because run_engine asserts that
  // the open succeeds.
  auto task = [&]() -> awaitable<void> {
    const auto unusable = dir_.path() / "file" / "store";
    AWAIT_INTO(opened, engine::Engine::open(ioc_.get_executor(), unusable));
    CO_ASSERT_TRUE(!opened.has_value());
    EXPECT_EQ(opened.error().message(), "failed to create store root");
  };
  support::testing::spawn_checked(ioc_, task());
  support::testing::run_bounded(ioc_, 1);
}

// Each case opens a new session and checks its row. The model is the explicit one, else the
// provider's default, else none. The driver column holds "codex" for codex and stays null for
// claude. For example, provider "cl" with no model stores "sonnet", while "cl-bare" with no model
// stores nothing.
TEST_F(Engine, OpeningWritesTheRowAndAnOpenSessionIsFoundAndKeptAsItIs) {
  struct Case {
    const char* name;
    Driver driver;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> stored_model;
    std::optional<std::string> stored_driver;
  };
  const std::vector<Case> cases = {
      {"claude, no provider", Driver::claude, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"claude, a model", Driver::claude, std::nullopt, "m", "m", std::nullopt},
      {"a claude provider's default model", Driver::claude, "cl", std::nullopt, "sonnet",
       std::nullopt},
      {"a claude provider without a default model", Driver::claude, "cl-bare", std::nullopt,
       std::nullopt, std::nullopt},
      {"a codex provider's default model", Driver::codex, "cx", std::nullopt, "gpt-a", "codex"},
  };
  // The body runs on run_engine's single default thread, so SCOPED_TRACE across its awaits stays
  // with the thread that made it.
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          const auto id = support::new_uuid_v7();
          AWAIT_INTO(opened,
                     engine.open_session(id, work_dir(), options(c.model), c.provider, c.driver));
          CO_ASSERT_TRUE(opened.has_value());
          auto stored = row(engine, id);
          CO_ASSERT_TRUE(stored.has_value());
          EXPECT_EQ(stored->model, c.stored_model);
          EXPECT_EQ(stored->driver, c.stored_driver);
          EXPECT_EQ(stored->provider, c.provider);
          // A freshly written row has equal created and updated times.
          EXPECT_EQ(stored->created_at, stored->updated_at);
          EXPECT_EQ(opened.value()->driver(), c.driver);

          // lookup_open must give back the very handle open_session returned, not a new one.
          auto found = co_await engine.lookup_open(id);
          CO_ASSERT_TRUE(found.has_value());
          EXPECT_EQ(found->get(), opened.value().get());

          // Opened again with other settings: the same handle, the row untouched.
          const auto elsewhere = work_dir() / "elsewhere";
          // Every setting differs from the first open: cwd, model, effort, the skip flag and the
          // provider. The reopen must still hand back the same handle and leave the row equal to
          // the snapshot taken before.
          const auto other = options("other", "high", true);
          AWAIT_INTO(again, engine.open_session(id, elsewhere, other, std::nullopt, c.driver));
          CO_ASSERT_TRUE(again.has_value());
          EXPECT_EQ(again.value().get(), opened.value().get());
          EXPECT_EQ(row(engine, id), stored);
        }
      },
      [&](engine::Engine& engine) { engine.with_providers(registry(kProviders)); });
}

// Each refusal is checked by its full error text. It must leave no catalog row and no open entry,
// and open_count stays 0 after all three cases.
TEST_F(Engine, OpeningRefusesWhatTheProviderCannotServeAndWritesNothing) {
  struct Case {
    const char* name;
    Driver driver;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a provider that is missing", Driver::claude, "gone", std::nullopt,
       "unknown provider gone (not in the providers config)"},
      {"a provider of the other driver", Driver::claude, "cx", std::nullopt,
       "provider cx uses the codex driver, not claude"},
      {"a model the provider does not offer", Driver::claude, "cl", "haiku",
       "model haiku is not configured for provider cl"},
  };
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          const auto id = support::new_uuid_v7();
          AWAIT_INTO(opened,
                     engine.open_session(id, work_dir(), options(c.model), c.provider, c.driver));
          CO_ASSERT_TRUE(!opened.has_value());
          // For example, "cl" with model haiku is refused because kProviders lists only sonnet and
          // opus for cl.
          EXPECT_EQ(opened.error().full(), c.refusal);
          EXPECT_FALSE(row(engine, id).has_value());
          EXPECT_FALSE((co_await engine.lookup_open(id)).has_value());
        }
        EXPECT_EQ(engine.open_count(), 0u);
      },
      [&](engine::Engine& engine) { engine.with_providers(registry(kProviders)); });
}

// The parent's ANTHROPIC_BASE_URL is set for every case. The child inherits it under the built-in
// provider, gets the provider's own base_url with "cl", and gets none at all when the registry
// turns the built-in provider off.
TEST_F(Engine, TheClaudeChildSeesTheProvidersEndpointOrNoneWithoutABuiltInProvider) {
  struct Case {
    const char* name;
    const char* providers;
    std::optional<std::string> provider;
    std::optional<std::string> base_url;  // ANTHROPIC_BASE_URL of the child
  };
  ::setenv("ANTHROPIC_BASE_URL", "http://daemon", 1);
  const std::vector<Case> cases = {
      {"built-in: inherited", kProviders, std::nullopt, "http://daemon"},
      {"a provider: its own", kProviders, "cl", "http://c"},
      {"no built-in provider: none", kProvidersWithoutBuiltin, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own agent program, named claude-0, claude-1 and so on from the case's
    // index, so runs() holds only that case's launches. The with_claude_bin in configure runs
    // after run_engine's own call and so replaces the fixture's agent.
    harness_test::ScriptedAgent agent(dir_.path(),
                                      std::string("claude-") + std::to_string(&c - cases.data()),
                                      json::array({{{"ignore_eof", true}}}));
    run_engine(
        [&](engine::Engine& engine) -> awaitable<void> {
          AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), options(),
                                                 c.provider, Driver::claude));
          CO_ASSERT_TRUE(opened.has_value());
          AWAIT_INTO(started, opened.value()->ensure_started());
          EXPECT_TRUE(started.has_value()) << started.error().full();
          // Blocks until the agent has recorded its pid, so its environment is on record before
          // the body ends and the engine shuts down.
          agent.wait_for([](const harness_test::AgentRecord& run) { return run.pid != 0; });
        },
        [&](engine::Engine& engine) {
          engine.with_providers(registry(c.providers)).with_claude_bin(agent.program());
        });
    // Read after run_engine returns: exactly one launch per case, whose environment decides the
    // case.
    auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    if (c.base_url) {
      EXPECT_EQ(runs[0].env.value("ANTHROPIC_BASE_URL", ""), *c.base_url);
    } else {
      EXPECT_FALSE(runs[0].env.contains("ANTHROPIC_BASE_URL"));
    }
  }
  ::unsetenv("ANTHROPIC_BASE_URL");
}

// The codex script exits at once, so ensure_started fails, and the test looks only at how the
// child was started. It checks that the engine's with_codex_bin program ran exactly once and was
// given the provider's api_key through its environment.
TEST_F(Engine, ACodexSessionGetsItsProviderWholeAndTheEnginesCodexProgram) {
  // A codex that records what it was given and leaves at once.
  harness_test::ScriptedAgent codex(dir_.path(), "codex", json::array({{{"exit", 1}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        const std::optional<std::string> provider = "cx-keyed";
        AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), options(),
                                               provider, Driver::codex));
        CO_ASSERT_TRUE(opened.has_value());
        AWAIT_INTO(started, opened.value()->ensure_started());
        EXPECT_FALSE(started.has_value());  // it left without answering
      },
      [&](engine::Engine& engine) {
        // A codex provider carrying an api_key, unlike the ones in kProviders.
        engine
            .with_providers(registry(R"({"version":2,"providers":{
              "cx-keyed":{"driver":"codex","base_url":"http://x","api_key":"k-secret","default_model":"gpt-a",
                          "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})"))
            .with_codex_bin(codex.program());
      });
  auto runs = codex.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].env.value("FERNHOLLOW_CODEX_PROVIDER_API_KEY", ""), "k-secret");
}

// ---- attach

TEST_F(Engine, AttachResumesAClosedSessionWithItsStoredSettings) {
  const auto id = support::new_uuid_v7();
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        // Attaching an id with no row succeeds with an empty optional rather than an error.
        AWAIT_INTO(unknown, engine.attach(support::new_uuid_v7(), options()));
        EXPECT_FALSE(unknown.value().has_value());

        const auto stored_options = options("opus", "high", true);
        const std::optional<std::string> cl = "cl";
        AWAIT_INTO(first, engine.open_session(id, work_dir(), stored_options, cl, Driver::claude));
        CO_ASSERT_TRUE(first.has_value());
        // Gives the row an upstream conversation id, which the resumed agent must receive through
        // --resume.
        CO_ASSERT_TRUE(
            session_log::catalog::set_claude_session_id(*engine.catalog(), id, "upstream-1")
                .has_value());
        // Closing drops the open entry but keeps the row, which is what lets attach resume it.
        co_await engine.close_session(id);
        EXPECT_FALSE((co_await engine.lookup_open(id)).has_value());

        // Attach is given empty options, so every setting checked below must come from the stored
        // row.
        AWAIT_INTO(attached, engine.attach(id, options()));
        CO_ASSERT_TRUE(attached.has_value() && attached.value().has_value());
        auto handle = *attached.value();
        // The resumed session is a new handle, not the one that was closed.
        EXPECT_NE(handle.get(), first.value().get());
        auto found = co_await engine.lookup_open(id);
        CO_ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->get(), handle.get());
        auto stored = row(engine, id);
        CO_ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->model, "opus");
        EXPECT_EQ(stored->effort, "high");
        EXPECT_TRUE(stored->skip_permissions);
        EXPECT_EQ(stored->provider, "cl");
        // The resumed agent continues the stored conversation with the stored settings.
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        // Waits for a recorded run with a non-empty argv, so the flags can be searched.
        auto runs =
            agent_.wait_for([](const harness_test::AgentRecord& run) { return !run.argv.empty(); });
        CO_ASSERT_TRUE(runs.has_value());
        auto has = [&](const std::string& arg) {
          return std::find(runs->argv.begin(), runs->argv.end(), arg) != runs->argv.end();
        };
        // The expected flags are the stored conversation id, the stored model, the
        // skip-permissions flag stored as true, and the stdio permission prompt tool.
        EXPECT_TRUE(has("--resume=upstream-1"));
        EXPECT_TRUE(has("--model=opus"));
        EXPECT_TRUE(has("--dangerously-skip-permissions"));
        EXPECT_TRUE(has("--permission-prompt-tool=stdio"));
      },
      [&](engine::Engine& engine) { engine.with_providers(registry(kProviders)); });
}

TEST_F(Engine, AttachReadsTheDriverAndACodexModelFromTheLog) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    // Rows here are written straight into the catalog, so attach meets them without any earlier
    // open_session.
    auto& catalog = *engine.catalog();
    const auto bad = support::new_uuid_v7();
    // "Codex" with a capital C is refused, so driver names match case-sensitively. The error names
    // both accepted values, and nothing is left open.
    CO_ASSERT_TRUE(session_log::catalog::upsert_open_session(
                       catalog, {.id = bad, .cwd = work_dir().string(), .driver = "Codex"})
                       .has_value());
    AWAIT_INTO(refused, engine.attach(bad, options()));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().full(), "unknown driver Codex (expected claude or codex)");
    EXPECT_EQ(engine.open_count(), 0u);

    // A codex row without a model takes the newest session_init's.
    const auto codex = support::new_uuid_v7();
    CO_ASSERT_TRUE(session_log::catalog::upsert_open_session(
                       catalog, {.id = codex, .cwd = work_dir().string(), .driver = "codex"})
                       .has_value());
    {
      // Appends two session_init events to the session's log, "older" then "newer". Attach must
      // put the last appended model into the row.
      auto log = session_log::SessionStore(engine.store_root()).open(codex);
      CO_ASSERT_TRUE(log.has_value());
      for (const char* model : {"older", "newer"}) {
        session_log::EventPayload::SessionInit init{"thread", model, work_dir().string(), {}};
        CO_ASSERT_TRUE(log.value()->append(std::nullopt, init).has_value());
      }
    }
    AWAIT_INTO(attached, engine.attach(codex, options()));
    CO_ASSERT_TRUE(attached.has_value() && attached.value().has_value());
    EXPECT_EQ((*attached.value())->driver(), Driver::codex);
    EXPECT_EQ(row(engine, codex)->model, "newer");

    // A claude row without a model stays without one, its log unread.
    const auto plain = support::new_uuid_v7();
    // A row with no driver column counts as claude, and its model stays empty.
    CO_ASSERT_TRUE(session_log::catalog::upsert_open_session(
                       catalog, {.id = plain, .cwd = work_dir().string()})
                       .has_value());
    AWAIT_INTO(resumed, engine.attach(plain, options()));
    CO_ASSERT_TRUE(resumed.has_value() && resumed.value().has_value());
    EXPECT_EQ(row(engine, plain)->model, std::nullopt);
    EXPECT_EQ((*resumed.value())->driver(), Driver::claude);
  });
}

// Each case stores a provider that is missing, or one of the other driver, plus a model, and then
// attaches with empty options. With the built-in provider kept, the provider is cleared from the
// row. A claude row keeps a model listed in the cached catalogue and otherwise falls back to the
// catalogue's first entry; a codex row gets no model. Without the built-in provider, attach is
// refused and the row is left as it was.
TEST_F(Engine, AMissingProviderIsDroppedForEitherDriverOrRefusedWithoutABuiltInProvider) {
  // Stored: provider `gone` (or a provider of the other driver), a model.
  // Cached claude catalogue: a, b, c.
  struct Case {
    const char* name;
    const char* providers;
    std::optional<std::string> stored_driver;
    std::string stored_provider;
    std::optional<std::string> stored_model;
    // The row afterwards, or the refusal.
    std::optional<std::string> model;
    // Empty means the attach must succeed; otherwise this is the exact full error text expected.
    std::string refusal;
  };
  // Worked case: the stored "zzz" is not among the cached a, b and c, so the row ends with model
  // "a" and no provider. For codex the expected model is nullopt whatever was stored.
  const std::vector<Case> cases = {
      {"claude, a listed model stays", kProviders, std::nullopt, "gone", "b", "b", ""},
      {"claude, an unlisted model becomes the first", kProviders, std::nullopt, "gone", "zzz", "a",
       ""},
      {"claude, no model becomes the first", kProviders, std::nullopt, "gone", std::nullopt, "a",
       ""},
      {"claude on a codex provider counts as missing", kProviders, std::nullopt, "cx", "zzz", "a",
       ""},
      {"codex gets no claude model: it runs its own default", kProviders, "codex", "gone", "gpt-x",
       std::nullopt, ""},
      {"codex on a claude provider likewise", kProviders, "codex", "cl", "gpt-x", std::nullopt, ""},
      {"no built-in provider: refused", kProvidersWithoutBuiltin, std::nullopt, "gone", "b", "b",
       "unknown provider gone (not in the providers config)"},
      {"no built-in provider, other driver: refused", kProvidersWithoutBuiltin, "codex", "cl", "b",
       "b", "provider cl uses the claude driver, not codex"},
  };
  // Each case opens its own engine on the shared store and uses a fresh session id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_engine(
        [&](engine::Engine& engine) -> awaitable<void> {
          auto& catalog = *engine.catalog();
          // Caches the claude model catalogue under the key "(claude-harness)" with an empty
          // endpoint. The cases expect the claude fallback model to be taken from this list.
          CO_ASSERT_TRUE(session_log::catalog::cache_provider_models(
                             catalog, "(claude-harness)", "",
                             json::array({{{"value", "a"}}, {{"value", "b"}}, {{"value", "c"}}}))
                             .has_value());
          const auto id = support::new_uuid_v7();
          CO_ASSERT_TRUE(
              session_log::catalog::upsert_open_session(catalog, {.id = id,
                                                                  .cwd = work_dir().string(),
                                                                  .provider = c.stored_provider,
                                                                  .model = c.stored_model,
                                                                  .driver = c.stored_driver})
                  .has_value());
          AWAIT_INTO(attached, engine.attach(id, options()));
          auto stored = row(engine, id);
          // On a refusal the provider column must still be the stored one. The model expectation
          // is not checked in this branch.
          if (!c.refusal.empty()) {
            CO_ASSERT_TRUE(!attached.has_value());
            EXPECT_EQ(attached.error().full(), c.refusal);
            EXPECT_EQ(engine.open_count(), 0u);
            EXPECT_EQ(stored->provider, c.stored_provider);
            co_return;
          }
          CO_ASSERT_TRUE(attached.has_value() && attached.value().has_value());
          // On success the row must no longer name any provider.
          EXPECT_EQ(stored->provider, std::nullopt);
          EXPECT_EQ(stored->model, c.model);
        },
        [&](engine::Engine& engine) { engine.with_providers(registry(c.providers)); });
  }
}

// Eight attaches of one closed codex row race on four threads. All must succeed with the same
// handle and leave exactly one open entry.
TEST_F(Engine, ConcurrentAttachesOfOneClosedSessionGiveOneActor) {
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        const auto id = support::new_uuid_v7();
        CO_ASSERT_TRUE(
            session_log::catalog::upsert_open_session(
                *engine.catalog(), {.id = id, .cwd = work_dir().string(), .driver = "codex"})
                .has_value());
        constexpr int kAttaches = 8;
        // The slots and the counter live in the body's frame, which outlives the spawned
        // coroutines because the body waits on until before leaving.
        std::vector<HandlePtr> handles(kAttaches);
        std::atomic<int> finished = 0;
        auto executor = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < kAttaches; ++i) {
          boost::asio::co_spawn(executor, attach_into(engine, id, handles[i], finished),
                                boost::asio::detached);
        }
        co_await until(finished, kAttaches);
        for (const auto& handle : handles) {
          CO_ASSERT_TRUE(handle != nullptr);
          EXPECT_EQ(handle.get(), handles[0].get());
        }
        EXPECT_EQ(engine.open_count(), 1u);
      },
      {}, 4);
}

// ---- delete

TEST_F(Engine, DeleteAndAttachRacingNeverLeaveAnActorOnDeletedFilesOrAZombieEntry) {
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Over four consecutive rounds every combination is tried: open with delete first, closed
        // with delete first, open with attach first, and closed with attach first. The sixty
        // rounds repeat the cycle to catch rarer interleavings.
        for (int round = 0; round < 60; ++round) {
          const auto id = support::new_uuid_v7();
          {
            AWAIT_INTO(opened, engine.open_session(id, work_dir(), options(), std::nullopt,
                                                   Driver::claude));
            CO_ASSERT_TRUE(opened.has_value());
          }
          // Every other round the session starts closed, so the attach resumes it.
          if (round % 2 == 1) co_await engine.close_session(id);

          // Per-round slots referenced by the spawned coroutines. until must return before they
          // leave scope at the end of the iteration.
          HandlePtr attached;
          std::optional<bool> deleted;
          std::atomic<int> finished = 0;
          // Which goes first alternates, so both orders are tried.
          if (round % 4 < 2) {
            boost::asio::co_spawn(executor, delete_into(engine, id, deleted, finished),
                                  boost::asio::detached);
            boost::asio::co_spawn(executor, attach_into(engine, id, attached, finished),
                                  boost::asio::detached);
          } else {
            boost::asio::co_spawn(executor, attach_into(engine, id, attached, finished),
                                  boost::asio::detached);
            boost::asio::co_spawn(executor, delete_into(engine, id, deleted, finished),
                                  boost::asio::detached);
          }
          co_await until(finished, 2);
          // (No SCOPED_TRACE: this coroutine moves between threads.)
          EXPECT_EQ(deleted, true) << "round " << round;
          EXPECT_FALSE(row(engine, id).has_value()) << "round " << round;
          EXPECT_FALSE(std::filesystem::exists(engine.store_root() / (id.to_string() + ".db")))
              << "round " << round;
          EXPECT_FALSE((co_await engine.lookup_open(id)).has_value()) << "round " << round;
          EXPECT_EQ(engine.open_count(), 0u) << "round " << round;
          // An attach that won a handle got it before the delete took it, so that handle's actor
          // must now refuse requests.
          if (attached) {
            // It was opened before the delete took it: its actor is gone.
            AWAIT_INTO(asked, attached->ensure_started());
            CO_ASSERT_TRUE(!asked.has_value());
            EXPECT_EQ(asked.error().full(), "session harness actor is not running");
          }
        }
      },
      {}, 4);
}

TEST_F(Engine, DeleteRemovesRowsAndFilesAndClosesTheLog) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const auto id = support::new_uuid_v7();
    AWAIT_INTO(opened,
               engine.open_session(id, work_dir(), options(), std::nullopt, Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    auto handle = opened.value();
    // The session's log database lives at the store root, named after the session id.
    const auto db = engine.store_root() / (id.to_string() + ".db");
    EXPECT_TRUE(std::filesystem::exists(db));
    // Starts the agent and waits for its pid, so the delete has a live child to end.
    CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
    auto run = agent_.wait_for([](const harness_test::AgentRecord& r) { return r.pid != 0; });
    CO_ASSERT_TRUE(run.has_value());

    auto deleted = co_await engine.delete_session(id);
    CO_ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(deleted.value());
    // Signal 0 to a negative pid probes the whole process group without signalling it; success
    // would mean some member is still alive.
    EXPECT_FALSE(::kill(-run->pid, 0) == 0) << "the agent outlived its deleted session";
    // The SQLite write-ahead log and shared-memory side files must go too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(db.string() + suffix)) << suffix;
    }
    // A reader still holding the handle finds the log closed, not recreated.
    auto index = co_await engine::effective_ranges(*handle);
    CO_ASSERT_TRUE(!index.has_value());
    EXPECT_FALSE(std::filesystem::exists(db));

    // Deleting again still succeeds, reporting false because nothing was left to remove.
    auto again = co_await engine.delete_session(id);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again.value());
  });
}

// ---- shutdown and the handle's failure texts

TEST_F(Engine, ShutdownStopsEveryAgentAndRefusesNewSessions) {
  // Filled inside the body and checked after run_engine returns.
  std::vector<int> pids;
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), options(),
                                             std::nullopt, Driver::claude));
      CO_ASSERT_TRUE(opened.has_value());
      CO_ASSERT_TRUE((co_await opened.value()->ensure_started()).has_value());
      EXPECT_TRUE(opened.value()->process_alive());
    }
    // Each agent records itself once it runs; wait for all three.
    EXPECT_TRUE(co_await ::session_engine::testing::eventually([&] { return agent_.runs().size() >= 3; }));
    for (const auto& run : agent_.runs()) pids.push_back(run.pid);
    // An explicit shutdown inside the body. run_engine calls shutdown again after the body, so a
    // second call must be tolerated.
    co_await engine.shutdown();
    EXPECT_EQ(engine.open_count(), 0u);
    AWAIT_INTO(refused, engine.open_session(support::new_uuid_v7(), work_dir(), options(),
                                            std::nullopt, Driver::claude));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().full(), "the session engine is shutting down");
  });
  ASSERT_EQ(pids.size(), 3u);
  // Each agent's process group must be gone once the engine has finished.
  for (int pid : pids) EXPECT_FALSE(::kill(-pid, 0) == 0) << pid;
}

// While kills are ignored, each stop takes at least the whole kill wait. With kWait at 1500 ms,
// stops told together finish between 1.5 s and 3 s, while stops made one after another would take
// 3 s or more.
TEST_F(Engine, ShutdownTellsEverySessionAtOnce) {
  // Two agents that no kill ends, as if stuck in the kernel: each session's
  // stop takes the whole kill wait, so only stops told together end within
  // less than two of them.
  constexpr auto kWait = std::chrono::milliseconds(1500);
  std::vector<int> pids;
  std::chrono::steady_clock::duration took{};
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), options(),
                                                 std::nullopt, Driver::claude));
          CO_ASSERT_TRUE(opened.has_value());
          CO_ASSERT_TRUE((co_await opened.value()->ensure_started()).has_value());
        }
        EXPECT_TRUE(co_await ::session_engine::testing::eventually([&] { return agent_.runs().size() >= 2; }));
        job::detail::ignore_kills(true);
        const auto started = std::chrono::steady_clock::now();
        // The 30 s bound is far above twice the kill wait, so it does not cut the measurement
        // short.
        co_await engine.shutdown(std::chrono::seconds(30));
        took = std::chrono::steady_clock::now() - started;
        job::detail::ignore_kills(false);
        // Their watchers reap them now, and the test can end.
        for (const auto& run : agent_.runs()) ::kill(-run.pid, SIGKILL);
      },
      [&](engine::Engine& engine) { engine.with_kill_wait(kWait); });
  // Repeated outside the body, because a failing CO_ASSERT would leave the body before the reset
  // above.
  job::detail::ignore_kills(false);
  EXPECT_EQ(agent_.runs().size(), 2u);
  EXPECT_GE(took, kWait);
  EXPECT_LT(took, 2 * kWait) << "the sessions were stopped one after the other";
}

TEST_F(Engine, DeletingASessionRemovesAnMcpConfigurationLeftByAnEarlierRun) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const auto id = support::new_uuid_v7();
    AWAIT_INTO(opened,
               engine.open_session(id, work_dir(), options(), std::nullopt, Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    // Never started in this run: the file is one a daemon that died left.
    const auto file = session_engine::harness::mcp_config_path(engine.store_root() / "private", id);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"mcpServers":{}})";
    auto deleted = co_await engine.delete_session(id);
    CO_ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
  });
}

// Opens an engine with one session whose agent runs, then says so.
awaitable<void> open_one_started(boost::asio::any_io_executor executor, std::filesystem::path store,
                                 std::filesystem::path cwd, std::filesystem::path agent,
                                 std::unique_ptr<engine::Engine>& out, std::promise<void>& ready) {
  // Every path reaches set_value, so the test thread's wait always ends. out stays null if the
  // open fails, and the ensure_started result is dropped because the test finds the agent through
  // its recorded pid.
  AWAIT_INTO(opened, engine::Engine::open(executor, store));
  if (opened) {
    out = std::move(opened).value();
    out->with_claude_bin(agent);
    AWAIT_INTO(session, out->open_session(support::new_uuid_v7(), cwd, claude::ClaudeOptions{},
                                          std::nullopt, Driver::claude));
    if (session) (void)co_await session.value()->ensure_started();
  }
  ready.set_value();
}

TEST_F(Engine, ShutdownInOrderEndsAgentsThenTheBlockingPoolThenTheIoContext) {
  // The context runs on two plain threads kept busy by a work guard. Those threads can end only if
  // shutdown_in_order, called from the test thread, stops the context itself.
  support::BlockingPool pool(2);
  std::unique_ptr<engine::Engine> opened_engine;
  int pid = 0;
  std::vector<std::thread> threads;
  auto work = boost::asio::make_work_guard(ioc_);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc_.run(); });
  std::promise<void> ready;
  boost::asio::co_spawn(ioc_,
                        open_one_started(ioc_.get_executor(), store(), work_dir(), agent_.program(),
                                         opened_engine, ready),
                        boost::asio::detached);
  // Blocks the test thread until the spawned coroutine has opened the engine and started its
  // session.
  ready.get_future().wait();
  ASSERT_NE(opened_engine, nullptr);
  auto run = agent_.wait_for([](const harness_test::AgentRecord& r) { return r.pid != 0; });
  ASSERT_TRUE(run.has_value());
  pid = run->pid;
  // A client of its own: the process-wide one, shut down here, would fail
  // the requests of the tests that run after this one in the same process.
  support::HttpClient http(1);
  // Once it returns, the agent's process group must be gone and the context stopped. Stopping the
  // context is also what lets the joins below return while the work guard still exists.
  engine::shutdown_in_order(*opened_engine, pool, ioc_, engine::kShutdownBound, http);
  EXPECT_FALSE(::kill(-pid, 0) == 0);
  EXPECT_TRUE(ioc_.stopped());
  for (auto& thread : threads) thread.join();
}

TEST_F(Engine, ShutdownInOrderCutsOutgoingRequestsShortBeforeTheIoContextStops) {
  support::BlockingPool pool(2);
  support::HttpClient http(1);
  // A server that answers nothing. The request below would otherwise hang for its whole 60 s
  // timeout.
  support_test::HttpTestServer silent([](const support_test::SeenRequest&) { return std::nullopt; });
  std::unique_ptr<engine::Engine> opened_engine;
  std::optional<support::Result<support::HttpResponse>> outcome;
  auto open = [&]() -> awaitable<void> {
    AWAIT_INTO(opened, engine::Engine::open(ioc_.get_executor(), store()));
    if (opened) opened_engine = std::move(opened).value();
  };
  auto request = [&]() -> awaitable<void> {
    auto sending = http.send({.url = silent.base_url(), .total_timeout = std::chrono::seconds(60)});
    outcome = co_await std::move(sending);
  };
  auto work = boost::asio::make_work_guard(ioc_);
  std::thread runner([&] { ioc_.run(); });
  boost::asio::co_spawn(ioc_, open(), boost::asio::detached);
  boost::asio::co_spawn(ioc_, request(), boost::asio::detached);
  // Busy-waits until the engine is open and the server has seen the request, so shutdown starts
  // while the request is in flight.
  while (!opened_engine || silent.seen().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  engine::shutdown_in_order(*opened_engine, pool, ioc_, engine::kShutdownBound, http);
  runner.join();
  // The request must be cut short well within its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The request's end was handed to the context before it stopped; a worker
  // still at work would hand it to a context that may be gone.
  ioc_.restart();
  ioc_.poll();
  ASSERT_TRUE(outcome) << "the request was still running when the context stopped";
  ASSERT_FALSE(*outcome);
  // The cut-off request fails with a message naming the method and the URL.
  EXPECT_EQ(outcome->error().message(), "GET " + silent.base_url() + " failed");
}

// Needs no engine, so no fixture. Note that a stopped mailbox reads "not running" while a missing
// reply reads "stopped".
TEST(SessionHandleAsk, EachDeliveryFailureHasItsText) {
  struct Case {
    support::DeliveryFailure failure;
    const char* text;
  };
  const std::vector<Case> cases = {
      {support::DeliveryFailure::stopped, "session harness actor is not running"},
      {support::DeliveryFailure::no_reply, "session harness actor stopped"},
      {support::DeliveryFailure::mailbox_full, "session harness actor mailbox is full"},
      {support::DeliveryFailure::timed_out, "session harness actor request timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::ask_error(c.failure).full(), c.text);
}

TEST_F(Engine, AStoppedSessionsAsksFailWithTheNotRunningText) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), options(),
                                           std::nullopt, Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    auto handle = opened.value();
    // A second stop_and_wait on a stopped handle must also return.
    co_await handle->stop_and_wait();
    co_await handle->stop_and_wait();  // twice is harmless
    AWAIT_INTO(asked, handle->ensure_started());
    CO_ASSERT_TRUE(!asked.has_value());
    EXPECT_EQ(asked.error().full(), "session harness actor is not running");
    // The log is still readable: paging does not go through the actor.
    auto index = co_await engine::effective_ranges(*handle);
    CO_ASSERT_TRUE(index.has_value());
    AWAIT_INTO(page, engine::transcript_page(*handle, std::nullopt, index.value(), 10));
    EXPECT_TRUE(page.has_value());
  });
}

// ---- catalog accessors

TEST_F(Engine, CatalogAccessorsReadOneRowOrGiveTheDefault) {
  ::setenv("ANTHROPIC_BASE_URL", "http://daemon", 1);
  // The daemon's endpoint is set for the body, so the fallback provider environment can be told
  // apart from a provider's own.
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto& catalog = *engine.catalog();
        // An unknown project id is a successful read of nothing, not an error.
        AWAIT_INTO(no_project, engine.project(support::new_uuid_v7()));
        EXPECT_EQ(no_project.value(), std::nullopt);
        auto project = session_log::catalog::create_project(catalog, "p", work_dir().string(), {});
        CO_ASSERT_TRUE(project.has_value());
        EXPECT_EQ((co_await engine.project(project.value().id)).value(), project.value());

        const std::string user = "default";
        // A user with nothing stored reads as a default-constructed UserDefaults.
        AWAIT_INTO(empty_defaults, engine.user_defaults(user));
        EXPECT_EQ(empty_defaults.value(), session_log::UserDefaults{});
        session_log::UserDefaults stored{.model = "m", .skip_permissions = false};
        CO_ASSERT_TRUE(
            session_log::catalog::put_user_defaults(catalog, "default", stored).has_value());
        AWAIT_INTO(read_defaults, engine.user_defaults(user));
        EXPECT_EQ(read_defaults.value(), stored);

        // A closed session's row naming `provider`.
        auto closed_row = [&](const char* provider) {
          // Rows written straight into the catalog with no driver column, standing for closed
          // sessions.
          const auto id = support::new_uuid_v7();
          session_log::OpenSession session{.id = id, .cwd = "/", .provider = provider};
          EXPECT_TRUE(session_log::catalog::upsert_open_session(catalog, session).has_value());
          return id;
        };

        // Driver: of the running session even after its row is gone.
        const auto open = support::new_uuid_v7();
        // The open codex session's row is deleted, yet its driver still reads codex from the
        // running session. A closed row naming cx reads claude because its driver column is empty,
        // and an unknown id reads nullopt.
        const std::optional<std::string> cx = "cx";
        AWAIT_INTO(opened_codex,
                   engine.open_session(open, work_dir(), options(), cx, Driver::codex));
        CO_ASSERT_TRUE(opened_codex.has_value());
        CO_ASSERT_TRUE(session_log::catalog::delete_session(catalog, open).has_value());
        EXPECT_EQ((co_await engine.open_session_driver(open)).value(), Driver::codex);
        const auto closed = closed_row("cx");
        EXPECT_EQ((co_await engine.open_session_driver(closed)).value(), Driver::claude);
        AWAIT_INTO(no_driver, engine.open_session_driver(support::new_uuid_v7()));
        EXPECT_EQ(no_driver.value(), std::nullopt);

        // Provider name: as stored, looked up nowhere.
        const auto named = closed_row("gone");
        // The name comes back as stored, even though no provider "gone" is configured.
        EXPECT_EQ((co_await engine.session_provider_name(named)).value(), "gone");
        AWAIT_INTO(no_name, engine.session_provider_name(support::new_uuid_v7()));
        EXPECT_EQ(no_name.value(), std::nullopt);

        // Provider environment: a claude provider's own; the daemon's otherwise.
        const auto with_claude = closed_row("cl");
        // Only a claude provider supplies its own endpoint. A codex provider, a missing one and an
        // unknown id all get the daemon's inherited endpoint, with clear_inherited false.
        EXPECT_EQ((co_await engine.session_provider(with_claude)).value().base_url, "http://c");
        const std::vector<support::Uuid> others = {closed, named, support::new_uuid_v7()};
        for (const auto& id : others) {
          auto env = co_await engine.session_provider(id);
          CO_ASSERT_TRUE(env.has_value());
          EXPECT_EQ(env.value().base_url, "http://daemon");
          EXPECT_FALSE(env.value().clear_inherited);
        }

        // Two caches under one key. The second endpoint and model list must replace the first.
        const std::string key = "cx", first_endpoint = "http://one", second_endpoint = "http://two";
        const json first = json::array({1}), second = json::array({2});
        AWAIT_INTO(cached_first, engine.cache_provider_models(key, first_endpoint, first));
        CO_ASSERT_TRUE(cached_first.has_value());
        AWAIT_INTO(cached_second, engine.cache_provider_models(key, second_endpoint, second));
        CO_ASSERT_TRUE(cached_second.has_value());
        auto cached = session_log::catalog::provider_models(catalog, "cx");
        CO_ASSERT_TRUE(cached.has_value() && cached.value().has_value());
        EXPECT_EQ(cached.value()->endpoint, "http://two");
        EXPECT_EQ(cached.value()->models, json::array({2}));
      },
      [&](engine::Engine& engine) { engine.with_providers(registry(kProviders)); });
  ::unsetenv("ANTHROPIC_BASE_URL");
}

// With the built-in provider turned off, an id with no row gets a default-constructed AnthropicEnv
// and no inherited endpoint.
TEST_F(Engine, WithoutABuiltInProviderASessionsProviderEnvironmentIsEmpty) {
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        AWAIT_INTO(env, engine.session_provider(support::new_uuid_v7()));
        CO_ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env.value(), claude::AnthropicEnv{});
      },
      [&](engine::Engine& engine) { engine.with_providers(registry(kProvidersWithoutBuiltin)); });
}

}  // namespace
}  // namespace engine_test
