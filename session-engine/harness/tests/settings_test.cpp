/*
 * Exercises the harness actor's settings messages against claude and codex scripted agents:
 * provider, model, skip-permissions, keep-alive, reasoning effort and MCP servers. Each test asks
 * the actor through the fixture's owned ask and runs the io_context until the work drains. It then
 * compares the three places a setting lands: the actor's own state, the catalog's session row, and
 * the SettingsChanged events in the log. Table-driven tests share one fixture session across
 * cases, so each case resets the row, counts log changes from its own baseline and restarts the
 * io_context before the next run. SQLite triggers make catalog writes fail where a test needs a
 * store that refuses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"

namespace harness_test::settings_test {
namespace {

using nlohmann::json;
namespace events = agent_events;
namespace provider = session_engine::provider;
using Outcome = support::Result<void>;

// A claude provider listing `models` (none: any model).
harness::SessionProvider claude_provider(std::string name, std::vector<std::string> models,
                                         std::optional<std::string> default_model = std::nullopt) {
  // Each provider's base URL ends in its name, so providers built here differ by URL as well as by
  // name.
  provider::ClaudeProvider entry;
  entry.base_url = "http://127.0.0.1:9/" + name;
  entry.default_model = std::move(default_model);
  for (auto& model : models) entry.models[model] = provider::ProviderModel{};
  return {std::move(name), provider::ProviderConfig(std::move(entry))};
}

// The first listed model becomes the default, and every listed model gets a context window of
// 1000.
harness::SessionProvider codex_provider(std::string name, std::vector<std::string> models) {
  provider::CodexProvider entry;
  entry.base_url = "http://127.0.0.1:9/v1";
  entry.default_model = models.front();
  for (auto& model : models) entry.models[model] = provider::ProviderModel{.context_window = 1000};
  return {std::move(name), provider::ProviderConfig(std::move(entry))};
}

class Settings : public HarnessFixture {
 protected:
  // The settings changes recorded so far, as "field: from -> to".
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    auto stored = log_->events_from(0);
    EXPECT_TRUE(stored);
    if (!stored) return out;
    for (const auto& event : stored.value()) {
      if (const auto* change = event.payload.get_if<session_log::EventPayload::SettingsChanged>()) {
        out.push_back(change->field + ": " + change->from.value_or("-") + " -> " +
                      change->to.value_or("-"));
      }
    }
    return out;
  }
  // If the row is missing, the expectation fails and a default-constructed row comes back, so
  // later comparisons still run.
  session_log::SessionRow row() {
    auto read = session_log::catalog::session(*catalog_, session_id_);
    EXPECT_TRUE(read && read.value());
    return read && read.value() ? *read.value() : session_log::SessionRow{};
  }
  // The fields are copied into the coroutine frame, then placed before the reply in Message's
  // aggregate initialisation. This keeps them alive while the actor handles the request. An ask
  // that yields no answer becomes the "no answer" failure.
  template <class Message, class... Fields>
  static boost::asio::awaitable<Outcome> ask(harness::HarnessActor& actor, Fields... fields) {
    auto answer = co_await ask_owned<Outcome>(actor, [&](support::Reply<Outcome> reply) {
      return Message{fields..., std::move(reply)};
    });
    if (!answer) co_return support::failure("no answer");
    co_return std::move(*answer);
  }
  // Makes every write to the sessions table fail.
  void block_session_writes() {
    // RAISE(FAIL) aborts each INSERT or UPDATE on sessions with the error "refused". The triggers
    // stay until something drops them.
    run_sql(root() / "catalog.db",
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(FAIL, "
            "'refused'); END;"
            "CREATE TRIGGER refuse_insert BEFORE INSERT ON sessions BEGIN SELECT RAISE(FAIL, "
            "'refused'); END;");
  }
};

// A provider change picks the model in this order: the named model; else the current one if the
// provider offers it; else the provider's default. A refused change leaves provider, model and log
// untouched.
TEST_F(Settings, ProviderChoosesTheModelChecksItAndRecordsBothChanges) {
  struct Case {
    const char* name;
    std::optional<harness::SessionProvider> before;
    std::optional<harness::SessionProvider> next;
    std::optional<std::string> model;
    std::string error;  // empty: success
    std::optional<std::string> model_after;
    std::vector<std::string> changes;
  };
  // Its default is claude-b, so a case that keeps claude-a shows the current model winning over
  // the default.
  const auto listing_ab = claude_provider("ab", {"claude-a", "claude-b"}, "claude-b");
  const std::vector<Case> cases = {
      {"a named model",
       std::nullopt,
       listing_ab,
       "claude-b",
       "",
       "claude-b",
       {"provider: - -> ab", "model: claude-a -> claude-b"}},
      {"the current model when offered",
       std::nullopt,
       listing_ab,
       std::nullopt,
       "",
       "claude-a",
       {"provider: - -> ab"}},
      {"the default when the current model is not offered",
       std::nullopt,
       claude_provider("c", {"claude-c"}, "claude-c"),
       std::nullopt,
       "",
       "claude-c",
       {"provider: - -> c", "model: claude-a -> claude-c"}},
      {"an empty listing offers every model",
       std::nullopt,
       claude_provider("any", {}, "claude-d"),
       std::nullopt,
       "",
       "claude-a",
       {"provider: - -> any"}},
      {"back to the agent's own login",
       listing_ab,
       std::nullopt,
       std::nullopt,
       "",
       "claude-a",
       {"provider: ab -> -"}},
      {"the same provider and model record nothing",
       listing_ab,
       listing_ab,
       "claude-a",
       "",
       "claude-a",
       {}},
      {"a model the provider does not list",
       std::nullopt,
       listing_ab,
       "claude-z",
       "model claude-z is not configured for the selected provider",
       "claude-a",
       {}},
      {"a provider of the other driver",
       std::nullopt,
       codex_provider("cx", {"gpt-x"}),
       std::nullopt,
       "codex provider cannot be applied to a claude session",
       "claude-a",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts the row at its own before-provider with model claude-a, matching the
    // actor's config built below.
    ASSERT_TRUE(session_log::catalog::set_provider(
        *catalog_, session_id_, c.before ? std::optional(c.before->first) : std::nullopt,
        "claude-a"));
    // The log keeps every earlier case's events, so only those past this count belong to this
    // case.
    const auto changes_before = changes().size();
    ScriptedAgent agent(root(), "claude", json::array());
    auto config = claude_config(agent);
    config.launch.model = "claude-a";
    config.provider = c.before;
    // The actor is built directly rather than spawned, so its state can be read after run returns.
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto outcome = co_await ask<harness::SetProvider>(actor, c.next, c.model);
      EXPECT_EQ(outcome ? "" : outcome.error().message(), c.error);
    });
    // run leaves the io_context stopped once its work drains; without restart, the next case's run
    // would return without doing anything.
    ioc_.restart();
    const bool ok = c.error.empty();
    // A refused change keeps the before-provider in both the actor and the row.
    const auto& expected_provider = ok ? c.next : c.before;
    EXPECT_EQ(actor.launch_model(), c.model_after);
    EXPECT_EQ(actor.provider() ? std::optional(actor.provider()->first) : std::nullopt,
              expected_provider ? std::optional(expected_provider->first) : std::nullopt);
    EXPECT_EQ(row().provider,
              expected_provider ? std::optional(expected_provider->first) : std::nullopt);
    EXPECT_EQ(row().model, c.model_after);
    auto all = changes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + changes_before, all.end()), c.changes);
    // A claude session always waits for a new process after a change.
    EXPECT_EQ(actor.respawn_pending(), ok);
    if (ok) {
      // The provider's base URL reaches claude through the launch's anthropic environment.
      // Returning to the agent's own login clears it.
      EXPECT_EQ(actor.launch().anthropic_env.base_url,
                c.next ? c.next->second.claude()->base_url : std::nullopt);
    }
  }
}

// The environment is fixed to nothing, so the provider's token variable cannot resolve. The change
// fails before the actor, the row or the log is touched.
TEST_F(Settings, ProviderSecretsThatCannotBeFoundFailTheChange) {
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  config.environment = provider::fixed_environment({});
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  auto next = claude_provider("p", {});
  std::get<provider::ClaudeProvider>(next.second).auth_token_env = "DZ_TEST_UNSET_TOKEN";
  run([&]() -> boost::asio::awaitable<void> {
    auto outcome = co_await ask<harness::SetProvider>(actor, std::optional(next),
                                                      std::optional<std::string>());
    CO_ASSERT_TRUE(!outcome);
    EXPECT_EQ(outcome.error().message(),
              "required provider secret environment variable DZ_TEST_UNSET_TOKEN is unset");
  });
  EXPECT_EQ(actor.provider(), std::nullopt);
  EXPECT_EQ(row().provider, std::nullopt);
  EXPECT_TRUE(changes().empty());
}

// Without a turn, the process is stopped at once and a respawn waits. During a turn, the process
// keeps running with the respawn pending.
TEST_F(Settings, ProviderChangeReplacesAnIdleClaudeButWaitsForABusyOne) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    ScriptedAgent agent(root(), busy ? "busy" : "idle", json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    const auto next = std::optional(claude_provider("p", {}));
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      EXPECT_TRUE(co_await agent_read(agent, 1));
      // An assistant event marks a turn as running.
      if (busy)
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
      auto outcome = co_await ask<harness::SetProvider>(actor, next, std::optional<std::string>());
      EXPECT_TRUE(outcome.has_value());
      EXPECT_EQ(actor.has_process(), busy);
      EXPECT_TRUE(actor.respawn_pending());
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
  }
}

// A codex provider change succeeds only when idle. It then bumps the process generation, takes the
// provider's default model and leaves no respawn pending. A running turn or a queued message
// refuses it and leaves the generation as it was.
TEST_F(Settings, ACodexProviderChangeStopsTheProcessUnlessATurnRunsOrWaits) {
  enum class State { idle, turn, queued };
  for (const State state : {State::idle, State::turn, State::queued}) {
    const bool busy = state != State::idle;
    SCOPED_TRACE(state == State::idle   ? "idle"
                 : state == State::turn ? "a turn runs"
                                        : "a message waits");
    // Clears the provider the previous state's success left in the row.
    ASSERT_TRUE(
        session_log::catalog::set_provider(*catalog_, session_id_, std::nullopt, std::nullopt));
    ScriptedAgent agent(root(), "codex", json::array());
    auto config = claude_config(agent);
    config.driver = harness::Driver::codex;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    // An empty queued message is enough to count as waiting work without any turn running.
    if (state == State::queued) actor.codex_queue().push_back(harness::QueuedCodexMessage{});
    const auto next = std::optional(codex_provider("cx", {"gpt-x"}));
    run([&]() -> boost::asio::awaitable<void> {
      if (state == State::turn) {
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
      }
      const auto generation = actor.process_generation();
      auto outcome = co_await ask<harness::SetProvider>(actor, next, std::optional<std::string>());
      if (busy) {
        CO_ASSERT_TRUE(!outcome);
        EXPECT_EQ(outcome.error().message(),
                  "cannot switch codex provider while a turn is active or queued");
        EXPECT_EQ(actor.process_generation(), generation);
      } else {
        EXPECT_TRUE(outcome.has_value());
        EXPECT_EQ(actor.process_generation(), generation + 1) << "the process was not stopped";
        EXPECT_EQ(actor.launch_model(), std::optional<std::string>("gpt-x"));
        EXPECT_FALSE(actor.respawn_pending());
      }
    });
    ioc_.restart();
    EXPECT_EQ(row().provider, busy ? std::nullopt : std::optional<std::string>("cx"));
  }
}

// The reimport flag is set before the actor exists. The provider, skip-permissions and effort
// requests are all refused with the SessionBusy refusal and change nothing.
TEST_F(Settings, ProviderAndSkipPermissionsAndEffortAreRefusedDuringAReimport) {
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  config.reimporting.send(true);
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  const auto next = std::optional(claude_provider("p", {}));
  run([&]() -> boost::asio::awaitable<void> {
    std::vector<Outcome> outcomes;
    outcomes.push_back(
        co_await ask<harness::SetProvider>(actor, next, std::optional<std::string>()));
    outcomes.push_back(co_await ask<harness::SetSkipPermissions>(actor, true));
    // SetEffort answers with an optional value, so its error is rewrapped as an Outcome to share
    // the loop below.
    auto effort =
        co_await ask_owned<support::Result<std::optional<std::string>>>(actor, [](auto reply) {
          return harness::SetEffort{"high", std::move(reply)};
        });
    CO_ASSERT_TRUE(effort.has_value());
    outcomes.push_back(effort->has_value() ? Outcome(support::success())
                                           : Outcome(support::failure(effort->error())));
    for (const auto& outcome : outcomes) {
      CO_ASSERT_TRUE(!outcome);
      EXPECT_EQ(outcome.error().message(), "the session is being reimported");
      EXPECT_EQ(harness::find_refusal(outcome.error()), harness::Refusal::SessionBusy);
    }
  });
  EXPECT_EQ(actor.provider(), std::nullopt);
  EXPECT_FALSE(actor.launch().skip_permissions);
  EXPECT_EQ(actor.launch().effort, std::nullopt);
  EXPECT_TRUE(changes().empty());
}

// Compares against the stored row, not the actor. Repeating true records nothing, but after the
// row is deleted the same true counts as a change from false.
TEST_F(Settings, KeepAliveIsStoredAndRecordedAgainstTheRowsValue) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE((co_await ask<harness::SetKeepAlive>(actor, true)).has_value());
    EXPECT_TRUE((co_await ask<harness::SetKeepAlive>(actor, true)).has_value());
  });
  EXPECT_TRUE(row().keep_alive);
  EXPECT_EQ(changes(), (std::vector<std::string>{"keep_alive: false -> true"}))
      << "an unchanged value was recorded";
  // Without a row the old value counts as false.
  ASSERT_TRUE(session_log::catalog::delete_session(*catalog_, session_id_));
  // The previous run stopped the io_context, so it has to be restarted before the actor can be
  // asked again.
  ioc_.restart();
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE((co_await ask<harness::SetKeepAlive>(actor, true)).has_value());
  });
  EXPECT_EQ(changes(),
            (std::vector<std::string>{"keep_alive: false -> true", "keep_alive: false -> true"}));
}

// The store is tried before anything is logged, so a refused write leaves no SettingsChanged
// event.
TEST_F(Settings, KeepAliveThatCannotBeStoredFailsAndRecordsNothing) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  block_session_writes();
  run([&]() -> boost::asio::awaitable<void> {
    auto outcome = co_await ask<harness::SetKeepAlive>(actor, true);
    CO_ASSERT_TRUE(!outcome);
    EXPECT_EQ(outcome.error().message(), "failed to set keep_alive");
  });
  EXPECT_TRUE(changes().empty());
}

// The row is written before the change takes effect. Turning permissions off replaces a running
// claude, while turning them on keeps it. A failed write keeps the old value in both the actor and
// the row.
TEST_F(Settings, SkipPermissionsIsDurableFirstAndTurningItOffReplacesClaude) {
  struct Case {
    const char* name;
    bool before;
    bool after;
    bool write_fails;
    bool running;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"on while claude runs idle", false, true, false, true, false},
      {"off while claude runs idle", true, false, false, true, true},
      {"off without a process", true, false, false, false, false},
      {"a failed write changes nothing", true, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "skip-" + std::to_string(&c - cases.data()), json::array());
    auto config = claude_config(agent);
    config.launch.skip_permissions = c.before;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    // Puts the row in step with the actor's starting value, so the recorded change reads from
    // c.before.
    ASSERT_TRUE(session_log::catalog::upsert_session(*catalog_, session_id_, work_dir().string(),
                                                     c.before));
    const auto changes_before = changes().size();
    run([&]() -> boost::asio::awaitable<void> {
      if (c.running) {
        CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
        EXPECT_TRUE(co_await agent_read(agent, 1));
      }
      if (c.write_fails) block_session_writes();
      auto outcome = co_await ask<harness::SetSkipPermissions>(actor, c.after);
      EXPECT_EQ(outcome.has_value(), !c.write_fails);
      if (!outcome) {
        EXPECT_EQ(outcome.error().message(), "failed to upsert session");
      }
      EXPECT_EQ(actor.has_process(), c.running && !c.replaced);
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    const bool now = c.write_fails ? c.before : c.after;
    EXPECT_EQ(actor.launch().skip_permissions, now);
    EXPECT_EQ(row().skip_permissions, now);
    auto all = changes();
    EXPECT_EQ(all.size() - changes_before, c.write_fails ? 0u : 1u);
    if (!c.write_fails) {
      EXPECT_EQ(all.back(), std::string("skip_permissions: ") + (c.before ? "true" : "false") +
                                " -> " + (c.after ? "true" : "false"));
    }
    // Drops the triggers so the next case's row upsert succeeds.
    if (c.write_fails)
      run_sql(root() / "catalog.db", "DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;");
  }
}

// A codex model change is refused for a claude session, for a model the provider does not list,
// and during a turn when a provider is set. With a provider and no turn, it stops the process by
// bumping the generation. Without a provider, it succeeds during a turn too.
TEST_F(Settings, CodexModelIsCheckedAgainstTheProviderAndTheSessionsState) {
  struct Case {
    const char* name;
    harness::Driver driver;
    bool with_provider;
    bool busy;
    std::string model;
    std::string error;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"a claude session", harness::Driver::claude, false, false, "gpt-y",
       "native model update requires a codex session", false},
      {"a model the provider does not list", harness::Driver::codex, true, false, "gpt-z",
       "model gpt-z is not configured for provider cx", false},
      {"a provider and a running turn", harness::Driver::codex, true, true, "gpt-y",
       "cannot switch configured codex model while a turn is active or queued", false},
      {"a provider: the process is stopped", harness::Driver::codex, true, false, "gpt-y", "",
       true},
      {"no provider, during a turn", harness::Driver::codex, false, true, "gpt-y", "", false},
      {"no provider, idle", harness::Driver::codex, false, false, "gpt-y", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from gpt-x, so a success records "model: gpt-x -> " plus the new model.
    ASSERT_TRUE(session_log::catalog::set_model(*catalog_, session_id_, "gpt-x"));
    const auto changes_before = changes().size();
    ScriptedAgent agent(root(), "agent", json::array());
    auto config = claude_config(agent);
    config.driver = c.driver;
    config.launch.model = "gpt-x";
    if (c.with_provider) config.provider = codex_provider("cx", {"gpt-x", "gpt-y"});
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      if (c.busy)
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
      const auto generation = actor.process_generation();
      auto outcome = co_await ask<harness::SetCodexModel>(actor, c.model);
      EXPECT_EQ(outcome ? "" : outcome.error().message(), c.error);
      EXPECT_EQ(actor.process_generation(), generation + (c.stops ? 1 : 0));
    });
    ioc_.restart();
    const bool ok = c.error.empty();
    EXPECT_EQ(actor.launch_model(), std::optional<std::string>(ok ? c.model : "gpt-x"));
    EXPECT_EQ(row().model, std::optional<std::string>(ok ? c.model : "gpt-x"));
    // Without a provider an idle thread takes the model at once; a running
    // turn leaves it to the next turn's dispatch.
    if (c.driver == harness::Driver::codex && !c.with_provider) {
      EXPECT_EQ(actor.codex_model(), c.busy ? "codex" : c.model);
    }
    auto all = changes();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + changes_before, all.end()),
        ok ? std::vector<std::string>{"model: gpt-x -> " + c.model} : std::vector<std::string>{});
  }
}

// The set given replaces the stored one, and its names are logged sorted, so {b, a} records "a,b".
// A set that includes the daemon's own server name is refused with ControlRefused and keeps the
// stored set. The empty set then clears it.
TEST_F(Settings, McpServersReplaceTheStoredSetButNeverTheDaemonsOwn) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  const json server = {{"command", "srv"}};
  const session_log::McpServers two = {{"b", server}, {"a", server}};
  const session_log::McpServers with_own = {{"a", server}, {"fernhollow", server}};
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE((co_await ask<harness::SetCodexMcpServers>(actor, two)).has_value());
    auto own = co_await ask<harness::SetCodexMcpServers>(actor, with_own);
    CO_ASSERT_TRUE(!own);
    EXPECT_EQ(own.error().message(),
              "fernhollow is fernhollow's own MCP server and cannot be replaced");
    EXPECT_EQ(harness::find_refusal(own.error()), harness::Refusal::ControlRefused);
    EXPECT_TRUE(
        (co_await ask<harness::SetCodexMcpServers>(actor, session_log::McpServers{})).has_value());
  });
  auto stored = session_log::catalog::session_mcp_servers(*catalog_, session_id_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored.value().empty());
  EXPECT_EQ(changes(),
            (std::vector<std::string>{"mcp_servers: - -> a,b", "mcp_servers: a,b -> -"}));
}

// The effort must be one the provider lists for the model. With claude running, a newly set effort
// is handed back in the answer. Clearing it needs a new process: an idle claude is replaced now,
// while a busy one keeps running with the respawn pending.
TEST_F(Settings, EffortIsCheckedStoredAndGivenBackForARunningClaude) {
  using Answer = support::Result<std::optional<std::string>>;
  struct Case {
    const char* name;
    harness::Driver driver;
    std::optional<std::string> before;
    std::optional<std::string> effort;
    bool running;
    bool busy;
    std::string error;
    std::optional<std::string> answer;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"not listed for the model", harness::Driver::claude, std::nullopt, "max", false, false,
       "reasoning effort max is not configured for model claude-a on provider p", std::nullopt,
       false},
      {"set while claude runs: applied live", harness::Driver::claude, std::nullopt, "high", true,
       false, "", "high", false},
      {"set without a process", harness::Driver::claude, std::nullopt, "high", false, false, "",
       std::nullopt, false},
      {"cleared while claude idles: replaced", harness::Driver::claude, "high", std::nullopt, true,
       false, "", std::nullopt, true},
      {"cleared during a turn: replaced later", harness::Driver::claude, "high", std::nullopt, true,
       true, "", std::nullopt, false},
      {"a codex session", harness::Driver::codex, std::nullopt, "low", false, false, "",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changes_before = changes().size();
    ScriptedAgent agent(root(), "effort-" + std::to_string(&c - cases.data()), json::array());
    auto config = claude_config(agent);
    config.driver = c.driver;
    config.launch.model = "claude-a";
    config.launch.effort = c.before;
    auto listed = claude_provider("p", {"claude-a"});
    // Only low and high are listed, so max is refused with the model and provider named in the
    // message.
    std::get<provider::ClaudeProvider>(listed.second).models["claude-a"].reasoning_efforts = {
        "low", "high"};
    if (c.driver == harness::Driver::claude) config.provider = listed;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      if (c.running) {
        CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
        EXPECT_TRUE(co_await agent_read(agent, 1));
      }
      if (c.busy)
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
      auto answer = co_await ask_owned<Answer>(actor, [&](support::Reply<Answer> reply) {
        return harness::SetEffort{c.effort, std::move(reply)};
      });
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->has_value() ? "" : answer->error().message(), c.error);
      if (answer->has_value()) {
        EXPECT_EQ(answer->value(), c.answer);
      }
      EXPECT_EQ(actor.has_process(), c.running && !c.replaced);
      // A respawn is pending only when a running claude loses an effort it had, for example going
      // from high to none.
      EXPECT_EQ(actor.respawn_pending(), c.running && c.before && !c.effort);
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    const auto now = c.error.empty() ? c.effort : c.before;
    EXPECT_EQ(actor.launch().effort, now);
    if (c.error.empty()) {
      EXPECT_EQ(row().effort, now);
    }
    auto all = changes();
    // A refused effort records nothing; every accepted one records exactly one change.
    EXPECT_EQ(all.size() - changes_before, c.error.empty() ? 1u : 0u);
  }
}

// After the triggers go in, the store fails but the answer still succeeds. The actor keeps high
// while the row keeps low, and the change is logged anyway. The repeated "low" adds no second
// event.
TEST_F(Settings, EffortStaysInForceWhenTheCatalogCannotTakeItAndTheSameValueRecordsOnce) {
  using Answer = support::Result<std::optional<std::string>>;
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  const auto set = [&](std::optional<std::string> effort) -> boost::asio::awaitable<Answer> {
    auto answer = co_await ask_owned<Answer>(actor, [&](support::Reply<Answer> reply) {
      return harness::SetEffort{effort, std::move(reply)};
    });
    co_return answer ? std::move(*answer) : Answer(support::failure("no answer"));
  };
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE((co_await set("low")).has_value());
    EXPECT_TRUE((co_await set("low")).has_value());
    block_session_writes();
    EXPECT_TRUE((co_await set("high")).has_value());
  });
  EXPECT_EQ(actor.launch().effort, std::optional<std::string>("high"));
  EXPECT_EQ(row().effort, std::optional<std::string>("low"));
  EXPECT_EQ(changes(), (std::vector<std::string>{"effort: - -> low", "effort: low -> high"}));
}

}  // namespace
}  // namespace harness_test::settings_test
