/*
 * Tests of how the harness actor carries a control request to the agent process and back. A
 * ControlRpc bundles a purpose, a request id, the outgoing message, a deadline and a Reply.
 * handle_control_rpc sends the request and registers a waiter under the id. The waiter ends in one
 * of four ways: a control_response fed in through ingest_driver_event, a deadline report, a failed
 * write, or the process going away. Each of these answers the asker. Most tests call the handlers
 * directly on an unspawned HarnessActor through Asker, while the timeout and process-loss tests go
 * through spawn_harness and ask. The checks cover catalog rows, SettingsChanged and Rollback log
 * events, busy state and published context figures. Table-driven loops call ioc_.restart() after
 * each run, because an io_context that has returned from run must be restarted before it can run
 * again.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"

namespace harness_test {
namespace control_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using JsonAnswer = support::Result<json>;
namespace purpose = harness::control_purpose;

// One asker's side of an ask made by hand, for driving the handlers directly.
struct Asker {
  // Shared between the Reply given to the actor and answer(), so the slot outlives the Reply that
  // rpc moves into the ControlRpc.
  std::shared_ptr<support::detail::ReplyState<JsonAnswer>> state =
      std::make_shared<support::detail::ReplyState<JsonAnswer>>();
  // Each call makes a fresh Reply on the same state; a test hands exactly one of them to the
  // actor.
  support::Reply<JsonAnswer> reply() { return support::Reply<JsonAnswer>(state); }
  // The answer; call only once the waiter has left (answered or dropped).
  boost::asio::awaitable<std::optional<JsonAnswer>> answer() { co_return co_await state->slot.wait(); }
};

// The wire message is always a list_models request whatever the purpose; the purpose alone decides
// how the answer is handled. The deadline is now plus `in`. The default of an hour never fires
// within a test, and a negative `in` gives a deadline that has already passed.
harness::ControlRpc rpc(harness::ControlPurpose what, const std::string& id, Asker& asker,
                        Clock::duration in = std::chrono::hours(1)) {
  claude::OutgoingMessage request = claude::OutgoingControlRequest{id, claude::ListModelsRequest{}};
  return harness::ControlRpc{std::move(what), id, std::move(request), Clock::now() + in, asker.reply()};
}

// Waits on a timer bound to the coroutine's own executor, so a test can step past a deadline
// without the actor doing anything.
boost::asio::awaitable<void> sleep_until(Clock::time_point when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The error text of an answer, or "" for a value.
std::string error_of(const std::optional<JsonAnswer>& answer) {
  // "<no answer>" keeps a dropped waiter apart from a value, which gives "".
  if (!answer) return "<no answer>";
  return answer->has_value() ? "" : answer->error().message();
}

class Control : public HarnessFixture {
 protected:
  // Reads the whole log from sequence 0. On a read failure it records a non-fatal expectation and
  // returns an empty list, so the test goes on.
  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(0);
    EXPECT_TRUE(all) << all.error();
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }
};

// What claude's answer does, by purpose, by whether it came in time, and by
// whether claude did what was asked.
TEST_F(Control, AnAnswerReachesItsAskerAndMakesAConfirmedChangeDurable) {
  // Which kind of event the answer should add to the log after the control response itself.
  enum class Logged { nothing, settings_changed, rollback };
  struct Case {
    const char* name;
    harness::ControlPurpose purpose;
    bool late;
    json body;                  // claude's answer, without its request id
    json value;                 // the asker's answer when it is a value
    std::string error;          // else its error text
    bool stops;                 // the process was stopped
    Logged logged;
    // Runs inside the coroutine after the answer arrived; the default checks nothing.
    std::function<void(harness::HarnessActor&)> check = [](harness::HarnessActor&) {};
  };
  // A success answer whose "response" member is the value a query, command or successful switch
  // hands back to its asker.
  const json ok = {{"subtype", "success"}, {"response", {{"models", json::array({"a"})}}}};
  const json usage = {{"subtype", "success"},
                      {"response", {{"totalTokens", 20}, {"maxTokens", 200}, {"percentage", 10.0}}}};
  // The anchor "asst-7" is what the Rollback event's claude_anchor must carry when this answer is
  // logged.
  const json rewound = {{"subtype", "success"},
                        {"response", {{"rewound", true}, {"precedingAssistantUuid", "asst-7"}}}};
  const std::string kLate = "timed out waiting for control response";
  // Checks the model in two places: the actor's launch model and the catalog row. A stored
  // std::nullopt means nothing was persisted, because the loop resets the row to nullopt before
  // each case.
  auto model_is = [this](std::optional<std::string> launch, std::optional<std::string> stored) {
    return [this, launch, stored](harness::HarnessActor& actor) {
      EXPECT_EQ(actor.launch_model(), launch);
      auto row = session_log::catalog::session(*catalog_, session_id_);
      ASSERT_TRUE(row && row.value());
      EXPECT_EQ(row.value()->model, stored);
    };
  };
  // Collects catalog server names in the catalog's iteration order; the expected {"alpha","beta"}
  // comes from `two`, which lists beta first.
  auto servers_are = [this](std::vector<std::string> names) {
    return [this, names](harness::HarnessActor&) {
      auto stored = session_log::catalog::session_mcp_servers(*catalog_, session_id_);
      ASSERT_TRUE(stored);
      std::vector<std::string> got;
      for (const auto& [name, server] : stored.value()) got.push_back(name);
      EXPECT_EQ(got, names);
    };
  };
  // Every rewind case passes false, so the pending rewind row is cleared whether claude rewound,
  // declined or refused.
  auto rewind_row_left = [this](bool left) {
    return [this, left](harness::HarnessActor&) {
      auto row = log_->pending_claude_rewind();
      ASSERT_TRUE(row);
      EXPECT_EQ(row.value().has_value(), left);
    };
  };
  // Joined by name, these give the "alpha,beta" expected in the SettingsChanged event below.
  const session_log::McpServers two = {{"beta", {{"command", "b"}}}, {"alpha", {{"command", "a"}}}};

  // Late answers split by purpose. A late query only fails its asker. A late model switch or
  // server replacement stops the process and persists nothing. A late rewind is still logged. A
  // non-string "error" or "rewound" falls back to generic refusal texts.
  const std::vector<Case> cases = {
      {"query in time", purpose::Query{}, false, ok, ok["response"], "", false, Logged::nothing},
      {"command in time", purpose::Command{}, false, ok, ok["response"], "", false, Logged::nothing},
      {"query late: the session keeps its process", purpose::Query{}, true, ok, nullptr, kLate,
       false, Logged::nothing},
      {"query refused with a reason", purpose::Query{}, false,
       {{"subtype", "error"}, {"error", "no such model"}}, nullptr, "no such model", false,
       Logged::nothing},
      {"query refused without a reason", purpose::Query{}, false,
       {{"subtype", "error"}, {"error", 7}}, nullptr, "control request refused", false,
       Logged::nothing},
      {"an answer without a payload gives null", purpose::Command{}, false,
       {{"subtype", "success"}}, nullptr, "", false, Logged::nothing},
      {"measurement becomes the context usage", purpose::Measure{}, false, usage, usage["response"],
       "", false, Logged::nothing,
       [](harness::HarnessActor& actor) {
         ASSERT_TRUE(actor.context_usage().has_value());
         EXPECT_EQ(actor.context_usage()->total_tokens, std::optional<std::uint64_t>(20));
         EXPECT_EQ(actor.context_usage()->max_tokens, std::optional<std::uint64_t>(200));
       }},
      {"model switch in time", purpose::SwitchModel{"claude-new"}, false, ok, ok["response"], "",
       false, Logged::settings_changed, model_is("claude-new", "claude-new")},
      {"model switch late: stopped, nothing persisted", purpose::SwitchModel{"claude-new"}, true,
       ok, nullptr, kLate, true, Logged::nothing, model_is("claude-old", std::nullopt)},
      {"model switch refused", purpose::SwitchModel{"claude-new"}, false,
       {{"subtype", "error"}, {"error", "unknown model"}}, nullptr, "unknown model", false,
       Logged::nothing, model_is("claude-old", std::nullopt)},
      {"server replacement in time", purpose::ReplaceMcpServers{two}, false, ok, ok["response"], "",
       false, Logged::settings_changed, servers_are({"alpha", "beta"})},
      {"server replacement late: stopped, nothing persisted", purpose::ReplaceMcpServers{two}, true,
       ok, nullptr, kLate, true, Logged::nothing, servers_are({})},
      {"rewind in time", purpose::Rewind{}, false, rewound, nullptr, "", false, Logged::rollback,
       rewind_row_left(false)},
      {"rewind late is recorded all the same", purpose::Rewind{}, true, rewound, nullptr, "", false,
       Logged::rollback, rewind_row_left(false)},
      {"rewind declined with a reason", purpose::Rewind{}, false,
       {{"subtype", "success"}, {"response", {{"rewound", false}, {"error", "too far back"}}}},
       nullptr, "claude declined the rollback: too far back", false, Logged::nothing,
       rewind_row_left(false)},
      {"rewind declined without a reason", purpose::Rewind{}, false,
       {{"subtype", "success"}, {"response", {{"rewound", "yes"}}}}, nullptr,
       "claude declined the rollback: rollback refused", false, Logged::nothing,
       rewind_row_left(false)},
      {"rewind refused", purpose::Rewind{}, false, {{"subtype", "error"}, {"error", "busy"}},
       nullptr, "busy", false, Logged::nothing, rewind_row_left(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the catalog model, the server list and the pending rewind, so each case's checks see
    // only that case's effect.
    ASSERT_TRUE(session_log::catalog::set_model(*catalog_, session_id_, std::nullopt));
    ASSERT_TRUE(session_log::catalog::set_mcp_servers(*catalog_, session_id_, {}));
    ASSERT_TRUE(log_->clear_pending_claude_rewind());
    // Taken before the run so that only events this case adds are compared below.
    const auto before = events().size();

    ScriptedAgent agent(root(), "claude", json::array());
    auto config = claude_config(agent);
    // "claude-old" is the `from` value expected in a model SettingsChanged and the launch model
    // left in place when a switch fails.
    config.launch.model = "claude-old";
    // Not spawned: handlers run only when the test calls them, so no deadline task reports on its
    // own.
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    Asker asker;
    std::optional<JsonAnswer> answer;
    bool running_after = false;
    run([&]() -> boost::asio::awaitable<void> {
      // A start settles a rewind whose answer it never saw, so the rewind
      // is asked for of a process that runs already.
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      CO_ASSERT_TRUE(log_->record_claude_rewind(0, 0).has_value());
      // A late case gets a 30 ms deadline and then sleeps past it before the answer is fed in.
      const auto in = c.late ? std::chrono::milliseconds(30) : std::chrono::hours(1);
      const auto deadline = Clock::now() + in;
      {
      auto message = rpc(c.purpose, "req-1", asker, in);
      co_await actor.handle_control_rpc(std::move(message));
    }
      // The waiter must be registered under the request id before the answer arrives.
      CO_ASSERT_TRUE(actor.control_waiters().contains("req-1"));
      // Past the deadline, with no timer report: the actor was not spawned.
      if (c.late) co_await sleep_until(deadline + std::chrono::milliseconds(5));
      json body = c.body;
      // claude echoes the request id inside the response; the actor matches the waiter by it.
      body["request_id"] = "req-1";
      auto event = claude::decode_event({{"type", "control_response"}, {"response", body}});
      // Ingesting must succeed even for a late answer, and it removes the waiter in every case.
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(event))).has_value());
      EXPECT_FALSE(actor.control_waiters().contains("req-1"));
      // Safe only now: the waiter left on the previous line, so the slot is filled or dropped.
      answer = co_await asker.answer();
      // Read before stop_process, so it shows whether the answer itself took the process down.
      running_after = actor.has_process();
      c.check(actor);
      co_await actor.stop_process("test over");
    });
    EXPECT_EQ(error_of(answer), c.error);
    // An error answer of claude is its refusal of the request; a declined
    // rewind refuses the rollback.
    if (answer && !*answer) {
      std::optional<harness::Refusal> refusal;
      if (c.body.value("subtype", "") == "error") refusal = harness::Refusal::ControlRefused;
      if (c.error.starts_with("claude declined")) refusal = harness::Refusal::RollbackRefused;
      EXPECT_EQ(harness::find_refusal(answer->error()), refusal);
    }
    // Rollback answers carry the log sequence instead of claude's payload, and error answers have
    // no value, so both skip this comparison.
    if (c.error.empty() && answer && *answer && c.logged != Logged::rollback) {
      EXPECT_EQ(answer->value(), c.value);
    }
    // Only the late model switch and the late server replacement expect the process to be gone.
    EXPECT_EQ(running_after, !c.stops);
    const auto after = events();
    // The control response itself is in the log; look at what followed it.
    std::vector<session_log::LogEvent> added(after.begin() + static_cast<std::ptrdiff_t>(before),
                                             after.end());
    // Keeps only the two kinds of event an answer can cause.
    std::erase_if(added, [](const session_log::LogEvent& e) {
      return e.payload.get_if<session_log::EventPayload::SettingsChanged>() == nullptr &&
             e.payload.get_if<session_log::EventPayload::Rollback>() == nullptr;
    });
    switch (c.logged) {
      case Logged::nothing:
        EXPECT_TRUE(added.empty());
        break;
      case Logged::settings_changed: {
        ASSERT_EQ(added.size(), 1u);
        const auto* change = added[0].payload.get_if<session_log::EventPayload::SettingsChanged>();
        ASSERT_NE(change, nullptr);
        // Servers were reset to {} before the case, and joining no names gives nullopt, so `from`
        // is empty for mcp_servers.
        if (change->field == "model") {
          EXPECT_EQ(change->from, std::optional<std::string>("claude-old"));
          EXPECT_EQ(change->to, std::optional<std::string>("claude-new"));
        } else {
          EXPECT_EQ(change->field, "mcp_servers");
          EXPECT_EQ(change->from, std::nullopt);
          EXPECT_EQ(change->to, std::optional<std::string>("alpha,beta"));
        }
        break;
      }
      case Logged::rollback: {
        ASSERT_EQ(added.size(), 1u);
        const auto* rollback = added[0].payload.get_if<session_log::EventPayload::Rollback>();
        ASSERT_NE(rollback, nullptr);
        EXPECT_EQ(rollback->claude_anchor, std::optional<std::string>("asst-7"));
        ASSERT_TRUE(answer && *answer);
        // The asker learns the log sequence of the Rollback event, so it can refer to that exact
        // entry.
        EXPECT_EQ(answer->value()["seq"], added[0].seq) << answer->value().dump();
        break;
      }
    }
    // run leaves the io_context stopped; the next case needs it runnable.
    ioc_.restart();
  }
}

// Each refusing case must answer the asker without starting a process, so the agent records no
// run.
TEST_F(Control, ARequestIsRefusedBeforeAnythingIsWrittenWhenItCannotBeSent) {
  struct Case {
    const char* name;
    harness::Driver driver;
    harness::ControlPurpose purpose;
    Clock::duration in;
    std::string error;  // "" when the request goes out
  };
  // A negative `in` puts the deadline one millisecond in the past before the request is even
  // handled.
  const std::vector<Case> cases = {
      {"deadline already passed", harness::Driver::claude, purpose::Query{},
       -std::chrono::milliseconds(1), "control request deadline elapsed"},
      {"codex session", harness::Driver::codex, purpose::Query{}, std::chrono::hours(1),
       "control RPCs are not supported for codex sessions"},
      {"replacing the in-process server", harness::Driver::claude,
       purpose::ReplaceMcpServers{{{"fernhollow", json::object()}}}, std::chrono::hours(1),
       "fernhollow is fernhollow's own MCP server and cannot be replaced"},
      {"measuring a session without a process", harness::Driver::claude, purpose::Measure{},
       std::chrono::hours(1), "no claude process to measure the context of"},
      {"a query starts the process and goes out", harness::Driver::claude, purpose::Query{},
       std::chrono::hours(1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case index (0 to 4) gives each case its own agent name, so runs of different cases stay
    // apart.
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()),
                        json::array());
    auto config = claude_config(agent);
    config.driver = c.driver;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    Asker asker;
    run([&]() -> boost::asio::awaitable<void> {
      {
      auto message = rpc(c.purpose, "req-2", asker, c.in);
      co_await actor.handle_control_rpc(std::move(message));
    }
      if (c.error.empty()) {
        EXPECT_TRUE(actor.has_process());
        // The request is the second line the process reads; the first line sent at start is
        // something else.
        EXPECT_TRUE(co_await agent_read(agent, 2));
        EXPECT_TRUE(actor.control_waiters().contains("req-2"));
      } else {
        EXPECT_FALSE(actor.has_process());
        EXPECT_EQ(error_of(co_await asker.answer()), c.error);
      }
      co_await actor.stop_process("test over");
    });
    if (c.error.empty()) {
      const auto runs = agent.runs();
      ASSERT_EQ(runs.size(), 1u);
      // The subtype is list_models because rpc always builds that message for a Query.
      const auto line = runs[0].stdin_values().at(1);
      EXPECT_EQ(line["request_id"], "req-2");
      EXPECT_EQ(line["request"]["subtype"], "list_models");
    } else {
      EXPECT_TRUE(agent.runs().empty()) << "no process was started";
    }
    ioc_.restart();
  }
}

// The harness replaces rpc's list_models message with an mcp_set_servers request built from the
// purpose.
TEST_F(Control, ReplacedServersAreSentWithTheInProcessOnesAndPersistedWithout) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  Asker asker;
  run([&]() -> boost::asio::awaitable<void> {
    session_log::McpServers servers = {{"a", {{"command", "x"}}}};
    {
      auto message = rpc(purpose::ReplaceMcpServers{servers}, "req-3", asker);
      co_await actor.handle_control_rpc(std::move(message));
    }
    CO_ASSERT_TRUE(co_await agent_read(agent, 2));
    auto event = claude::decode_event(
        {{"type", "control_response"},
         {"response", {{"subtype", "success"}, {"request_id", "req-3"}, {"response", json::object()}}}});
    CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(event))).has_value());
    EXPECT_EQ(error_of(co_await asker.answer()), "");
    co_await actor.stop_process("test over");
  });
  const auto line = agent.runs().at(0).stdin_values().at(1);
  EXPECT_EQ(line["request"]["subtype"], "mcp_set_servers");
  EXPECT_EQ(line["request"]["servers"],
            (json{{"a", {{"command", "x"}}}, {"fernhollow", {{"type", "sdk"}, {"name", "fernhollow"}}}}));
  auto stored = session_log::catalog::session_mcp_servers(*catalog_, session_id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value(), (session_log::McpServers{{"a", {{"command", "x"}}}}));
}

// A deadline report names the waiter it was armed for: one still on its way
// when a newer request took over the id must leave the newer one waiting.
TEST_F(Control, AStaleDeadlineNeverEndsANewerRequestUnderTheSameId) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  Asker first, second;
  run([&]() -> boost::asio::awaitable<void> {
    {
      auto message = rpc(purpose::Query{}, "same", first);
      co_await actor.handle_control_rpc(std::move(message));
    }
    // The serial identifies this particular waiter, so a timeout armed for it can be told apart
    // from one armed for its successor.
    const auto first_serial = actor.control_waiters().serial_of("same");
    CO_ASSERT_TRUE(first_serial.has_value());
    {
      auto message = rpc(purpose::Command{}, "same", second);
      co_await actor.handle_control_rpc(std::move(message));
    }
    EXPECT_EQ(error_of(co_await first.answer()), "duplicate control request id");
    const auto generation = actor.process_generation();

    {
      // A report carrying the first waiter's serial reaches the actor only after the second took
      // the id, and must be ignored.
      harness::ControlTimedOut report{"same", generation, *first_serial};
      co_await actor.handle_control_timed_out(report);
    }
    EXPECT_TRUE(actor.control_waiters().contains("same")) << "the stale report ended the newer request";
    // Only the Command remains, which shows that the first Query waiter was really displaced.
    EXPECT_EQ(actor.control_waiters().purposes(),
              std::vector<harness::ControlPurposeKind>{harness::ControlPurposeKind::command});

    const auto second_serial = actor.control_waiters().serial_of("same");
    CO_ASSERT_TRUE(second_serial.has_value());
    {
      // A matching serial is not enough: a report from another process generation is ignored too.
      harness::ControlTimedOut report{"same", generation + 1, *second_serial};
      co_await actor.handle_control_timed_out(report);
    }
    EXPECT_TRUE(actor.control_waiters().contains("same")) << "a report of another process counted";
    {
      // Only a report whose generation and serial both match ends the waiter.
      harness::ControlTimedOut report{"same", generation, *second_serial};
      co_await actor.handle_control_timed_out(report);
    }
    EXPECT_FALSE(actor.control_waiters().contains("same"));
    EXPECT_EQ(error_of(co_await second.answer()), "timed out waiting for control response");
    EXPECT_TRUE(actor.has_process()) << "a command that timed out changes no state";
    co_await actor.stop_process("test over");
  });
}

// Through the running actor: the deadline task reports, and the asker hears
// of it; only a request that changes state takes the process down with it.
TEST_F(Control, ARequestWithoutAnswerTimesOutAtItsDeadline) {
  struct Case {
    const char* name;
    harness::ControlPurpose purpose;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"query", purpose::Query{}, false},
      {"model switch", purpose::SwitchModel{"claude-new"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()),
                        json::array());
    auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      // The factory receives the Reply that ask creates, and kWaitLimit bounds how long the test
      // waits for delivery.
      auto asked = actor.ask<JsonAnswer>(
          [&](support::Reply<JsonAnswer> reply) {
            claude::OutgoingMessage request =
                claude::OutgoingControlRequest{"slow", claude::ListModelsRequest{}};
            return harness::ControlRpc{c.purpose, "slow", std::move(request),
                                       Clock::now() + std::chrono::milliseconds(200), std::move(reply)};
          },
          kWaitLimit);
      auto answer = co_await std::move(asked);
      // The outer result is whether the answer was delivered; the JsonAnswer inside carries the
      // timeout error.
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(error_of(std::optional<JsonAnswer>(std::move(answer).value())),
                "timed out waiting for control response");
      // process_running is a shared cell that the actor updates, so the test can read it from
      // outside.
      EXPECT_EQ(cells_->process_running.load(), !c.stops);
      actor.stop();
    });
    ioc_.restart();
  }
}

// A waiting asker is told at once when the process goes, with the reason.
TEST_F(Control, AWaitingRequestIsAnsweredWhenTheProcessGoes) {
  struct Case {
    const char* name;
    json steps;       // the agent's script after it read the request
    bool stop_actor;  // the test stops the actor
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the agent exits", json::array({{{"exit", 0}}}), false,
       "session process exited before the active turn completed"},
      {"the actor stops", json::array(), true, "session harness stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script starts by reading two lines, so the request is already read before the exit or
    // the stop.
    json steps = json::array({{{"read", 2}}});
    for (const auto& step : c.steps) steps.push_back(step);
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()), steps);
    auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
    std::optional<support::Delivered<JsonAnswer>> answer;
    std::atomic<bool> answered{false};
    // Asks from a separate coroutine, so the answer can arrive while run drives the rest of the
    // case.
    auto ask = [&]() -> boost::asio::awaitable<void> {
      auto asked = actor.ask<JsonAnswer>(
          [](support::Reply<JsonAnswer> reply) {
            claude::OutgoingMessage request =
                claude::OutgoingControlRequest{"waits", claude::McpStatusRequest{}};
            return harness::ControlRpc{purpose::Query{}, "waits", std::move(request),
                                       Clock::now() + std::chrono::seconds(60), std::move(reply)};
          },
          std::chrono::seconds(30));
      answer.emplace(co_await std::move(asked));
      answered.store(true);
    };
    support::testing::spawn_checked(ioc_, ask());
    run([&]() -> boost::asio::awaitable<void> {
      if (c.stop_actor) {
        EXPECT_TRUE(co_await agent_read(agent, 2));
        actor.stop();
      }
      // Polls the flag the asking coroutine sets once its delivery arrives.
      EXPECT_TRUE(co_await eventually([&] { return answered.load(); }));
      actor.stop();
    });
    ASSERT_TRUE(answer.has_value());
    // The outer delivery must succeed; the error that matters is inside the JsonAnswer.
    ASSERT_TRUE(answer->has_value()) << support::describe(answer->error());
    EXPECT_EQ(error_of(std::optional<JsonAnswer>(std::move(*answer).value())), c.error);
    ioc_.restart();
  }
}

// An unknown subtype gets an error control_response carrying the same request id and naming the
// subtype.
TEST_F(Control, AControlRequestOfAnUnknownSubtypeIsRefusedSoClaudeNeverWaitsForever) {
  const json request = {{"type", "control_request"},
                        {"request_id", "req-9"},
                        {"request", {{"subtype", "elicitation"}, {"message", "pick one"}}}};
  EXPECT_EQ(claude_answer_to(request), (json{{"type", "control_response"},
                            {"response",
                             {{"subtype", "error"},
                              {"request_id", "req-9"},
                              {"error", "unsupported control request: elicitation"}}}}));
}

// After claude rewound, the context is measured again: the old figures are
// dropped at once and claude is asked for new ones.
TEST_F(Control, ACompletedRewindMeasuresTheContextAfresh) {
  const json rewound = {{"type", "control_response"},
                        {"response",
                         {{"subtype", "success"},
                          {"request_id", "$request_id"},
                          {"response", {{"rewound", true}}}}}};
  const json usage = {{"type", "control_response"},
                      {"response",
                       {{"subtype", "success"},
                        {"request_id", "$request_id"},
                        {"response", {{"totalTokens", 5}, {"maxTokens", 50}}}}}};
  ScriptedAgent agent(root(), "claude",
                      json::array({{{"read", 2}},
                                   {{"write", rewound}},
                                   {{"read", 1}},
                                   {{"write", usage}}}));
  // Subscribes before handing the object to spawn_actor, so no update published after the start is
  // missed.
  auto object = std::make_unique<harness::HarnessActor>(claude_config(agent), ioc_.get_executor());
  auto live = object->subscribe_live();
  auto actor = support::spawn_actor(ioc_.get_executor(), std::move(object));
  std::vector<claude::ContextUsage> published;
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    // A pending rewind must exist for the rewind answer to be logged as a rollback.
    CO_ASSERT_TRUE(log_->record_claude_rewind(0, 0).has_value());
    auto asked = actor.ask<JsonAnswer>(
        [](support::Reply<JsonAnswer> reply) {
          claude::OutgoingMessage request = claude::OutgoingControlRequest{
              "rw", claude::RewindConversationRequest{"user-1", std::nullopt}};
          return harness::ControlRpc{purpose::Rewind{}, "rw", std::move(request),
                                     Clock::now() + kWaitLimit, std::move(reply)};
        },
        kWaitLimit);
    auto answer = co_await std::move(asked);
    CO_ASSERT_TRUE(answer.has_value() && answer.value().has_value());
    // The answer carries the logged event, whose payload type is "rollback".
    EXPECT_EQ(answer.value().value()["payload"]["type"], "rollback") << answer.value().value().dump();
    const bool measured = co_await eventually([&] {
      // Drains every live update on each poll and keeps only context usage events, until both the
      // cleared figures and the new ones have arrived.
      for (auto update = live.try_recv(); update.has_value(); update = live.try_recv()) {
        const auto* system = std::get_if<claude::SystemEvent>(&update->event);
        const auto* usage = system ? std::get_if<claude::ContextUsage>(system) : nullptr;
        if (usage != nullptr) published.push_back(*usage);
      }
      return published.size() >= 2;
    });
    EXPECT_TRUE(measured);
    actor.stop();
  });
  const auto lines = agent.runs().at(0).stdin_values();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2]["request"]["subtype"], "get_context_usage");
  ASSERT_EQ(published.size(), 2u);
  // The first publication is the emptied figures, sent before the measurement answer arrives.
  EXPECT_EQ(published[0].total_tokens, std::nullopt) << "the old figures were not dropped first";
  EXPECT_EQ(published[1].total_tokens, std::optional<std::uint64_t>(5));
  EXPECT_EQ(published[1].max_tokens, std::optional<std::uint64_t>(50));
}

// Whether process `pid` has ended (a zombie until its parent reaps it).
bool ended(int pid) {
  // A missing stat file means the process is gone and already reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter sits two characters after the last ')'; rfind is used because the command
  // name in parentheses may contain ')' itself.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(Control, AWriteThatFailsStopsTheProcessAndTellsTheAskerWhy) {
  // Without this, a write to the dead child's stdin would raise SIGPIPE and kill the test binary.
  job::ignore_sigpipe();  // as the daemon does: the write fails instead
  // The agent reads one line and exits, so the pipe is closed before the request is written.
  ScriptedAgent agent(root(), "claude", json::array({{{"read", 1}}, {{"exit", 0}}}));
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  Asker asker;
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
    const int pid = *actor.process_id();
    // Not spawned, the actor never hears that its child ended: the write does.
    CO_ASSERT_TRUE(co_await eventually([&] { return ended(pid); }));
    {
      auto message = rpc(purpose::Query{}, "lost", asker);
      co_await actor.handle_control_rpc(std::move(message));
    }
    // The failed write alone makes the actor drop the process and its waiter.
    EXPECT_FALSE(actor.has_process());
    EXPECT_FALSE(actor.control_waiters().contains("lost"));
    EXPECT_EQ(error_of(co_await asker.answer()), "failed to write to claude stdin");
  });
}

TEST_F(Control, RetiringTheProcessEndsTheWaitingRequests) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  Asker query, command;
  run([&]() -> boost::asio::awaitable<void> {
    {
      auto message = rpc(purpose::Query{}, "q", query);
      co_await actor.handle_control_rpc(std::move(message));
    }
    // A waiting query only reads: the session may still be reaped.
    EXPECT_TRUE(harness::busy_reasons(actor.busy_state()).empty());
    {
      auto message = rpc(purpose::Command{}, "c", command);
      co_await actor.handle_control_rpc(std::move(message));
    }
    // A waiting Command turns the session busy.
    EXPECT_EQ(harness::busy_reasons(actor.busy_state()),
              std::vector<std::string_view>{"control rpcs in flight"});
    EXPECT_EQ(actor.control_waiters().size(), 2u);
    // Retiring ends both waiters, read-only or not, with the same reason.
    EXPECT_TRUE(co_await actor.retire_process());
    EXPECT_EQ(actor.control_waiters().size(), 0u);
    EXPECT_EQ(error_of(co_await query.answer()), "the agent process was replaced");
    EXPECT_EQ(error_of(co_await command.answer()), "the agent process was replaced");
  });
}

// Clients hear of context figures only when they change.
TEST_F(Control, ContextFiguresArePublishedOnlyWhenTheyChange) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  auto live = actor.subscribe_live();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    claude::ContextUsage usage;
    bool published;
  };
  // A change in any one figure publishes, and so does a change between a value and nullopt. NaN
  // compares unequal even to itself, so the NaN step publishes twice.
  const std::vector<Step> steps = {
      {{10.0, 20, 200}, true},
      {{10.0, 20, 200}, false},
      {{10.0, 20, std::nullopt}, true},
      {{std::nullopt, 20, std::nullopt}, true},
      {{nan, 20, 200}, true},
      {{nan, 20, 200}, true},  // a figure that is not a number equals nothing
  };
  for (const auto& step : steps) {
    actor.publish_usage_update(step.usage);
    bool got = false;
    // Drains every queued update; any one at all counts as published.
    for (auto update = live.try_recv(); update.has_value(); update = live.try_recv()) got = true;
    EXPECT_EQ(got, step.published) << &step - steps.data();
  }
  // Forgetting the figures publishes empty ones once.
  actor.publish_state_update();
  EXPECT_TRUE(live.try_recv().has_value());
  // The figures are already empty, so the second call publishes nothing.
  actor.publish_state_update();
  EXPECT_FALSE(live.try_recv().has_value());
}

// A session waiting for an answer that changes or commands something is
// busy; one waiting only to read is not.
TEST_F(Control, OnlyRequestsThatActMakeTheSessionBusy) {
  struct Case {
    const char* name;
    harness::ControlPurpose purpose;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"query", purpose::Query{}, false},
      {"measurement", purpose::Measure{}, false},
      {"command", purpose::Command{}, true},
      {"model switch", purpose::SwitchModel{"m"}, true},
      {"server replacement", purpose::ReplaceMcpServers{}, true},
      {"rewind", purpose::Rewind{}, true},
  };
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    // Started first, because a Measure without a process is refused before a waiter exists.
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
    for (const auto& c : cases) {
      Asker asker;
      {
        // Reusing "busy" is fine because each case answers and removes its waiter before the next
        // one starts.
        auto message = rpc(c.purpose, "busy", asker);
        co_await actor.handle_control_rpc(std::move(message));
      }
      const auto reasons = harness::busy_reasons(actor.busy_state());
      const bool busy = std::find(reasons.begin(), reasons.end(), harness::kBusyControlRpcs) != reasons.end();
      EXPECT_EQ(busy, c.busy) << c.name;
      // Answered, the request no longer holds the session.
      auto event = claude::decode_event(
          {{"type", "control_response"},
           {"response", {{"subtype", "success"}, {"request_id", "busy"}, {"response", json::object()}}}});
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(event))).has_value());
      (void)co_await asker.answer();
      EXPECT_TRUE(harness::busy_reasons(actor.busy_state()).empty()) << c.name;
    }
    co_await actor.stop_process("test over");
  });
}

// Joins names in byte order: uppercase 'A' sorts before lowercase 'b', so "Alpha" comes first. No
// servers give nullopt, not an empty string.
TEST(ControlNames, ServerNamesAreJoinedInByteOrderWithoutSpaces) {
  struct Case {
    session_log::McpServers servers;
    std::optional<std::string> joined;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"zeta", {}}, {"Alpha", {}}, {"beta", {}}}, "Alpha,beta,zeta"},
      {{{"only", {}}}, "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::join_with_commas(c.servers), c.joined);
}

}  // namespace
}  // namespace control_test
}  // namespace harness_test
