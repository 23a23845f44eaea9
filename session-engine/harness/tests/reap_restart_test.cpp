#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test::reap_restart_test {
namespace {

using nlohmann::json;
namespace events = agent_events;
using RestartAnswer = support::Result<harness::RestartOutcome>;

class ReapRestart : public HarnessFixture {
 protected:
  static boost::asio::awaitable<harness::ReapOutcome> reap(harness::HarnessActor& actor,
                                                           std::chrono::nanoseconds idle_after) {
    auto answer = co_await ask_owned<harness::ReapOutcome>(
        actor, [&](support::Reply<harness::ReapOutcome> reply) {
          return harness::ReapIfIdle{idle_after, std::move(reply)};
        });
    co_return answer ? *answer : harness::ReapOutcome{harness::Held{"no answer"}};
  }
  static boost::asio::awaitable<RestartAnswer> restart(harness::HarnessActor& actor, bool force) {
    auto answer =
        co_await ask_owned<RestartAnswer>(actor, [&](support::Reply<RestartAnswer> reply) {
          return harness::Restart{force, std::move(reply)};
        });
    co_return answer ? std::move(*answer) : RestartAnswer(support::failure("no answer"));
  }
  std::vector<session_log::EventPayload::Restarted> restarts() {
    std::vector<session_log::EventPayload::Restarted> out;
    auto stored = log_->events_from(0);
    EXPECT_TRUE(stored);
    for (const auto& event : stored.value()) {
      if (const auto* restarted = event.payload.get_if<session_log::EventPayload::Restarted>()) {
        out.push_back(*restarted);
      }
    }
    return out;
  }
};

std::string describe(const harness::ReapOutcome& outcome) {
  if (std::holds_alternative<harness::Reaped>(outcome)) return "reaped";
  if (std::holds_alternative<harness::NotRunning>(outcome)) return "not running";
  return "held: " + std::get<harness::Held>(outcome).reason;
}

TEST_F(ReapRestart, AnIdleProcessIsReapedAndABusyOrRecentOneIsHeld) {
  struct Case {
    const char* name;
    bool running;
    std::vector<claude::Event> events;
    std::chrono::nanoseconds idle_after;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"no process", false, {events::assistant()}, std::chrono::hours(0), "not running"},
      {"a turn runs",
       true,
       {events::background_tasks(), events::assistant()},
       std::chrono::hours(0),
       "held: turn active"},
      {"recently active", true, {}, std::chrono::hours(1), "held: recently active"},
      {"idle", true, {events::assistant(), events::result()}, std::chrono::hours(0), "reaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "reap-" + std::to_string(&c - cases.data()), json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      if (c.running) {
        CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
        EXPECT_TRUE(co_await agent_read(agent, 1));
      }
      for (const auto& event : c.events) {
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
      }
      const auto generation = actor.process_generation();
      EXPECT_EQ(describe(co_await reap(actor, c.idle_after)), c.outcome);
      const bool reaped = c.outcome == "reaped";
      EXPECT_EQ(actor.has_process(), c.running && !reaped);
      EXPECT_EQ(actor.process_generation(), generation + (reaped ? 1 : 0));
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    // A reaped claude is let go gracefully: its input is closed.
    const auto runs = agent.runs();
    if (c.outcome == "reaped") {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_TRUE(runs[0].saw_eof);
    }
  }
}

TEST_F(ReapRestart, RestartRefusesABusySessionUnlessForcedAndRecordsWhatItCut) {
  struct Case {
    const char* name;
    bool running;
    bool busy;
    bool force;
    std::optional<std::vector<std::string>> refused;  // the busy list when refused
    std::vector<std::string> cut;
  };
  const std::vector<Case> cases = {
      {"busy, not forced",
       true,
       true,
       false,
       std::vector<std::string>{"turn active", "background tasks running"},
       {}},
      {"busy and forced",
       true,
       true,
       true,
       std::nullopt,
       {"turn active", "background tasks running"}},
      {"idle", true, false, false, std::nullopt, {}},
      {"no process", false, false, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "restart-" + std::to_string(&c - cases.data()), json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    const auto restarts_before = restarts().size();
    const std::vector<claude::Event> busy_events = {events::background_tasks(),
                                                    events::assistant()};
    run([&]() -> boost::asio::awaitable<void> {
      if (c.running) {
        CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
        EXPECT_TRUE(co_await agent_read(agent, 1));
      }
      if (c.busy) {
        for (const auto& event : busy_events) {
          CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
        }
      }
      const auto generation = actor.process_generation();
      auto answer = co_await restart(actor, c.force);
      CO_ASSERT_TRUE(answer.has_value());
      if (c.refused) {
        const auto* busy = std::get_if<harness::Busy>(&answer.value());
        CO_ASSERT_TRUE(busy != nullptr);
        EXPECT_EQ(busy->reasons, *c.refused);
        EXPECT_EQ(actor.process_generation(), generation)
            << "a refused restart changed the process";
      } else {
        EXPECT_TRUE(std::holds_alternative<harness::Restarted>(answer.value()));
        EXPECT_TRUE(actor.has_process());
        const std::size_t runs = c.running ? 2 : 1;
        EXPECT_TRUE(co_await eventually([&] { return agent.runs().size() == runs; }));
        EXPECT_TRUE(co_await agent_read(agent, 1));
        EXPECT_GT(actor.process_generation(), generation);
        EXPECT_FALSE(actor.tracker().turn_active);
      }
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    const auto after = restarts();
    ASSERT_EQ(after.size() - restarts_before, c.refused ? 0u : 1u);
    const auto runs = agent.runs();
    if (!c.refused) {
      EXPECT_EQ(after.back().cut, c.cut);
      EXPECT_EQ(runs.size(), c.running ? 2u : 1u) << "no fresh process was started";
      // A forced restart stops the child outright; an idle one lets it end.
      if (c.running) {
        EXPECT_EQ(runs[0].saw_eof, !c.force);
      }
    }
    for (const auto& run : runs) EXPECT_FALSE(group_alive(run.pid));
  }
}

TEST_F(ReapRestart, RestartIsRefusedDuringAReimportAndGoesOnWhenItsRecordFails) {
  {
    ScriptedAgent agent(root(), "reimporting", json::array());
    auto config = claude_config(agent);
    config.reimporting.send(true);
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto answer = co_await restart(actor, true);
      CO_ASSERT_TRUE(!answer);
      EXPECT_EQ(answer.error().message(), "the session is being reimported");
      EXPECT_EQ(answer.error().kind(), support::ErrorKind::conflict);
    });
    ioc_.restart();
    EXPECT_TRUE(agent.runs().empty());
  }
  ScriptedAgent agent(root(), "unrecorded", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run_sql(root() / "session.db",
          "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'refused'); END");
  run([&]() -> boost::asio::awaitable<void> {
    auto answer = co_await restart(actor, false);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(std::holds_alternative<harness::Restarted>(answer.value()));
    EXPECT_TRUE(actor.has_process());
    EXPECT_TRUE(co_await agent_read(agent, 1));
    co_await actor.stop_process("test over");
  });
  EXPECT_EQ(agent.runs().size(), 1u);
}

}  // namespace
}  // namespace harness_test::reap_restart_test
