#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

class ProcessLifecycle : public HarnessFixture {};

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
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()), c.steps);
    auto config = claude_config(agent);
    config.retire_grace = 500ms;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await actor.start_process();
      CO_ASSERT_TRUE(started.has_value());
      actor.set_respawn_pending(true);
      EXPECT_TRUE(co_await eventually([&] {
        auto runs = agent.runs();
        return !runs.empty() && !runs.back().stdin_lines.empty();
      }));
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
    EXPECT_TRUE(runs[0].saw_eof || !c.graceful) << "the retired child never saw its input end";
    for (const auto& run : runs) EXPECT_FALSE(group_alive(run.pid));
    ioc_.restart();
  }
}

TEST_F(ProcessLifecycle, StopKillsTheChildWithoutWaitingForIt) {
  ScriptedAgent agent(root(), "claude", json::array({{{"ignore_eof", true}}}));
  auto config = claude_config(agent);
  config.retire_grace = std::chrono::hours(1);
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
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
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid));
}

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
