// A codex session restarted under its requests: the messages that waited
// start on the new codex unasked, and what the replaced codex still answers
// only tells its asker that the process changed.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test::codex_restart_test {
namespace {

using nlohmann::json;
using session_log::EventPayload;
using Actor = support::ActorRef<harness::HarnessMessage>;
using Done = support::Result<void>;

// A script step that reads until a line with this method arrives.
json until(const char* method) { return {{"read_until", {{"method", method}}}}; }
// A JSON-RPC notification line for the script to write.
json notify(const char* method, json params) {
  return {{"write", {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}}};
}

// A new thread "th-1", then a turn "turn-1" that starts and keeps running.
json running_turn() {
  return codex_script::steps(
      {codex_script::open_thread("thread/start", {{"id", "th-1"}}),
       codex_script::answer("turn/start", {{"turn", {{"id", "turn-1"}}}}),
       json::array({notify("turn/started", {{"turn", {{"id", "turn-1"}}}})})});
}

class CodexRestart : public HarnessFixture {
 protected:
  // Every actor here uses quick retries bounded at 5 s, so a message left waiting after a restart
  // is started again soon.
  harness::HarnessConfig config(const ScriptedAgent& agent) {
    return with_quick_retry(codex_config(agent), 5s);
  }

  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(1);
    EXPECT_TRUE(all) << all.error();
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }

  // Maps each failed message's seq to its reason; if one seq failed twice, the later reason
  // replaces the earlier one.
  std::map<std::int64_t, std::string> failures() {
    std::map<std::int64_t, std::string> out;
    for (const auto& event : events()) {
      if (const auto* failed = event.payload.get_if<EventPayload::MessageFailed>())
        out[failed->message_seq] = failed->reason;
    }
    return out;
  }

  bool turn_completed() {
    for (const auto& event : events())
      if (event.payload.get_if<EventPayload::TurnCompleted>()) return true;
    return false;
  }
};

