/*
 * Stops an agent process, cuts its turn short, or replaces it for new settings, then checks what
 * the actor and the log are left with. Each table case builds its own scripted agent and actor,
 * runs the steps in one coroutine on the fixture's io_context, and checks the result after `run`
 * returns. The checks cover the actor's process state and generation, the tracker, the shared
 * cells, the live updates and the last stored event. `ioc_.restart()` ends each loop pass so the
 * next case can run on the same io_context.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test::stop_settle_test {
namespace {

using nlohmann::json;
namespace events = agent_events;

// Fixture that adds a reader returning the whole stored log.
class StopSettle : public HarnessFixture {
 protected:
  // Reads events from sequence 0. On a read error it fails the check and returns an empty list, so
  // callers' size checks still compare.
  std::vector<session_log::LogEvent> stored() {
    auto events = log_->events_from(0);
    EXPECT_TRUE(events) << events.error();
    return events ? std::move(events).value() : std::vector<session_log::LogEvent>{};
  }
};

// Whatever the agent process held ends with it: the version it reported, its
// turn, its background tasks; only a cut-short claude turn leaves a record.
TEST_F(StopSettle, AStopSettlesWhatTheProcessHeldAndACutShortTurnIsRecorded) {
  // One stop scenario: what the agent said beforehand, how it is stopped, and the expected
  // results.
  struct Case {
    const char* name;
    std::vector<claude::Event> before;  // what the agent said before the stop
    bool cut_short;                     // cut_turn_short rather than stop_process
    bool agent_error;                   // an agent_error is recorded
    bool tasks_update;                  // clients hear that the background tasks ended
  };
  // Only the first case, an assistant event with no result and then a cut short, expects an
  // agent_error. After a `result` the turn is over, so cutting short records nothing. Only the
  // case that reported background tasks expects a cleared task list.
  const std::vector<Case> cases = {
      {"a turn cut short", {events::init(), events::assistant()}, true, true, false},
      {"a turn stopped without cutting it short",
       {events::init(), events::assistant()},
       false,
       false,
       false},
      {"cut short between turns",
       {events::init(), events::assistant(), events::result()},
       true,
       false,
       false},
      {"background tasks end with the process",
       {events::init(), events::background_tasks()},
       true,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is made unique per case from its index. The script's `ignore_eof` keeps the agent
    // from leaving on its own, so the stop itself has to end it, as `group_alive` checks below.
    ScriptedAgent agent(root(), "claude-" + std::to_string(&c - cases.data()),
                        json::array({{{"ignore_eof", true}}}));
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    // Subscribed before the start so every update of this case is seen.
    auto live = actor.subscribe_live();
    // The log is shared across cases, so the count before this case tells how many events the stop
    // appended.
    const auto events_before = stored().size();
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      EXPECT_TRUE(co_await agent_read(agent, 1));
      for (const auto& event : c.before) {
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
      }
      // The init event made the actor hold a harness version; the checks below show the stop
      // clearing it.
      EXPECT_TRUE(cells_->harness_version.get().has_value());
      (void)drain(live);
      const auto generation = actor.process_generation();
      if (c.cut_short) {
        co_await actor.cut_turn_short("the test cut it");
      } else {
        co_await actor.stop_process("the test cut it");
      }
      // Either way of stopping moves the generation up by exactly one, which marks later reports
      // of the old process as stale.
      EXPECT_EQ(actor.process_generation(), generation + 1);
    });
    EXPECT_FALSE(actor.has_process());
    EXPECT_FALSE(cells_->process_running.load());
    EXPECT_EQ(cells_->harness_version.get(), std::nullopt);
    EXPECT_FALSE(actor.tracker().turn_active);
    EXPECT_TRUE(actor.tracker().background_tasks.empty());

    // Clients hear the version go, and the tasks end when there were some.
    bool version_cleared = false, tasks_cleared = false;
    // A later update of the same kind overwrites the flag, so the last version and task updates
    // decide.
    for (const auto& update : drain(live)) {
      if (const auto* version = system_of<claude::HarnessVersion>(update)) {
        version_cleared = !version->version.has_value();
      }
      if (const auto* tasks = system_of<claude::BackgroundTasksChanged>(update)) {
        tasks_cleared = tasks->tasks.empty();
      }
    }
    EXPECT_TRUE(version_cleared);
    EXPECT_EQ(tasks_cleared, c.tasks_update);

    const auto after = stored();
    // Only the last stored event is checked. If nothing is stored, or the last event is not an
    // agent error, no error was appended.
    const auto* error = after.empty()
                            ? nullptr
                            : after.back().payload.get_if<session_log::EventPayload::AgentError>();
    // On failure the message shows how many events the stop appended, for example 0 where one
    // agent_error was expected.
    ASSERT_EQ(error != nullptr, c.agent_error)
        << after.size() - events_before << " events appended";
    if (error != nullptr) {
      EXPECT_EQ(error->message, "The agent stopped before the turn finished");
      EXPECT_EQ(error->detail, std::optional<std::string>("the test cut it"));
      EXPECT_EQ(error->kind, std::optional<std::string>("process_stopped"));
      // The actor's last sequence moved to the error it wrote.
      EXPECT_EQ(actor.last_seq(), after.back().seq);
    }
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The agent's whole process group is gone, not only the process the actor spoke to.
    EXPECT_FALSE(group_alive(runs[0].pid));
    // Once `run` returns, the io_context is stopped and has to be restarted before the next case's
    // `run`.
    ioc_.restart();
  }
}

// No process is started here. The assistant event alone opens a turn, which a cut short under the
// codex driver ends without a log entry.
TEST_F(StopSettle, ACodexSessionNeverRecordsATurnCutShort) {
  ScriptedAgent agent(root(), "codex", json::array());
  auto config = claude_config(agent);
  // The claude config with only the driver switched, so the driver alone explains the difference.
  config.driver = harness::Driver::codex;
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
    EXPECT_TRUE(actor.tracker().turn_active);
    const auto count = stored().size();
    co_await actor.cut_turn_short("the test cut it");
    EXPECT_EQ(stored().size(), count);
    EXPECT_FALSE(actor.tracker().turn_active);
  });
}

// A settings change that waits for a new process replaces it only when the
// session is idle; the mark stays until a start takes the new settings.
TEST_F(StopSettle, RespawnForSettingsReplacesOnlyAMarkedIdleProcess) {
  // `marked` is the respawn-pending flag, `busy` means a turn is open, and `replaced` is the
  // expected result.
  struct Case {
    const char* name;
    bool marked;
    bool busy;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"marked and idle", true, false, true},
      {"marked but a turn runs", true, true, false},
      {"not marked", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "respawn-" + std::to_string(&c - cases.data()), json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      EXPECT_TRUE(co_await agent_read(agent, 1));
      if (c.busy)
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
      // Set directly so the flag is the only input besides the turn state.
      actor.set_respawn_pending(c.marked);
      const auto generation = actor.process_generation();
      co_await actor.respawn_for_settings();
      // A replacement stops the process without starting a new one, so `has_process` turns false
      // and only one run is ever seen.
      EXPECT_EQ(actor.has_process(), !c.replaced);
      EXPECT_EQ(actor.process_generation(), generation + (c.replaced ? 1 : 0));
      // The mark survives the replacement as well as a skipped one; only a later start clears it.
      EXPECT_EQ(actor.respawn_pending(), c.marked);
      co_await actor.stop_process("test over");
    });
    // Replacing lets claude end on its own: its input is closed.
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    if (c.replaced) {
      EXPECT_TRUE(runs[0].saw_eof);
    }
    ioc_.restart();
  }
}

// A setting that did not reach the running claude live asks for a new
// process: the ask marks it, so it is replaced now when idle and before the
// next message otherwise.
TEST_F(StopSettle, RespawnWhenIdleMarksTheProcessAndReplacesItWhenIdle) {
  struct Case {
    const char* name;
    bool busy;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"idle: replaced now", false, true},
      {"a turn runs: marked for later", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "respawn-ask-" + std::to_string(&c - cases.data()), json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      EXPECT_TRUE(co_await agent_read(agent, 1));
      if (c.busy)
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(events::assistant())).has_value());
      const auto generation = actor.process_generation();
      // The ask's answer only has to arrive. Whether the process is replaced depends on whether a
      // turn is open.
      auto answered = co_await ask_owned<bool>(actor, [](support::Reply<bool> reply) {
        return harness::RespawnWhenIdle{std::move(reply)};
      });
      EXPECT_TRUE(answered.has_value());
      EXPECT_EQ(actor.has_process(), !c.replaced);
      EXPECT_EQ(actor.process_generation(), generation + (c.replaced ? 1 : 0));
      // Both cases leave the mark set: an idle replacement does not clear it, and a busy session
      // keeps it for the next message.
      EXPECT_TRUE(actor.respawn_pending());
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
  }
}

// Without a process, the respawn changes no generation and starts no agent. The mark stays for the
// first start.
TEST_F(StopSettle, RespawnWithoutAProcessDoesNothing) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  actor.set_respawn_pending(true);
  run([&]() -> boost::asio::awaitable<void> { co_await actor.respawn_for_settings(); });
  EXPECT_EQ(actor.process_generation(), 0u);
  EXPECT_TRUE(actor.respawn_pending());
  EXPECT_TRUE(agent.runs().empty());
}

}  // namespace
}  // namespace harness_test::stop_settle_test
