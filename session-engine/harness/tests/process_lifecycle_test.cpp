/*
 * Checks how harness::HarnessActor starts, retires and stops the agent child: retire closes the
 * child's input and kills it only if it outlives retire_grace, stop kills without waiting, and a
 * killed child that never ends is abandoned after kill_wait. Each test scripts a ScriptedAgent,
 * whose "ignore_eof" step keeps the child running after its input ends, builds an actor from
 * claude_config and drives it with run() on the fixture's io_context. The tests expect the process
 * generation to go up by one for each start, retire or stop, and they check with group_alive that
 * no process group from any run is left.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>

#include "job/process.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

class ProcessLifecycle : public HarnessFixture {};

// The two cases differ only in whether the child exits when its input ends; retire_process reports
// graceful only when the child did so within the 500ms grace.
TEST_F(ProcessLifecycle, RetireClosesInputAndKillsAChildThatOverstaysTheGrace) {
  struct Case {
    const char* name;
    json steps;
    bool graceful;
  };
  const std::vector<Case> cases = {
      {"exits at the end of its input", json::array(), true},
      {"keeps running after its input ends", json::array({{{"ignore_eof", true}}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own agent name from its index in cases, claude-0 and claude-1, so the
    // runs of one case are not mixed with the other's.
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()), c.steps);
    auto config = claude_config(agent);
    config.retire_grace = 500ms;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await actor.start_process();
      CO_ASSERT_TRUE(started.has_value());
      // Set before retiring to check that retire leaves the flag in place and that the next start
      // clears it.
      actor.set_respawn_pending(true);
      EXPECT_TRUE(co_await agent_read(agent, 1));
      // Read after the start, so the retire below must give generation + 1 and the restart
      // generation + 2.
      const auto generation = actor.process_generation();
      const bool graceful = co_await actor.retire_process();
      EXPECT_EQ(graceful, c.graceful);
      EXPECT_FALSE(actor.has_process());
      EXPECT_FALSE(cells_->process_running.load());
      EXPECT_EQ(actor.process_generation(), generation + 1);
      // Retiring leaves the settings change waiting for the next start.
      EXPECT_TRUE(actor.respawn_pending());
      auto restarted = co_await actor.start_process();
      EXPECT_TRUE(restarted.has_value());
      EXPECT_FALSE(actor.respawn_pending()) << "a start uses the current settings";
      EXPECT_EQ(actor.process_generation(), generation + 2);
      co_await actor.stop_process("test over");
    });
    const auto runs = agent.runs();
    ASSERT_GE(runs.size(), 1u);
    // A child killed after the grace may or may not have seen its input end, so only the graceful
    // case requires it.
    EXPECT_TRUE(runs[0].saw_eof || !c.graceful) << "the retired child never saw its input end";
    // Covers both the retired child and the restarted one that stop_process ended.
    for (const auto& run : runs) EXPECT_FALSE(group_alive(run.pid));
    // run leaves the io_context stopped; without restart the next case's run would return before
    // doing any work.
    ioc_.restart();
  }
}

// With an hour of retire_grace, a stop that waited for the child would hang the test; finishing
// shows that the kill comes at once.
TEST_F(ProcessLifecycle, StopKillsTheChildWithoutWaitingForIt) {
  ScriptedAgent agent(root(), "claude", json::array({{{"ignore_eof", true}}}));
  auto config = claude_config(agent);
  config.retire_grace = std::chrono::hours(1);
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
    // Polls until the agent has recorded a run, so the stop meets a live child.
    EXPECT_TRUE(co_await eventually([&] { return !agent.runs().empty(); }));
    const auto generation = actor.process_generation();
    co_await actor.stop_process("test stop");
    EXPECT_FALSE(actor.has_process());
    EXPECT_EQ(actor.process_generation(), generation + 1);
    // Stopping with no process still moves the generation on.
    co_await actor.stop_process("again");
    EXPECT_EQ(actor.process_generation(), generation + 2);
  });
  const auto runs = agent.runs();
  // Exactly one run: neither stop started a new child.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid));
}

TEST_F(ProcessLifecycle, AKilledChildThatNeverEndsIsAbandonedAfterTheKillWait) {
  ScriptedAgent agent(root(), "claude", json::array({{{"ignore_eof", true}}}));
  auto config = claude_config(agent);
  // Bounds how long stop_process waits for a killed child before letting it go; the elapsed time
  // is checked against it below.
  config.kill_wait = 300ms;
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  std::chrono::steady_clock::duration took{};
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
    EXPECT_TRUE(co_await eventually([&] { return !agent.runs().empty(); }));
    // As a child stuck in the kernel: no kill ends it.
    job::detail::ignore_kills(true);
    const auto started = std::chrono::steady_clock::now();
    co_await actor.stop_process("test stop");
    took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(actor.has_process());
    job::detail::ignore_kills(false);
    const auto runs = agent.runs();
    CO_ASSERT_TRUE(runs.size() == 1u);
    // A live group after stop_process returned shows that the actor abandoned the child rather
    // than waiting for it.
    EXPECT_TRUE(group_alive(runs[0].pid)) << "the child was not stuck after all";
    // Its watcher reaps it now, and the test can end.
    ::kill(-runs[0].pid, SIGKILL);
  });
  // Turned off again outside the coroutine too, so a CO_ASSERT that left the coroutine early
  // cannot leave kills ignored for the tests that follow.
  job::detail::ignore_kills(false);
  // At least the 300ms kill_wait was spent, and far less than the stuck child's unbounded life.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s) << "the actor waited for the stuck child";
}

TEST_F(ProcessLifecycle, TheMcpConfigurationFileGoesWhenItsProcessStops) {
  struct Case {
    const char* name;
    json steps;
    bool retire;  // else stop
  };
  const std::vector<Case> cases = {
      {"stopped", json::array({{{"ignore_eof", true}}}), false},
      {"retired and ending by itself", json::array(), true},
      {"retired and killed", json::array({{{"ignore_eof", true}}}), true},
  };
  // The path depends only on the private directory and the session id, so one value serves every
  // case.
  const auto file = harness::mcp_config_path(private_dir(), session_id_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()),
                        c.steps);
    auto config = claude_config(agent);
    // With mcp_config set, start_process is expected to have written this file; each case checks
    // that it is gone once the process ends.
    config.launch.mcp_config = R"({"mcpServers":{"s":{"command":"x","env":{"TOKEN":"secret"}}}})";
    // Keeps short the case whose child ignores the end of its input: that child is killed after
    // 300ms.
    config.retire_grace = 300ms;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      EXPECT_TRUE(std::filesystem::exists(file));
      if (c.retire) {
        (void)co_await actor.retire_process();
      } else {
        co_await actor.stop_process("test stop");
      }
      EXPECT_FALSE(std::filesystem::exists(file));
    });
    ioc_.restart();
  }
}

// With no child, retire has nothing to wait for: it answers graceful, still moves the generation
// to 1, and starts nothing.
TEST_F(ProcessLifecycle, RetireWithoutAProcessIsGraceful) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await actor.retire_process());
    EXPECT_EQ(actor.process_generation(), 1u);
  });
  EXPECT_TRUE(agent.runs().empty());
}

}  // namespace
}  // namespace harness_test