// Asks the actor to restart, with the Restart flag set true, and waits at most kWaitLimit. A
// failed ask becomes a failure describing why.
boost::asio::awaitable<support::Result<harness::RestartOutcome>> restart(const Actor& actor) {
  using Answer = support::Result<harness::RestartOutcome>;
  auto asked = actor.ask<Answer>(
      [](support::Reply<Answer> reply) { return harness::Restart{true, std::move(reply)}; }, kWaitLimit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure(support::describe(answer.error()));
  co_return std::move(answer).value();
}

// The lines of `method` that run `run` of `agent` was sent.
std::vector<json> sent(const ScriptedAgent& agent, std::size_t run, const std::string& method) {
  std::vector<json> out;
  auto runs = agent.runs();
  if (runs.size() <= run) return out;
  for (auto& line : runs[run].stdin_values()) {
    if (line.value("method", "") == method) out.push_back(line);
  }
  return out;
}

// The first codex opens th-1 and keeps turn-1 running; the second resumes th-1 and runs turn-2.
// Message "one" runs and "two" is queued. The restart fails "one" with "session restarted" and
// starts "two" on the new codex, sending its seq as clientUserMessageId.
TEST_F(CodexRestart, AForcedRestartFailsTheRunningMessageAndStartsTheWaitingOneOnTheNewCodex) {
  ScriptedAgent agent(root(), "codex", ScriptedAgent::PerRun{},
                      {running_turn(), codex_script::resumed_turn("th-1", "turn-2")});
  auto actor = harness::spawn_harness(ioc_.get_executor(), config(agent));
  std::int64_t running_seq = 0;
  std::int64_t waiting_seq = 0;
  run([&]() -> boost::asio::awaitable<void> {
    auto running = co_await send_message(actor, "one");
    CO_ASSERT_OK(running);
    running_seq = running.value().seq;
    auto waiting = co_await send_message(actor, "two", /*queue=*/true);
    CO_ASSERT_OK(waiting);
    waiting_seq = waiting.value().seq;
    auto restarted = co_await restart(actor);
    CO_ASSERT_OK(restarted);
    EXPECT_TRUE(std::holds_alternative<harness::Restarted>(restarted.value()));
    // Nobody asks again: the restart's own start arms the retry.
    EXPECT_TRUE(co_await eventually([&] { return turn_completed(); }));
    actor.stop();
  });
  ASSERT_EQ(agent.runs().size(), 2u);
  const auto starts = sent(agent, 1, "turn/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["params"]["clientUserMessageId"], std::to_string(waiting_seq));
  EXPECT_EQ(failures(), (std::map<std::int64_t, std::string>{{running_seq, "session restarted"}}));
  // The Restarted event records what the restart cut; here that is the active turn, listed in two
  // entries.
  std::vector<std::vector<std::string>> cuts;
  for (const auto& event : events()) {
    if (const auto* restarted = event.payload.get_if<EventPayload::Restarted>())
      cuts.push_back(restarted->cut);
  }
  EXPECT_EQ(cuts, (std::vector<std::vector<std::string>>{{"turn active", "codex turn active or queued"}}));
}

// Each request below is left waiting by the first codex; the restart kills
// it, so the request fails, and its report reaches an actor whose process
// has changed. (A compaction start is not among them: the stop aborts its
// task, whose report then never comes.)
TEST_F(CodexRestart, ARequestOfTheReplacedCodexOnlyTellsItsAskerThatTheProcessChanged) {
  // Three requests the first codex leaves unanswered. Each one fails when the restart kills that
  // codex, and its asker gets an error saying the process changed instead of an answer. Listing
  // models needs no running turn; interrupting and steering do.
  enum class Ask { models, interrupt, steer };
  struct Case {
    const char* method;  // the request the first codex never answers
    Ask ask;
    bool turn_runs;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"model/list", Ask::models, false, "Codex process changed during model/list"},
      {"turn/interrupt", Ask::interrupt, true, "Codex process changed during interrupt"},
      {"turn/steer", Ask::steer, true, "codex stopped before confirming the message"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json first = c.turn_runs ? running_turn()
                             : codex_script::open_thread("thread/start", {{"id", "th-1"}});
    // The trailing read_until makes the first codex read the request and never answer it.
    first.push_back(until(c.method));
    const json second = codex_script::open_thread("thread/resume", {{"id", "th-1"}});
    ScriptedAgent agent(root(), "codex-" + std::to_string(index++), ScriptedAgent::PerRun{},
                        {first, second});
    auto actor = harness::spawn_harness(ioc_.get_executor(), config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      if (c.turn_runs) {
        auto sent = co_await send_message(actor, "one");
        CO_ASSERT_OK(sent);
      }
      // Filled in by the spawned ask and polled by the test; being shared, it outlives whichever
      // side finishes first.
      auto answer = std::make_shared<std::optional<Done>>();
      // The lambda captures nothing and takes its arguments by value, so nothing it uses can
      // dangle while it is suspended.
      auto asking = [](Actor actor, Ask ask, std::shared_ptr<std::optional<Done>> out)
          -> boost::asio::awaitable<void> {
        switch (ask) {
          case Ask::models: {
            auto listed = co_await ask_result<harness::CodexModels, harness::ListCodexModels>(actor);
            *out = listed ? Done(support::success()) : Done(support::failure(listed.error()));
            break;
          }
          case Ask::interrupt:
            *out = co_await ask_result<void, harness::Interrupt>(actor);
            break;
          case Ask::steer: {
            auto steered = co_await send_message(actor, "two");
            *out = steered ? Done(support::success()) : Done(support::failure(steered.error()));
            break;
          }
        }
      };
      // Spawned on its own, so the test can restart the actor while the request is still waiting.
      support::testing::spawn_checked(ioc_, asking(actor, c.ask, answer));
      // The restart must come only after the first codex has the request; otherwise the request
      // could go to the new codex.
      CO_ASSERT_TRUE(co_await eventually([&] { return !sent(agent, 0, c.method).empty(); }));
      auto restarted = co_await restart(actor);
      CO_ASSERT_OK(restarted);
      CO_ASSERT_TRUE(co_await eventually([&] { return answer->has_value(); }));
      CO_ASSERT_FALSE((*answer)->has_value());
      EXPECT_EQ((*answer)->error().message(), c.answer);
      // The report changed nothing on the new codex: it still runs.
      auto handle = co_await ask_result<harness::CodexAccess, harness::CodexHandle>(actor);
      EXPECT_TRUE(handle.has_value()) << handle.error();
      EXPECT_EQ(agent.runs().size(), 2u);
      actor.stop();
    });
    // run leaves the io_context stopped; restarting it lets the next case run.
    ioc_.restart();
  }
}

}  // namespace
}  // namespace harness_test::codex_restart_test
