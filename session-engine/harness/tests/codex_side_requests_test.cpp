// A codex session's side requests against a scripted app-server: its client,
// models, terminals, context usage and compaction; and their refusals for a
// claude session, which start nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace codex_side_requests_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using Actor = support::ActorRef<harness::HarnessMessage>;

// Script step: read stdin until a request with this method arrives.
json until(const char* method) { return {{"read_until", {{"method", method}}}}; }
json answer(json result) {
  // Script step: write a JSON-RPC result, using the script's "$id" placeholder instead of a
  // literal request id.
  return {{"write", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", std::move(result)}}}};
}
// Script step: write a JSON-RPC notification, with no id.
json notify(const char* method, json params) {
  return {{"write", {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}}};
}

// Sends the message built around a reply and waits up to kWaitLimit. An ask that gets no answer is
// turned into a failure, so callers see one Result type either way.
template <class T, class Message>
boost::asio::awaitable<support::Result<T>> ask(const Actor& actor) {
  auto asked = actor.ask<support::Result<T>>(
      [](support::Reply<support::Result<T>> reply) { return Message{std::move(reply)}; }, kWaitLimit);
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

// Returns the figures, or the string "no answer" if the ask fails, so any comparison with an
// object fails visibly.
boost::asio::awaitable<json> context_usage(const Actor& actor) {
  auto asked = actor.ask<harness::CodexContextUsage>(
      [](support::Reply<harness::CodexContextUsage> reply) {
        return harness::GetCodexContextUsage{std::move(reply)};
      },
      kWaitLimit);
  auto got = co_await std::move(asked);
  co_return got ? std::move(got).value().figures : json("no answer");
}

boost::asio::awaitable<support::Result<void>> stop_terminal(const Actor& actor,
                                                            std::string item_id) {
  auto asked = actor.ask<support::Result<void>>(
      [&](support::Reply<support::Result<void>> reply) {
        return harness::StopCodexTerminal{std::move(item_id), std::move(reply)};
      },
      kWaitLimit);
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

class CodexSideRequests : public HarnessFixture {};

// Each codex-only request gets its own refusal, and context usage is an empty object. No agent
// process is ever started.
TEST_F(CodexSideRequests, AClaudeSessionRefusesThemWithoutStartingAnything) {
  ScriptedAgent agent(root(), "claude", json::array({{{"read", 1}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    auto handle = co_await ask<harness::CodexAccess, harness::CodexHandle>(actor);
    CO_ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().message(), "not a codex session");
    auto models = co_await ask<harness::CodexModels, harness::ListCodexModels>(actor);
    CO_ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().message(), "codex model/list requires a codex session");
    auto terminal = co_await stop_terminal(actor, "cmd-1");
    CO_ASSERT_FALSE(terminal.has_value());
    EXPECT_EQ(terminal.error().message(), "session has no running codex process");
    EXPECT_EQ(co_await context_usage(actor), json::object());
    actor.stop();
  });
  EXPECT_TRUE(agent.runs().empty());
}

// Script order: initialize, thread/start, model/list, a token-usage notification, terminal list,
// terminate, then compact. Each step waits for the actor's request before answering.
TEST_F(CodexSideRequests, ACodexSessionAnswersThemThroughItsAppServer) {
  const json usage = {{"last", {{"inputTokens", 300}, {"outputTokens", 100}}},
                      {"modelContextWindow", 1000}};
  ScriptedAgent agent(
      root(), "codex",
      json::array(
          {until("initialize"), answer({{"userAgent", "codex/1.0.0"}}), until("thread/start"),
           answer({{"thread", {{"id", "th-1"}}}, {"model", "gpt-fake"}}), until("model/list"),
           answer({{"data", json::array({{{"model", "m1"}, {"displayName", "M one"}},
                                         {{"model", "secret"}, {"hidden", true}}})}}),
           notify("thread/tokenUsage/updated", {{"tokenUsage", usage}}),
           until("thread/backgroundTerminals/list"),
           answer({{"data", json::array({{{"itemId", "cmd-0"}, {"processId", "p-0"}},
                                         {{"itemId", "cmd-1"}, {"processId", "p-9"}}})}}),
           until("thread/backgroundTerminals/terminate"), answer(json::object()),
           until("thread/compact/start"), answer(json::object())}));
  auto config = claude_config(agent);
  config.driver = harness::Driver::codex;
  config.codex_program = agent.program();
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    // Before any process starts, and before any usage is reported, the figures are an empty
    // object.
    EXPECT_EQ(co_await context_usage(actor), json::object()) << "nothing reported yet";
    auto handle = co_await ask<harness::CodexAccess, harness::CodexHandle>(actor);
    CO_ASSERT_OK(handle);
    EXPECT_EQ(handle.value().thread_id, "th-1");
    auto models = co_await ask<harness::CodexModels, harness::ListCodexModels>(actor);
    CO_ASSERT_OK(models);
    // The hidden entry is dropped, and each entry's "model" field is exposed as "value".
    CO_ASSERT_TRUE(models.value().entries.size() == 1u);  // the hidden model is left out
    EXPECT_EQ(models.value().entries[0]["value"], "m1");
    EXPECT_EQ(models.value().entries[0]["displayName"], "M one");
    // The usage notification arrives asynchronously, so context usage is polled until it is
    // non-empty.
    auto reporting = eventually_answer<json>([&] { return context_usage(actor); },
                                             [](const json& figures) { return !figures.empty(); });
    const json figures = co_await std::move(reporting);
    // totalTokens = 300 input + 100 output = 400; maxTokens is the context window of 1000;
    // percentage = 400 / 1000 × 100 = 40.0.
    EXPECT_EQ(figures, (json{{"totalTokens", 400}, {"maxTokens", 1000}, {"percentage", 40.0}}));
    auto stopped = co_await stop_terminal(actor, "cmd-1");
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
    // The Compact ask succeeds once codex has answered the start; the compaction then counts as a
    // running turn.
    auto compacted = co_await ask<void, harness::Compact>(actor);
    EXPECT_TRUE(compacted.has_value()) << compacted.error();
    // While the compaction runs, a second one is refused.
    auto again = co_await ask<void, harness::Compact>(actor);
    CO_ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "cannot compact while a turn is active or queued");
    actor.stop();
  });
  const auto lines = agent.runs().back().stdin_values();
  std::vector<json> terminates;
  std::vector<json> compactions;
  for (const auto& line : lines) {
    if (line.value("method", "") == "thread/backgroundTerminals/terminate")
      terminates.push_back(line);
    if (line.value("method", "") == "thread/compact/start") compactions.push_back(line);
  }
  ASSERT_EQ(terminates.size(), 1u);
  EXPECT_EQ(terminates[0]["params"], (json{{"threadId", "th-1"}, {"processId", "p-9"}}));
  ASSERT_EQ(compactions.size(), 1u);
  EXPECT_EQ(compactions[0]["params"], (json{{"threadId", "th-1"}}));
}

// A model listing or a compaction start that codex leaves unanswered takes
// codex as hung: the process is stopped, the running turn's message fails,
// and a message that waited meanwhile starts on a new codex unasked.
TEST_F(CodexSideRequests, ARequestCodexLeavesUnansweredStopsItAndTheWaitingMessageGoesOn) {
  // A model listing made during a running turn, or a compaction start, is never answered. Its
  // timeout must stop codex, fail only the running message, and start the waiting message on a
  // fresh process.
  struct Case {
    const char* name;
    bool compaction;  // else a model listing during a running turn
    const char* answer;
  };
  const std::vector<Case> cases = {{"model/list", false, "codex model/list timed out"},
                                   {"thread/compact/start", true, "codex thread/compact/start timed out"}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run opens the thread. In the listing case it also starts and announces turn-1. It
    // then reads the request under test and never answers it. The second run resumes th-1 and runs
    // turn-2.
    json first = codex_script::open_thread("thread/start", {{"id", "th-1"}});
    if (!c.compaction) {
      for (const auto& step : {until("turn/start"), answer({{"turn", {{"id", "turn-1"}}}}),
                               notify("turn/started", {{"turn", {{"id", "turn-1"}}}})}) {
        first.push_back(step);
      }
    }
    first.push_back(until(c.name));
    ScriptedAgent agent(root(), "codex-" + std::to_string(index), ScriptedAgent::PerRun{},
                        {first, codex_script::resumed_turn("th-1", "turn-2")});
    // Each case gets its own log database, so failures and completions from the first case do not
    // satisfy the second.
    auto fresh = session_log::store::connect_and_migrate(
        session_id_, root() / ("side-" + std::to_string(index++) + ".db"));
    ASSERT_TRUE(fresh);
    log_ = std::move(fresh).value();
    auto config = with_quick_retry(codex_config(agent), 5s);
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
    std::optional<std::int64_t> running_seq;
    std::int64_t waiting_seq = 0;
    run([&]() -> boost::asio::awaitable<void> {
      // Shared with the background coroutine, which fills it when the hanging ask finally ends.
      auto asked = std::make_shared<std::optional<support::Result<void>>>();
      if (c.compaction) {
        support::testing::spawn_checked(
            ioc_, [](Actor actor, auto out) -> boost::asio::awaitable<void> {
              *out = co_await ask<void, harness::Compact>(actor);
            }(actor, asked));
      } else {
        auto running = co_await send_message(actor, "one");
        CO_ASSERT_OK(running);
        running_seq = running.value().seq;
        support::testing::spawn_checked(
            ioc_, [](Actor actor, auto out) -> boost::asio::awaitable<void> {
              auto listed = co_await ask<harness::CodexModels, harness::ListCodexModels>(actor);
              *out = listed ? support::Result<void>(support::success())
                            : support::Result<void>(support::failure(listed.error()));
            }(actor, asked));
      }
      // Waits until codex has actually read the request, so that it is outstanding before the
      // second message is sent.
      CO_ASSERT_TRUE(co_await eventually([&] {
        auto runs = agent.runs();
        if (runs.empty()) return false;
        for (const auto& line : runs.back().stdin_values())
          if (line.value("method", "") == c.name) return true;
        return false;
      }));
      // Not steered: during a compaction a message waits even unasked to.
      auto waiting = co_await send_message(actor, "two", /*queue=*/!c.compaction);
      CO_ASSERT_OK(waiting);
      waiting_seq = waiting.value().seq;
      CO_ASSERT_TRUE(co_await eventually([&] { return asked->has_value(); }));
      CO_ASSERT_FALSE((*asked)->has_value());
      EXPECT_EQ((*asked)->error().message(), c.answer);
      // The timeout must have started a second run, and the first process must be gone.
      EXPECT_TRUE(co_await eventually([&] { return agent.runs().size() == 2; }));
      EXPECT_FALSE(job_test::is_running(agent.runs()[0].pid));
      EXPECT_TRUE(co_await eventually([&] {
        const auto events = log_->events_from(1);
        for (const auto& event : events.value())
          if (event.payload.get_if<session_log::EventPayload::TurnCompleted>()) return true;
        return false;
      })) << "the waiting message's turn ran on the new codex";
      actor.stop();
    });
    ioc_.restart();
    std::vector<json> starts;
    for (const auto& line : agent.runs().back().stdin_values()) {
      if (line.value("method", "") == "turn/start") starts.push_back(line);
    }
    ASSERT_EQ(starts.size(), 1u);
    // The new process got exactly one turn/start, for the waiting message; its client id is that
    // message's seq. The running message is not resent.
    EXPECT_EQ(starts[0]["params"]["clientUserMessageId"], std::to_string(waiting_seq));
    std::map<std::int64_t, std::string> failed;
    const auto events = log_->events_from(1);
    ASSERT_TRUE(events);
    for (const auto& event : events.value()) {
      if (const auto* f = event.payload.get_if<session_log::EventPayload::MessageFailed>())
        failed[f->message_seq] = f->reason;
    }
    // Only the running message fails, with the timeout text; the compaction case records no
    // failure.
    std::map<std::int64_t, std::string> expected;
    if (running_seq) expected[*running_seq] = c.answer;
    EXPECT_EQ(failed, expected);
  }
}

// Stopping a terminal waits for codex inside the actor; when codex leaves a
// request unanswered only the asker hears of it: codex keeps running.
TEST_F(CodexSideRequests, ATerminalStopCodexLeavesUnansweredOnlyFailsItsAsker) {
  struct Case {
    const char* name;
    std::vector<json> steps;  // after the thread was opened
    const char* answer;
  };
  // Either the listing goes unanswered, or the listing maps cmd-1 to p-1 and the termination goes
  // unanswered.
  const std::vector<Case> cases = {
      {"the listing", {until("thread/backgroundTerminals/list")},
       "codex thread/backgroundTerminals/list timed out"},
      {"the termination",
       {until("thread/backgroundTerminals/list"),
        answer({{"data", json::array({{{"itemId", "cmd-1"}, {"processId", "p-1"}}})}}),
        until("thread/backgroundTerminals/terminate")},
       "codex thread/backgroundTerminals/terminate timed out"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json steps = codex_script::open_thread("thread/start", {{"id", "th-1"}});
    for (const auto& step : c.steps) steps.push_back(step);
    ScriptedAgent agent(root(), "terminal-" + std::to_string(index++), steps);
    auto config = codex_config(agent);
    // Bounds each codex request, so the unanswered one times out within 5 s.
    config.delivery_bound = 5s;
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await ask<harness::CodexAccess, harness::CodexHandle>(actor);
      CO_ASSERT_OK(started);
      auto stopped = co_await stop_terminal(actor, "cmd-1");
      CO_ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().message(), c.answer);
      // The actor still answers afterwards; it neither stopped nor restarted codex.
      auto handle = co_await ask<harness::CodexAccess, harness::CodexHandle>(actor);
      EXPECT_TRUE(handle.has_value());
      EXPECT_EQ(agent.runs().size(), 1u) << "codex was stopped";
      EXPECT_TRUE(job_test::is_running(agent.runs()[0].pid));
      actor.stop();
    });
    ioc_.restart();
  }
}

