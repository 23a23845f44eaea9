/*
 * Tests what an attach returns and how a harness actor tracks context usage and busy reasons. Each
 * fixture test builds a HarnessActor over a ScriptedAgent, feeds it driver events through
 * ingest_driver_event inside run, and then either asks for an AttachSnapshot or reads
 * context_usage and busy_state directly. Snapshots are compared as their exact JSON encoding, so
 * key order and which optional keys appear are part of what is checked. When one test runs the
 * io_context more than once, ioc_ is restarted between runs. The BusyReasons test calls
 * busy_reasons on hand-built states with no actor at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/json/record_encode.hpp"

namespace harness_test::attach_state_test {
namespace {

using nlohmann::json;
namespace events = agent_events;

// Fixture adding one helper that attaches by message, so the tests see the reply the actor itself
// builds.
class AttachStateTest : public HarnessFixture {
 protected:
  // Sends an AttachState message carrying a reply handle and awaits the actor's answer. An empty
  // answer means no reply came; that is recorded as a test failure and returned as an error
  // result, so callers can keep asserting on has_value.
  boost::asio::awaitable<support::Result<harness::AttachSnapshot>> attach(
      harness::HarnessActor& actor) {
    auto answer = co_await ask_owned<support::Result<harness::AttachSnapshot>>(
        actor, [](support::Reply<support::Result<harness::AttachSnapshot>> reply) {
          return harness::AttachState{std::move(reply)};
        });
    EXPECT_TRUE(answer.has_value());
    if (!answer) co_return support::failure("no answer");
    co_return std::move(*answer);
  }
};

// With no events and default settings, the encoding has empty lists, false flags and settings
// holding only the two booleans. The harness_version and context_usage keys are left out entirely
// rather than written as null.
TEST_F(AttachStateTest, AFreshSessionShowsNothingInProgressAndItsSettings) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    auto attached = co_await attach(actor);
    CO_ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(support::json::encode(attached.value().snapshot),
              R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[],)"
              R"("task_progress":[],"settings":{"skip_permissions":false,"keep_alive":false}})");
    EXPECT_FALSE(attached.value().turn_active);
  });
}

// Each setting comes from a different place before the attach: launch options and provider from
// the config, keep_alive from the catalog row, harness_version from the shared cells, and usage
// from ingested events.
TEST_F(AttachStateTest, TheSnapshotAndTheSubscriptionDescribeOneMoment) {
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  config.launch.skip_permissions = true;
  config.launch.effort = "high";
  config.provider = harness::SessionProvider{"corp", session_engine::provider::ClaudeProvider{}};
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  ASSERT_TRUE(session_log::catalog::set_keep_alive(*catalog_, session_id_, true));
  // 1000 input tokens against a window of 4000 gives 1000 / 4000 = 25.0 percent. The trailing
  // assistant event opens a new turn after the result, which is why turn_active is expected true.
  const std::vector<claude::Event> before = {
      events::init(), events::assistant({{"input_tokens", 1000}}),
      events::result(json{{"claude-x", {{"contextWindow", 4000}}}}), events::background_tasks(),
      events::assistant()};
  // Ingested only after the attach, so it must arrive on the subscription and not in the snapshot.
  const auto later_event = events::system("status", json{{"status", "compacting"}});
  run([&]() -> boost::asio::awaitable<void> {
    for (const auto& event : before) {
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
    }
    // Set after the last event and before the attach; the snapshot must still carry it.
    cells_->harness_version.set("2.1.0");
    auto attached = co_await attach(actor);
    CO_ASSERT_TRUE(attached.has_value());
    auto& answer = attached.value();
    EXPECT_EQ(
        support::json::encode(answer.snapshot),
        R"({"streams":[],"compacting":false,"reimporting":false,)"
        R"("background_tasks":[{"task_id":"b1","task_type":"shell"},{"task_id":"b2"}],"task_progress":[],)"
        R"("harness_version":"2.1.0",)"
        R"("settings":{"skip_permissions":true,"effort":"high","provider":"corp","keep_alive":true},)"
        R"("context_usage":{"percentage":25.0,"totalTokens":1000,"maxTokens":4000}})");
    EXPECT_TRUE(answer.turn_active);
    // The subscription starts after the snapshot: it holds what follows only.
    EXPECT_TRUE(drain(answer.updates).empty());
    CO_ASSERT_TRUE((co_await actor.ingest_driver_event(later_event)).has_value());
    auto later = drain(answer.updates);
    // Exactly one update, the status event itself, with nothing replayed from before the attach.
    CO_ASSERT_TRUE(later.size() == 1u);
    EXPECT_NE(system_of<claude::SystemStatus>(later[0]), nullptr);
  });
}

TEST_F(AttachStateTest, ReimportingShowsAndAMissingRowMeansNoKeepAlive) {
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  // Taken by reference before the config is moved into the actor, and sent first, so the actor
  // starts out reimporting.
  auto& reimporting = config.reimporting;
  reimporting.send(true);
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  ASSERT_TRUE(session_log::catalog::set_keep_alive(*catalog_, session_id_, true));
  // Setting keep_alive and then deleting the row checks that a missing row reads as keep_alive
  // false while settings are still present.
  ASSERT_TRUE(session_log::catalog::delete_session(*catalog_, session_id_));
  run([&]() -> boost::asio::awaitable<void> {
    auto attached = co_await attach(actor);
    CO_ASSERT_TRUE(attached.has_value());
    EXPECT_TRUE(attached.value().snapshot.reimporting);
    CO_ASSERT_TRUE(attached.value().snapshot.settings.has_value());
    EXPECT_FALSE(attached.value().snapshot.settings->keep_alive);
  });
}

TEST_F(AttachStateTest, AnUnreadableCatalogFailsTheAttach) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  // Renaming the table makes the catalog read itself fail. The attach then returns an error,
  // unlike a missing row, which only defaults keep_alive.
  run_sql(root() / "catalog.db", "ALTER TABLE sessions RENAME TO sessions_gone");
  run([&]() -> boost::asio::awaitable<void> {
    auto attached = co_await attach(actor);
    EXPECT_FALSE(attached.has_value());
  });
}

// How full claude's context is: the last main-conversation usage against the
// window the turn's result names for that model.
TEST_F(AttachStateTest, ContextUsageFollowsTheLastMainUsageAndTheResultsWindow) {
  // The total adds all four counts: 100 + 10 + 5 + 20 = 135 tokens. Against a window of 1000 that
  // is 135 / 1000 = 13.5 percent.
  const json usage = {{"input_tokens", 100},
                      {"cache_creation_input_tokens", 10},
                      {"cache_read_input_tokens", 5},
                      {"output_tokens", 20}};
  const json window_x = {{"claude-x", {{"contextWindow", 1000}}}};
  using Usage = std::optional<claude::ContextUsage>;
  const auto reading = [](std::optional<double> pct, std::optional<std::uint64_t> total,
                          std::optional<std::uint64_t> max) {
    return Usage(claude::ContextUsage{pct, total, max});
  };
  // One case: the events to ingest, the reading expected afterwards (nullopt meaning no reading at
  // all), and how many ContextUsage updates must be published.
  struct Case {
    const char* name;
    std::vector<claude::Event> events;
    Usage usage;
    // Only changes are published. A repeated result or a repeated compact_boundary adds nothing,
    // so assistant and result followed by two boundaries gives 2 updates. A result after a
    // compaction does not rebuild a reading from the earlier usage, so that case gives only 1.
    int published;
  };
  // Window choice, as the cases pin it down. A lone entry is used whatever its name. With several
  // entries, the init model's exact name, suffix included, is preferred, and an init naming
  // another model falls back to claude-x. A window of zero or a non-integer window counts as
  // unknown. Worked values: 135 / 500 = 27.0, 135 / 1350 = 10.0, and 40 / 1000 = 4.0, where the
  // non-integer output count is taken as 0.
  const std::vector<Case> cases = {
      {"usage against the model's window",
       {events::assistant(usage), events::result(window_x)},
       reading(13.5, 135, 1000),
       1},
      {"the same reading twice is published once",
       {events::assistant(usage), events::result(window_x), events::result(window_x)},
       reading(13.5, 135, 1000),
       1},
      {"no window: the total alone",
       {events::assistant(usage), events::result()},
       reading(std::nullopt, 135, std::nullopt),
       1},
      {"a window of 0 is unknown",
       {events::assistant(usage), events::result(json{{"claude-x", {{"contextWindow", 0}}}})},
       reading(std::nullopt, 135, std::nullopt),
       1},
      {"a window that is not an integer is unknown",
       {events::assistant(usage), events::result(json{{"claude-x", {{"contextWindow", "1000"}}}})},
       reading(std::nullopt, 135, std::nullopt),
       1},
      {"the only entry, under another name",
       {events::assistant(usage), events::result(json{{"other", {{"contextWindow", 500}}}})},
       reading(27.0, 135, 500),
       1},
      {"two entries under other names",
       {events::assistant(usage),
        events::result(json{{"a", {{"contextWindow", 500}}}, {"b", {{"contextWindow", 600}}}})},
       reading(std::nullopt, 135, std::nullopt),
       1},
      {"the init model's entry, suffix and all, before the plain model's",
       {events::init("claude-x[1m]"), events::assistant(usage),
        events::result(json{{"claude-x[1m]", {{"contextWindow", 1350}}},
                            {"claude-x", {{"contextWindow", 1000}}}})},
       reading(10.0, 135, 1350),
       1},
      {"an init model naming another model is passed over",
       {events::init("claude-y[1m]"), events::assistant(usage),
        events::result(json{{"claude-y[1m]", {{"contextWindow", 1350}}},
                            {"claude-x", {{"contextWindow", 1000}}}})},
       reading(13.5, 135, 1000),
       1},
      {"missing parts count 0",
       {events::assistant({{"input_tokens", 40}, {"output_tokens", "x"}}),
        events::result(window_x)},
       reading(4.0, 40, 1000),
       1},
      {"no input tokens: no reading",
       {events::assistant({{"output_tokens", 40}}), events::result(window_x)},
       std::nullopt,
       0},
      {"a sub-agent's usage is not the main context",
       {events::assistant(usage, "toolu_1"), events::result(window_x)},
       std::nullopt,
       0},
      {"a synthetic message is not the main context",
       {events::assistant(usage, std::nullopt, "<synthetic>"), events::result(window_x)},
       std::nullopt,
       0},
      {"a compaction resets the reading once",
       {events::assistant(usage), events::result(window_x),
        events::system("compact_boundary", {{"session_id", "s"}}),
        events::system("compact_boundary", {{"session_id", "s"}})},
       reading(std::nullopt, std::nullopt, std::nullopt),
       2},
      {"after a compaction a result alone computes nothing",
       {events::assistant(usage), events::system("compact_boundary", {{"session_id", "s"}}),
        events::result(window_x)},
       reading(std::nullopt, std::nullopt, std::nullopt),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "claude", json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    // Subscribed before any event is ingested, so every published update is captured.
    auto live = actor.subscribe_live();
    run([&]() -> boost::asio::awaitable<void> {
      for (const auto& event : c.events) {
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
      }
    });
    // run leaves the io_context stopped, and it must be restarted before the next case can run it
    // again.
    ioc_.restart();
    const auto& got = actor.context_usage();
    ASSERT_EQ(got.has_value(), c.usage.has_value());
    if (got) {
      EXPECT_EQ(got->percentage, c.usage->percentage);
      EXPECT_EQ(got->total_tokens, c.usage->total_tokens);
      EXPECT_EQ(got->max_tokens, c.usage->max_tokens);
    }
    int published = 0;
    std::optional<claude::ContextUsage> last;
    const auto updates = drain(live);
    for (std::size_t i = 0; i < updates.size(); ++i) {
      // Only ContextUsage updates are counted. The last one published must match the reading the
      // actor holds at the end.
      if (const auto* usage_update = system_of<claude::ContextUsage>(updates[i])) {
        ++published;
        last = *usage_update;
        // Published while its event is ingested, after that event was stored.
        ASSERT_LT(i + 1, updates.size());
        // The usage update and the update after it carry the same last_seq, so no other event was
        // stored between them.
        EXPECT_EQ(updates[i].last_seq, updates[i + 1].last_seq);
      }
    }
    EXPECT_EQ(published, c.published);
    if (last && got) {
      EXPECT_EQ(last->percentage, got->percentage);
      EXPECT_EQ(last->total_tokens, got->total_tokens);
      EXPECT_EQ(last->max_tokens, got->max_tokens);
    }
  }
}

TEST_F(AttachStateTest, ACodexSessionReadsNoClaudeUsage) {
  ScriptedAgent agent(root(), "codex", json::array());
  auto config = claude_config(agent);
  // The config comes from the claude helper with only the driver switched. The same usage and
  // window events must therefore be ignored because of the driver alone.
  config.driver = harness::Driver::codex;
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  const std::vector<claude::Event> sequence = {
      events::assistant(), events::result(json{{"claude-x", {{"contextWindow", 1000}}}})};
  run([&]() -> boost::asio::awaitable<void> {
    for (const auto& event : sequence) {
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
    }
  });
  EXPECT_FALSE(actor.context_usage().has_value());
}

// Why a session is busy, in a fixed order; each reason once.
TEST(BusyReasons, EachConditionGivesItsTextInTheFixedOrder) {
  using harness::BusyState;
  struct Case {
    const char* name;
    BusyState state;
    std::vector<std::string_view> reasons;
  };
  // Reasons come one per set flag, in the declaration order of BusyState. The all-true case uses
  // positional initialisation, so it depends on the seven flags being declared in exactly this
  // order.
  const std::vector<Case> cases = {
      {"idle", {}, {}},
      {"a turn", {.turn_active = true}, {"turn active"}},
      {"a codex message", {.codex_turn_or_queue = true}, {"codex turn active or queued"}},
      {"a codex compaction", {.codex_compacting = true}, {"codex compaction in flight"}},
      {"an approval", {.approvals_pending = true}, {"unanswered approvals"}},
      {"a control request", {.control_requests_pending = true}, {"control rpcs in flight"}},
      {"compacting", {.compacting = true}, {"compacting"}},
      {"background tasks", {.background_tasks = true}, {"background tasks running"}},
      {"queued codex messages and an approval",
       {.codex_turn_or_queue = true, .approvals_pending = true},
       {"codex turn active or queued", "unanswered approvals"}},
      {"everything",
       {true, true, true, true, true, true, true},
       {"turn active", "codex turn active or queued", "codex compaction in flight",
        "unanswered approvals", "control rpcs in flight", "compacting",
        "background tasks running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness::busy_reasons(c.state), c.reasons);
  }
}

// Busy reasons derived from the agent's own events. An assistant event opens a turn and a result
// closes it. A compacting status and a background-tasks report each add their own reason.
TEST_F(AttachStateTest, TheAgentsOwnReportsMakeTheSessionBusy) {
  struct Case {
    const char* name;
    std::vector<claude::Event> events;
    std::vector<std::string_view> reasons;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, {}},
      {"a turn runs", {events::assistant()}, {"turn active"}},
      {"a finished turn", {events::assistant(), events::result()}, {}},
      {"compacting", {events::system("status", {{"status", "compacting"}})}, {"compacting"}},
      {"background tasks", {events::background_tasks()}, {"background tasks running"}},
      {"a turn with background tasks",
       {events::background_tasks(), events::assistant()},
       {"turn active", "background tasks running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "claude", json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      for (const auto& event : c.events) {
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
      }
    });
    ioc_.restart();
    EXPECT_EQ(harness::busy_reasons(actor.busy_state()), c.reasons);
  }
}

}  // namespace
}  // namespace harness_test::attach_state_test
