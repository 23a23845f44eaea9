/*
 * Tests the ReapIfIdle and Restart messages of harness::HarnessActor and the busy state that
 * decides both. Busy state is set up in three ways: by feeding driver events through
 * ingest_driver_event, by opening an approval with a decoded permission request, or by leaving
 * control requests waiting through dispatch. Each case then checks the reap outcome or the Busy
 * reasons of a refused restart, and whether the process generation moved. It also checks whether
 * the old child saw its input end, and looks at the Restarted events appended to the session log
 * together with the reasons a forced restart cut.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test::reap_restart_test {
namespace {

using nlohmann::json;
namespace events = agent_events;
using RestartAnswer = support::Result<harness::RestartOutcome>;

class ReapRestart : public HarnessFixture {
 protected:
  // Sends ReapIfIdle through ask_owned. A missing answer becomes Held with reason "no answer",
  // which matches no expected outcome, so it shows up as a failed comparison instead of a crash.
  static boost::asio::awaitable<harness::ReapOutcome> reap(harness::HarnessActor& actor,
                                                           std::chrono::nanoseconds idle_after) {
    auto answer = co_await ask_owned<harness::ReapOutcome>(
        actor, [&](support::Reply<harness::ReapOutcome> reply) {
          return harness::ReapIfIdle{idle_after, std::move(reply)};
        });
    co_return answer ? *answer : harness::ReapOutcome{harness::Held{"no answer"}};
  }
  // Uses the same pattern for Restart: force is passed through, and a missing answer becomes a
  // failure result.
  static boost::asio::awaitable<RestartAnswer> restart(harness::HarnessActor& actor, bool force) {
    auto answer =
        co_await ask_owned<RestartAnswer>(actor, [&](support::Reply<RestartAnswer> reply) {
          return harness::Restart{force, std::move(reply)};
        });
    co_return answer ? std::move(*answer) : RestartAnswer(support::failure("no answer"));
  }
  // Scans the whole log from seq 0 and keeps the Restarted payloads in order. The log outlives
  // each case, so callers compare counts taken before and after.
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

// Turns the outcome variant into text so that cases can name their expected outcome as a string;
// anything that is neither Reaped nor NotRunning is read as Held.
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
  // With idle_after of zero, background_tasks then assistant leaves a turn active and holds the
  // process, while assistant then result ends the turn and the child is reaped. The recently
  // active case sends no events, yet an hour of idle_after still finds the new process recently
  // active. Without a process the answer is NotRunning, whatever was ingested.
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
        // Every event must be accepted, or the busy state would not be the one the case names.
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event)).has_value());
      }
      const auto generation = actor.process_generation();
      EXPECT_EQ(describe(co_await reap(actor, c.idle_after)), c.outcome);
      const bool reaped = c.outcome == "reaped";
      EXPECT_EQ(actor.has_process(), c.running && !reaped);
      // Only a reap moves the generation, and then by exactly one.
      EXPECT_EQ(actor.process_generation(), generation + (reaped ? 1 : 0));
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    // A reaped claude is let go gracefully: its input is closed.
    const auto runs = agent.runs();
    // Only a reaped child is checked for the end of its input; the other children were ended by
    // stop_process.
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
  // Refused cases expect the Busy reasons in order. Accepted cases expect the reasons that the
  // Restarted event records as cut: the same two for the forced busy case, and none otherwise.
  // Without a process, a restart just starts one, so that case has a single run.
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
    // Taken before run because all cases share the log; only the difference is compared.
    const auto restarts_before = restarts().size();
    // Background tasks followed by an assistant event leave both a turn active and background
    // tasks running, which are the two reasons the cases list.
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
        // A restarted running session has the old run and the new one; a restart from nothing has
        // only the new one.
        const std::size_t runs = c.running ? 2 : 1;
        EXPECT_TRUE(co_await eventually([&] { return agent.runs().size() == runs; }));
        EXPECT_TRUE(co_await agent_read(agent, 1));
        EXPECT_GT(actor.process_generation(), generation);
        // Even a forced restart that cut an active turn leaves the tracker with no turn active.
        EXPECT_FALSE(actor.tracker().turn_active);
      }
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    const auto after = restarts();
    // One Restarted event for each accepted restart, and none for a refused one.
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
    // Every run's process group, old and new, must be gone after the final stop.
    for (const auto& run : runs) EXPECT_FALSE(group_alive(run.pid));
  }
}

// Two parts. First, a session being reimported refuses even a forced restart as SessionBusy and
// starts nothing. Second, a restart whose log record fails still replaces the process.
TEST_F(ReapRestart, RestartIsRefusedDuringAReimportAndGoesOnWhenItsRecordFails) {
  {
    ScriptedAgent agent(root(), "reimporting", json::array());
    auto config = claude_config(agent);
    // Sent before the actor is built, so the actor sees a reimport in progress from its first
    // message.
    config.reimporting.send(true);
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto answer = co_await restart(actor, true);
      CO_ASSERT_TRUE(!answer);
      EXPECT_EQ(answer.error().message(), "the session is being reimported");
      EXPECT_EQ(harness::find_refusal(answer.error()), harness::Refusal::SessionBusy);
    });
    ioc_.restart();
    EXPECT_TRUE(agent.runs().empty());
  }
  ScriptedAgent agent(root(), "unrecorded", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  // The SQLite trigger makes every insert into events fail, so the Restarted record cannot be
  // written; the restart must still answer Restarted and start the child.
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
  // One run: the child was started once despite the failed record.
  EXPECT_EQ(agent.runs().size(), 1u);
}

}  // namespace
}  // namespace harness_test::reap_restart_test

namespace harness_test::reap_restart_test {
namespace {

// Builds a can_use_tool control request as claude would send it, decoded through decode_event;
// ingesting it opens an approval keyed by id.
claude::Event permission_request(const std::string& id) {
  return claude::decode_event(json{{"type", "control_request"},
                                   {"request_id", id},
                                   {"request",
                                    {{"subtype", "can_use_tool"},
                                     {"tool_name", "Bash"},
                                     {"input", {{"command", "ls"}}},
                                     {"tool_use_id", "toolu_" + id}}}});
}

// Leaves a control request of `purpose` waiting for claude's answer.
// (Each awaitable is made in a statement of its own: GCC 12 mishandles
// temporaries made inside a co_await expression.)
boost::asio::awaitable<void> leave_waiting(harness::HarnessActor& actor,
                                           harness::ControlPurpose purpose, std::string id) {
  // Nothing ever reads this reply, and the deadline lies an hour ahead, so the request stays
  // waiting for the rest of the case.
  auto state = std::make_shared<support::detail::ReplyState<support::Result<json>>>();
  // Every purpose carries the same McpStatusRequest, so only the purpose decides whether the
  // waiting request counts as busy.
  claude::OutgoingMessage request = claude::OutgoingControlRequest{id, claude::McpStatusRequest{}};
  harness::ControlRpc rpc{std::move(purpose), id, std::move(request),
                          std::chrono::steady_clock::now() + std::chrono::hours(1),
                          support::Reply<support::Result<json>>(state)};
  auto dispatched = actor.dispatch(std::move(rpc));
  co_await std::move(dispatched);
}

// Open approvals and waiting control requests make the session busy, except
// a question or a measurement; a forced restart withdraws and fails them.
TEST_F(ReapRestart, ApprovalsAndStateChangingControlRequestsHoldTheProcess) {
  namespace purpose = harness::control_purpose;
  struct Case {
    const char* name;
    bool approval;
    std::vector<harness::ControlPurpose> waiting;
    std::vector<std::string> reasons;
  };
  // Reasons are listed with approvals first, then control rpcs. One or two waiting state-changing
  // requests give the single reason "control rpcs in flight", while Query and Measure give none
  // and the process is reaped.
  const std::vector<Case> cases = {
      {"an open approval", true, {}, {"unanswered approvals"}},
      {"a command waits", false, {purpose::Command{}}, {"control rpcs in flight"}},
      {"two model switches wait",
       false,
       {purpose::SwitchModel{"m"}, purpose::SwitchModel{"n"}},
       {"control rpcs in flight"}},
      {"a question and a measurement only read", false, {purpose::Query{}, purpose::Measure{}}, {}},
      {"an approval and a rewind",
       true,
       {purpose::Rewind{}},
       {"unanswered approvals", "control rpcs in flight"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "held-" + std::to_string(&c - cases.data()), json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    // The approval id carries the case index, p0 to p4, so the withdrawal search below finds this
    // case's approval in the shared log.
    const std::string approval_id = "p" + std::to_string(&c - cases.data());
    const auto request = permission_request(approval_id);
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      EXPECT_TRUE(co_await agent_read(agent, 1));
      if (c.approval) CO_ASSERT_TRUE((co_await actor.ingest_driver_event(request)).has_value());
      for (std::size_t i = 0; i < c.waiting.size(); ++i) {
        // Each waiting request gets its own id, w0, w1 and so on, so two requests waiting in one
        // case do not collide.
        auto waiting = leave_waiting(actor, c.waiting[i], "w" + std::to_string(i));
        co_await std::move(waiting);
      }
      auto held = co_await reap(actor, std::chrono::nanoseconds(0));
      // A reap names only the first reason, so the expected text uses front().
      EXPECT_EQ(describe(held), c.reasons.empty() ? "reaped" : "held: " + c.reasons.front());
      // A reaped process leaves no restart to check.
      if (c.reasons.empty()) co_return;

      // Attaching shows the open approvals.
      auto attached = co_await ask_owned<support::Result<harness::AttachSnapshot>>(
          actor, [](auto reply) { return harness::AttachState{std::move(reply)}; });
      CO_ASSERT_TRUE(attached && attached->has_value());
      EXPECT_EQ(attached->value().approvals.size(), c.approval ? 1u : 0u);

      auto refused = co_await restart(actor, false);
      CO_ASSERT_TRUE(refused.has_value());
      const auto* busy = std::get_if<harness::Busy>(&refused.value());
      CO_ASSERT_TRUE(busy != nullptr);
      EXPECT_EQ(busy->reasons, c.reasons);
      auto forced = co_await restart(actor, true);
      CO_ASSERT_TRUE(forced.has_value());
      EXPECT_TRUE(std::holds_alternative<harness::Restarted>(forced.value()));
      // The forced restart clears the approvals, the control waiters and every busy reason.
      EXPECT_TRUE(actor.pending_approvals().empty());
      EXPECT_EQ(actor.control_waiters().size(), 0u);
      EXPECT_TRUE(harness::busy_reasons(actor.busy_state()).empty());
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    // Reaped cases recorded no restart and opened no approval to withdraw.
    if (c.reasons.empty()) continue;
    const auto all = restarts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().cut, c.reasons);
    // The forced restart withdrew the approval before it recorded itself.
    auto stored = log_->events_from(0);
    ASSERT_TRUE(stored);
    bool withdrawn = false;
    for (const auto& event : stored.value()) {
      if (const auto* w = event.payload.get_if<session_log::EventPayload::ApprovalWithdrawn>()) {
        // The withdrawal must name this case's approval and the fixed reason; |= keeps any match
        // found among the stored events.
        withdrawn |= w->request_id == approval_id && w->reason == "the agent process stopped";
      }
    }
    EXPECT_EQ(withdrawn, c.approval);
  }
}

}  // namespace
}  // namespace harness_test::reap_restart_test