TEST_F(CodexSideRequests, ARefusedCompactionEndsAndTheMessageThatWaitedStarts) {
  // A JSON-RPC error object; its message reappears in the compaction's failure text.
  const json refusal = {{"code", -32600}, {"message", "compaction unavailable"}};
  const json completed = {{"id", "turn-2"}, {"status", "completed"}, {"items", json::array()}};
  json steps = codex_script::open_thread("thread/start", {{"id", "th-1"}});
  // Codex refuses only once the test has sent a message (and then asked
  // about a terminal).
  for (const auto& step :
       {until("thread/compact/start"), until("thread/backgroundTerminals/list"),
        answer({{"data", json::array()}}),
        json{{"write", {{"jsonrpc", "2.0"}, {"id", "$id:thread/compact/start"}, {"error", refusal}}}},
        until("turn/start"), answer({{"turn", {{"id", "turn-2"}}}}),
        notify("turn/completed", {{"turn", completed}})}) {
    steps.push_back(step);
  }
  ScriptedAgent agent(root(), "codex", steps);
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  std::int64_t waiting_seq = 0;
  run([&]() -> boost::asio::awaitable<void> {
    auto compacted = std::make_shared<std::optional<support::Result<void>>>();
    support::testing::spawn_checked(ioc_, [](Actor actor, auto out) -> boost::asio::awaitable<void> {
      *out = co_await ask<void, harness::Compact>(actor);
    }(actor, compacted));
    CO_ASSERT_TRUE(co_await eventually([&] {
      auto runs = agent.runs();
      if (runs.empty()) return false;
      for (const auto& line : runs.back().stdin_values())
        if (line.value("method", "") == "thread/compact/start") return true;
      return false;
    }));
    // Sent while the compaction runs, it is recorded as a mid-turn message and waits.
    auto waiting = co_await send_message(actor, "two");
    CO_ASSERT_OK(waiting);
    waiting_seq = waiting.value().seq;
    EXPECT_TRUE(waiting.value().payload.get_if<session_log::EventPayload::UserMessage>()->mid_turn);
    // With an empty listing, stopping an unknown item still succeeds. The listing request is also
    // what lets the script go on to refuse the compaction.
    EXPECT_TRUE((co_await stop_terminal(actor, "x")).has_value());
    CO_ASSERT_TRUE(co_await eventually([&] { return compacted->has_value(); }));
    CO_ASSERT_FALSE((*compacted)->has_value());
    // The failure text joins the method name with codex's error message.
    EXPECT_EQ((*compacted)->error().message(),
              "codex thread/compact/start failed: codex error: compaction unavailable");
    EXPECT_TRUE(co_await eventually([&] {
      const auto events = log_->events_from(1);
      for (const auto& event : events.value())
        if (event.payload.get_if<session_log::EventPayload::TurnCompleted>()) return true;
      return false;
    })) << "the waiting message's turn ran";
    actor.stop();
  });
  ASSERT_EQ(agent.runs().size(), 1u) << "a refusal leaves codex running";
  std::vector<json> starts;
  for (const auto& line : agent.runs()[0].stdin_values()) {
    if (line.value("method", "") == "turn/start") starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 1u);
  // The single turn/start is the waiting message's, sent on the same process once the refusal
  // ended the compaction.
  EXPECT_EQ(starts[0]["params"]["clientUserMessageId"], std::to_string(waiting_seq));
}

}  // namespace
}  // namespace codex_side_requests_test
