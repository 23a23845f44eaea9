// The codex turn machine against a scripted app-server: when a send is
// answered, the order in which queued messages start, steering, refused
// starts, interrupts, compaction, and codex's own requests.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"

namespace codex_turns_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using session_log::EventPayload;
using Actor = support::ActorRef<harness::HarnessMessage>;
using SendAnswer = support::Result<session_log::LogEvent>;
using Done = support::Result<void>;

// ---- script steps of the scripted app-server

json until(const char* method) { return {{"read_until", {{"method", method}}}}; }
// Builds a step that writes a JSON-RPC result for `id`. The tests pass "$id" right after a
// read_until, tying the reply to the request just read. They pass "$id:turn/start" when the reply
// to turn/start has to come after other steps.
json answer(json id, json result) {
  return {{"write", {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}}}};
}
// Builds a JSON-RPC error reply with code -32600. The harness tests read meaning from the message
// text itself. For example, "but found `turn-9`" names the turn for a resend, so the exact wording
// matters.
json refuse(json id, const std::string& message) {
  return {{"write",
           {{"jsonrpc", "2.0"},
            {"id", std::move(id)},
            {"error", {{"code", -32600}, {"message", message}}}}}};
}
// A notification carries a method but no id, so nothing in the daemon is waiting on it as a reply.
json notify(const char* method, json params) {
  return {{"write", {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}}};
}
// The same {"turn": {"id": ...}} shape serves as the turn/start result and as the turn/started
// params.
json turn(const std::string& id) { return {{"turn", {{"id", id}}}}; }
// These are the turn/completed params for a normal end with no items. The interrupted case builds
// its own params with status "interrupted".
json completed(const std::string& id) {
  return {{"turn", {{"id", id}, {"status", "completed"}, {"items", json::array()}}}};
}

// initialize and a new thread "th-1" on model "gpt-fake", then `rest`.
json codex_script(std::vector<json> rest) {
  // Every script starts with the handshake: initialize, then thread/start answered with thread
  // "th-1". The assertions on threadId rely on this.
  json steps = json::array({until("initialize"), answer("$id", {{"userAgent", "codex/1.0.0"}}),
                            until("thread/start"),
                            answer("$id", {{"thread", {{"id", "th-1"}}}, {"model", "gpt-fake"}})});
  // The test's own steps follow the handshake, in the given order.
  for (auto& step : rest) steps.push_back(std::move(step));
  return steps;
}

// The lines the daemon sent of `method`, in order.
std::vector<json> sent(const ScriptedAgent& agent, const std::string& method) {
  // Only the newest process run is searched. A test whose codex was restarted sees just the
  // requests sent to the second process.
  std::vector<json> out;
  auto runs = agent.runs();
  // If no process was ever started, the result is empty, not an error.
  if (runs.empty()) return out;
  for (auto& line : runs.back().stdin_values()) {
    // Lines without a "method" compare as "", so the daemon's replies to codex requests are
    // skipped.
    if (line.value("method", "") == method) out.push_back(line);
  }
  return out;
}

// The fixture for the codex turn tests. Its helpers re-read the whole session log on every call,
// so they can be polled inside `eventually`.
class CodexTurns : public HarnessFixture {
 protected:
  // Widens the delivery bound for every test that takes its config from here. The steer timeout
  // test sets the same 5s bound on its own config.
  harness::HarnessConfig codex_config(const ScriptedAgent& agent) {
    auto config = HarnessFixture::codex_config(agent);
    // The bound also covers codex's start (initialize, the thread), which a
    // loaded machine can stretch past a second or two.
    config.delivery_bound = 5s;
    return config;
  }

  // Reads the log from seq 1. A read error is recorded as a test failure and gives an empty list,
  // so callers then count zero instead of crashing.
  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(1);
    EXPECT_TRUE(all) << all.error();
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }

  // Counts TurnCompleted events. The tests poll it until it reaches the number of turns the script
  // completes.
  std::size_t turns_completed() {
    std::size_t count = 0;
    for (const auto& event : events())
      count += event.payload.get_if<EventPayload::TurnCompleted>() != nullptr;
    return count;
  }

  // `reason` of every `message_failed`, by the seq it names.
  std::map<std::int64_t, std::string> failures() {
    // Keyed by message seq. If one message failed twice, only the last reason read stays.
    std::map<std::int64_t, std::string> out;
    for (const auto& event : events()) {
      if (const auto* failed = event.payload.get_if<EventPayload::MessageFailed>()) {
        out[failed->message_seq] = failed->reason;
      }
    }
    return out;
  }
};

// Sends `content` and gives the answer (or why none came).
boost::asio::awaitable<SendAnswer> send(const Actor& actor, json content, bool queue = false,
                                        std::chrono::steady_clock::duration limit = kWaitLimit) {
  // The send is asked with a wait limit. A missing or failed reply is turned into a failure
  // carrying its described error, so a timeout and a refusal both show up as an error in the
  // SendAnswer.
  auto asked = actor.ask<SendAnswer>(
      [&](support::Reply<SendAnswer> reply) {
        // `queue` is forwarded as given. The tests set it to true for messages that should wait
        // for their own turn; with false, a message sent during a turn is steered into it.
        return harness::SendContent{std::move(content), {}, std::nullopt, queue, std::move(reply)};
      },
      limit);
  // The wait ends when the actor replies or when the limit passes.
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

// Starts a send beside the test body; its answer lands in the result.
std::shared_ptr<std::optional<SendAnswer>> send_aside(boost::asio::io_context& ioc,
                                                      const Actor& actor, json content,
                                                      bool queue = false) {
  // Held by a shared_ptr so both the spawned coroutine and the test keep it alive. It stays empty
  // until the answer lands, which is why the tests poll `has_value()` on it.
  auto result = std::make_shared<std::optional<SendAnswer>>();
  // The coroutine takes its data as parameters, not captures. Parameters are copied into the
  // coroutine frame, while a lambda's captures would die with the temporary lambda once this
  // function returns.
  support::testing::spawn_checked(
      ioc,
      [](Actor actor, json content, bool queue,
         std::shared_ptr<std::optional<SendAnswer>> result) -> boost::asio::awaitable<void> {
        *result = co_await send(actor, std::move(content), queue);
      }(actor, std::move(content), queue, result));
  return result;
}

// For messages built from a reply alone, such as Interrupt and Compact.
template <class Message>
boost::asio::awaitable<Done> ask_done(const Actor& actor) {
  auto asked =
      actor.ask<Done>([](support::Reply<Done> reply) { return Message{std::move(reply)}; }, kWaitLimit);
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

// The scripts wait on thread/backgroundTerminals/list, and the tests expect this ask to cause that
// request. The tests therefore use it to let the script go on at a moment they choose.
boost::asio::awaitable<Done> stop_terminal(const Actor& actor, std::string item_id) {
  auto asked = actor.ask<Done>(
      [&](support::Reply<Done> reply) {
        return harness::StopCodexTerminal{std::move(item_id), std::move(reply)};
      },
      kWaitLimit);
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

// The turn/start reply is scripted after turn/started, so this shows the send is answered once
// codex has reported the turn as begun.
TEST_F(CodexTurns, TheFirstMessageIsAnsweredOnceCodexHasStartedItsTurn) {
  ScriptedAgent agent(
      root(), "codex",
      codex_script({until("turn/start"), notify("turn/started", turn("turn-1")),
                    answer("$id:turn/start", turn("turn-1")),
                    notify("item/completed",
                           {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "done"}}}}),
                    notify("turn/completed", completed("turn-1"))}));
  // The harness spawns codex lazily; the first send starts the process and the handshake.
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    // A plain string is passed as the JSON content.
    auto answered = co_await send(actor, "hello");
    CO_ASSERT_OK(answered);
    const auto* message = answered.value().payload.get_if<EventPayload::UserMessage>();
    CO_ASSERT_TRUE(message != nullptr);
    EXPECT_EQ(message->content, "hello");
    // No turn was running when the message came, so it is not marked mid-turn.
    EXPECT_FALSE(message->mid_turn);
    // The test waits for turn/completed to reach the log before stopping, so the checks below see
    // the whole turn.
    EXPECT_TRUE(co_await eventually([&] {
      auto all = events();
      return !all.empty() && all.back().payload.get_if<EventPayload::TurnCompleted>() != nullptr;
    }));
    actor.stop();
  });
  // These checks run after `run` returns, when the actor has stopped and the script's stdin record
  // is final.
  const auto starts = sent(agent, "turn/start");
  ASSERT_EQ(starts.size(), 1u);
  // The loop keeps the seq of the last user message; in this test there is only one.
  std::int64_t seq = 0;
  for (const auto& event : events()) {
    if (event.payload.get_if<EventPayload::UserMessage>()) seq = event.seq;
  }
  EXPECT_EQ(starts[0]["params"]["threadId"], "th-1");
  // The message's log seq, as a decimal string, is the id codex gets for the message.
  EXPECT_EQ(starts[0]["params"]["clientUserMessageId"], std::to_string(seq));
  EXPECT_EQ(starts[0]["params"]["approvalPolicy"], "on-request");
  EXPECT_EQ(starts[0]["params"]["input"], json::array({{{"type", "text"}, {"text", "hello"}}}));
  // The agentMessage item from item/completed should appear as an assistant message in the log.
  bool assistant = false;
  for (const auto& event : events())
    assistant |= event.payload.get_if<EventPayload::AssistantMessage>() != nullptr;
  EXPECT_TRUE(assistant) << "the turn's items are transcoded into the log";
  EXPECT_TRUE(failures().empty());
}

// Messages sent with queue=true while a turn runs wait for turns of their own. Each one starts
// only after the turn before it completes.
TEST_F(CodexTurns, QueuedMessagesStartOneTurnEachInTheOrderTheyCame) {
  // The turn of the first message runs until the test asks about a terminal,
  // so that the other two are sent while it runs.
  ScriptedAgent agent(
      root(), "codex",
      codex_script(
          {until("turn/start"), answer("$id", turn("turn-1")),
           notify("turn/started", turn("turn-1")), until("thread/backgroundTerminals/list"),
           answer("$id", {{"data", json::array()}}), notify("turn/completed", completed("turn-1")),
           until("turn/start"), answer("$id", turn("turn-2")),
           notify("turn/completed", completed("turn-2")), until("turn/start"),
           answer("$id", turn("turn-3")), notify("turn/completed", completed("turn-3"))}));
  // One actor serves all three messages, so the three turn/start requests go to a single process.
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  std::vector<std::int64_t> seqs;
  run([&]() -> boost::asio::awaitable<void> {
    // This send starts turn-1, which the script holds open.
    auto first = co_await send(actor, "one");
    CO_ASSERT_OK(first);
    for (const char* text : {"two", "three"}) {
      // A turn runs: the message is queued and answered at once.
      auto queued = co_await send(actor, text, /*queue=*/true);
      CO_ASSERT_OK(queued);
      EXPECT_TRUE(queued.value().payload.get_if<EventPayload::UserMessage>()->mid_turn);
      seqs.push_back(queued.value().seq);
    }
    // The first message's seq goes in front, so index i matches the i-th turn/start.
    seqs.insert(seqs.begin(), first.value().seq);
    // The terminal query lets the script complete turn-1, which lets the queue drain.
    EXPECT_TRUE((co_await stop_terminal(actor, "none")).has_value());
    EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 3; }));
    actor.stop();
  });
  // Three starts in arrival order show that queued messages start one turn each.
  const auto starts = sent(agent, "turn/start");
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(starts[i]["params"]["clientUserMessageId"], std::to_string(seqs[i]));
  }
  EXPECT_TRUE(sent(agent, "turn/steer").empty()) << "queued messages are never steered";
}

TEST_F(CodexTurns, AMessageSteeredIntoTheRunningTurnFailsOnlyIfCodexNeverShowsIt) {
  struct Case {
    const char* name;
    bool shown;  // codex reports the message's item before the turn ends
  };
  // Both cases share a script that differs only in whether item/started names the steered
  // message's client id.
  for (const Case c : {Case{"shown", true}, Case{"never shown", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<json> rest = {until("turn/start"), answer("$id", turn("turn-1")),
                              notify("turn/started", turn("turn-1")), until("turn/steer"),
                              answer("$id", {{"turnId", "turn-1"}})};
    // The steered message's seq is 3 here: the log is fresh, and the start
    // records the session's init before the first message.
    if (c.shown)
      rest.push_back(
          notify("item/started", {{"item", {{"type", "userMessage"}, {"clientId", "3"}}}}));
    // The terminal query is the point where the script ends the turn, after the optional
    // item/started.
    rest.push_back(until("thread/backgroundTerminals/list"));
    rest.push_back(answer("$id", {{"data", json::array()}}));
    rest.push_back(notify("turn/completed", completed("turn-1")));
    // Each case uses its own agent name and, below, its own log file, so neither runs nor seqs
    // carry over.
    ScriptedAgent agent(root(), std::string("codex-") + (c.shown ? "a" : "b"), codex_script(rest));
    // A fresh log makes the steered message seq 3 in both cases. The clientId "3" in the script
    // depends on this.
    auto fresh = session_log::store::connect_and_migrate(session_id_,
                                                         root() / (std::string(c.name) + ".db"));
    ASSERT_TRUE(fresh);
    log_ = std::move(fresh).value();
    auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await send(actor, "one")).has_value());
      // No queue flag while turn-1 runs, so this message is steered, not queued.
      auto steered = co_await send(actor, "two");
      CO_ASSERT_OK(steered);
      EXPECT_EQ(steered.value().seq, 3);
      // Triggers the turn's completion in the script.
      EXPECT_TRUE((co_await stop_terminal(actor, "x")).has_value());
      EXPECT_TRUE(co_await eventually([&] {
        for (const auto& e : events())
          if (e.payload.get_if<EventPayload::TurnCompleted>()) return true;
        return false;
      }));
      actor.stop();
    });
    // Exactly one steer, aimed at the running turn and carrying the message's seq.
    const auto steers = sent(agent, "turn/steer");
    ASSERT_EQ(steers.size(), 1u);
    EXPECT_EQ(steers[0]["params"]["expectedTurnId"], "turn-1");
    EXPECT_EQ(steers[0]["params"]["clientUserMessageId"], "3");
    // The steered message got no turn/start of its own.
    EXPECT_TRUE(sent(agent, "turn/start").size() == 1u)
        << "a steered message gets no turn of its own";
    // The shown case has no failures; the hidden case fails only the steered message, with the
    // reason below.
    if (c.shown) {
      EXPECT_TRUE(failures().empty());
    } else {
      EXPECT_EQ(failures(),
                (std::map<std::int64_t, std::string>{
                    {3, "the turn ended before codex showed the message to the model"}}));
    }
    // `run` leaves the io_context stopped; restart is needed before the next case can run it
    // again.
    ioc_.restart();
  }
}

// The first refusal names turn-9, so the steer is sent again aimed at that turn. The second
// refusal ("no active turn") is not retried; the message waits instead and starts turn-2 after
// turn-1 completes.
TEST_F(CodexTurns, ASteerRefusedForAnotherTurnIsRepeatedOnceThenQueued) {
  ScriptedAgent agent(
      root(), "codex",
      codex_script({until("turn/start"), answer("$id", turn("turn-1")),
                    notify("turn/started", turn("turn-1")), until("turn/steer"),
                    refuse("$id", "expected turn `turn-1` but found `turn-9`"), until("turn/steer"),
                    refuse("$id", "no active turn to steer"),
                    notify("turn/completed", completed("turn-1")), until("turn/start"),
                    answer("$id", turn("turn-2")), notify("turn/completed", completed("turn-2"))}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await send(actor, "one")).has_value());
    // The sender still gets a success; the refusals are handled inside the harness.
    auto steered = co_await send(actor, "two");
    EXPECT_TRUE(steered.has_value()) << "accepted as a message of its own: " << steered.error();
    // Two completed turns show that the message did get its own turn.
    EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 2; }));
    actor.stop();
  });
  const auto steers = sent(agent, "turn/steer");
  // Exactly two steers: the first aimed at turn-1, the second at turn-9.
  ASSERT_EQ(steers.size(), 2u);
  EXPECT_EQ(steers[0]["params"]["expectedTurnId"], "turn-1");
  EXPECT_EQ(steers[1]["params"]["expectedTurnId"], "turn-9")
      << "the turn codex named, backticks gone";
  const auto starts = sent(agent, "turn/start");
  ASSERT_EQ(starts.size(), 2u);
  // The second start carries seq 3, the steered message's seq (init is 1, "one" is 2).
  EXPECT_EQ(starts[1]["params"]["clientUserMessageId"], "3");
  // Neither refusal made the message fail.
  EXPECT_EQ(failures(), (std::map<std::int64_t, std::string>{}));
}

// The only turn/start is refused. The sender's answer and the log's message_failed entry carry the
// same text.
TEST_F(CodexTurns, ARefusedStartFailsTheMessageItsSenderWaitsFor) {
  ScriptedAgent agent(root(), "codex",
                      codex_script({until("turn/start"), refuse("$id", "model overloaded")}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    auto answered = co_await send(actor, "hello");
    CO_ASSERT_FALSE(answered.has_value());
    // The reason is prefixed with the request name and "codex error:".
    EXPECT_EQ(answered.error().message(), "codex turn/start failed: codex error: model overloaded");
    actor.stop();
  });
  // Seq 2 is "hello": the init comes first.
  EXPECT_EQ(failures(), (std::map<std::int64_t, std::string>{
                            {2, "codex turn/start failed: codex error: model overloaded"}}));
}

// The script leaves turn/start unanswered, so the first interrupt finds no active turn. The
// refusal is taken in and the interrupt is held. Once the turn gets its id, the interrupt is sent
// again with "turn-1".
TEST_F(CodexTurns, AnInterruptBeforeTheTurnStartedIsHeldAndSentWithTheTurnsId) {
  ScriptedAgent agent(
      root(), "codex",
      codex_script(
          {until("turn/start"), until("turn/interrupt"),
           refuse("$id", "no active turn to interrupt"),
           // Codex starts the turn only once the refusal was taken in.
           until("thread/backgroundTerminals/list"), answer("$id", {{"data", json::array()}}),
           answer("$id:turn/start", turn("turn-1")), notify("turn/started", turn("turn-1")),
           until("turn/interrupt"), answer("$id", json::object()),
           notify("turn/completed",
                  {{"turn",
                    {{"id", "turn-1"}, {"status", "interrupted"}, {"items", json::array()}}}})}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    // Sent aside, because this send is answered only after the turn starts, which the script holds
    // until after the interrupt.
    auto first = send_aside(ioc_, actor, "one");
    // The interrupt has to arrive while turn/start is still pending.
    EXPECT_TRUE(co_await eventually([&] { return sent(agent, "turn/start").size() == 1; }));
    // A message queued behind the starting turn is cancelled with it.
    auto queued = co_await send(actor, "two", /*queue=*/true);
    CO_ASSERT_TRUE(queued.has_value());
    // Codex refuses the interrupt, yet the harness answers success because it holds the interrupt
    // for the coming turn.
    auto interrupted = co_await ask_done<harness::Interrupt>(actor);
    EXPECT_TRUE(interrupted.has_value()) << "held, not refused: " << interrupted.error();
    // Releases the script's answer to turn/start.
    EXPECT_TRUE((co_await stop_terminal(actor, "x")).has_value());
    // A second interrupt, this time with the real turn id, shows the held one was sent.
    EXPECT_TRUE(co_await eventually([&] { return sent(agent, "turn/interrupt").size() == 2; }));
    EXPECT_TRUE(co_await eventually([&] { return !failures().empty(); }));
    // The first message's own send still succeeded, since its turn did start.
    EXPECT_TRUE(*first && (*first)->has_value());
    actor.stop();
  });
  const auto interrupts = sent(agent, "turn/interrupt");
  ASSERT_EQ(interrupts.size(), 2u);
  // The early interrupt goes out with an empty turn id.
  EXPECT_EQ(interrupts[0]["params"], (json{{"threadId", "th-1"}, {"turnId", ""}}));
  EXPECT_EQ(interrupts[1]["params"], (json{{"threadId", "th-1"}, {"turnId", "turn-1"}}));
  // Only the queued message fails; "one" had already started.
  EXPECT_EQ(failures(), (std::map<std::int64_t, std::string>{
                            {3, "the turn was interrupted before this message was sent"}}));
  EXPECT_EQ(sent(agent, "turn/start").size(), 1u) << "the cancelled message never started";
}

// Three interrupts are asked for. Before any process nothing is sent. During the turn, the refusal
// naming `turn-1b` is resent once. After the turn, nothing is sent.
TEST_F(CodexTurns, InterruptsDuringAndAfterATurn) {
  ScriptedAgent agent(
      root(), "codex",
      codex_script({until("turn/start"), answer("$id", turn("turn-1")),
                    notify("turn/started", turn("turn-1")), until("turn/interrupt"),
                    refuse("$id", "expected turn but found `turn-1b`"), until("turn/interrupt"),
                    answer("$id", json::object()), notify("turn/completed", completed("turn-1"))}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    // No process yet: nothing to interrupt, nothing started.
    EXPECT_TRUE((co_await ask_done<harness::Interrupt>(actor)).has_value());
    EXPECT_TRUE(agent.runs().empty());
    CO_ASSERT_TRUE((co_await send(actor, "one")).has_value());
    // During the turn, the resend after the refusal is answered, so the ask succeeds.
    EXPECT_TRUE((co_await ask_done<harness::Interrupt>(actor)).has_value());
    EXPECT_TRUE(co_await eventually([&] {
      for (const auto& e : events())
        if (e.payload.get_if<EventPayload::TurnCompleted>()) return true;
      return false;
    }));
    // The turn has ended: answered at once, nothing sent.
    EXPECT_TRUE((co_await ask_done<harness::Interrupt>(actor)).has_value());
    actor.stop();
  });
  const auto interrupts = sent(agent, "turn/interrupt");
  ASSERT_EQ(interrupts.size(), 2u);
  // The resend carries turn-1b, taken from between the backticks.
  EXPECT_EQ(interrupts[0]["params"]["turnId"], "turn-1");
  EXPECT_EQ(interrupts[1]["params"]["turnId"], "turn-1b")
      << "resent once with the turn codex named";
}

// The resend is refused too. It names a turn as well, but that name is not followed a second time.
TEST_F(CodexTurns, AnInterruptRefusedForGoodAnswersTheRefusal) {
  ScriptedAgent agent(root(), "codex",
                      codex_script({until("turn/start"), answer("$id", turn("turn-1")),
                                    notify("turn/started", turn("turn-1")), until("turn/interrupt"),
                                    refuse("$id", "but found `t2`"), until("turn/interrupt"),
                                    refuse("$id", "still wrong but found `t3`")}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await send(actor, "one")).has_value());
    // The second refusal reaches the caller as the ask's error.
    auto interrupted = co_await ask_done<harness::Interrupt>(actor);
    CO_ASSERT_FALSE(interrupted.has_value());
    EXPECT_EQ(interrupted.error().message(),
              "codex turn/interrupt failed: codex error: still wrong but found `t3`");
    actor.stop();
  });
  // Two sends: the first try and one resend.
  EXPECT_EQ(sent(agent, "turn/interrupt").size(), 2u) << "a resend is never searched again";
}

// Compact is refused while a turn runs, and for a claude harness it is refused before any process
// is started. find_compact_refusal tells the two refusals apart.
TEST_F(CodexTurns, CompactionIsRefusedWhileATurnIsActiveOrForClaude) {
  ScriptedAgent agent(root(), "codex",
                      codex_script({until("turn/start"), answer("$id", turn("turn-1")),
                                    notify("turn/started", turn("turn-1"))}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await send(actor, "one")).has_value());
    // turn-1 never completes in this script, so the turn is still active here.
    auto compacted = co_await ask_done<harness::Compact>(actor);
    CO_ASSERT_FALSE(compacted.has_value());
    EXPECT_EQ(compacted.error().message(), "cannot compact while a turn is active or queued");
    // Callers can branch on the refusal kind instead of matching the text.
    EXPECT_EQ(harness::find_compact_refusal(compacted.error()), harness::CompactRefusal::TurnActive);
    actor.stop();
  });
  // No compaction request reached codex.
  EXPECT_TRUE(sent(agent, "thread/compact/start").empty());
  // Lets the second half run on the same io_context.
  ioc_.restart();

  // This agent's script is never run in this half; the assertion at the end checks that.
  ScriptedAgent claude(root(), "claude", json::array({{{"read", 1}}}));
  auto claude_actor = harness::spawn_harness(ioc_.get_executor(), claude_config(claude));
  run([&]() -> boost::asio::awaitable<void> {
    auto compacted = co_await ask_done<harness::Compact>(claude_actor);
    CO_ASSERT_FALSE(compacted.has_value());
    // The refusal depends only on the driver, so it comes before any process work.
    EXPECT_EQ(compacted.error().message(), "manual compaction requires codex");
    EXPECT_EQ(harness::find_compact_refusal(compacted.error()),
              harness::CompactRefusal::UnsupportedDriver);
    claude_actor.stop();
  });
  EXPECT_TRUE(claude.runs().empty()) << "refused before anything was started";
}

// Codex sends two requests the daemon does not handle, one with a numeric id and one with a string
// id. Each must get one error reply that echoes its id in the same type.
TEST_F(CodexTurns, AnUnsupportedRequestOfCodexIsRefusedExactlyOnce) {
  ScriptedAgent agent(
      root(), "codex",
      codex_script({{{"write",
                      {{"jsonrpc", "2.0"},
                       {"id", 77},
                       {"method", "account/refresh"},
                       {"params", json::object()}}}},
                    {{"read_until", {{"id", 77}}}},
                    {{"write", {{"jsonrpc", "2.0"}, {"id", "s-1"}, {"method", "other/thing"}}}},
                    {{"read_until", {{"id", "s-1"}}}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    // Codex's requests are written only once the process runs, so the test starts the harness
    // without sending a message.
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    // The reply to "s-1" is the last thing expected, so its arrival means both replies were
    // written.
    EXPECT_TRUE(co_await eventually([&] {
      auto runs = agent.runs();
      if (runs.empty()) return false;
      for (const auto& line : runs.back().stdin_values())
        if (line.value("id", json()) == "s-1") return true;
      return false;
    }));
    actor.stop();
  });
  // -32601 is JSON-RPC's "method not found" code.
  const json error = {{"code", -32601}, {"message", "unsupported by fernhollow"}};
  std::vector<json> answers;
  // The daemon's other stdin lines are requests with no "error" member, so this collects only the
  // replies to codex's two requests.
  for (const auto& line : agent.runs().back().stdin_values()) {
    if (line.contains("error")) answers.push_back(line);
  }
  // Exactly two replies: neither request was answered twice.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 77);
  EXPECT_EQ(answers[0]["error"], error);
  EXPECT_EQ(answers[1]["id"], "s-1") << "a string id stays a string";
  EXPECT_EQ(answers[1]["error"], error);
}

}  // namespace
}  // namespace codex_turns_test

namespace codex_turns_test {
namespace {

// A queued message that codex refuses to start is tried again after growing delays. After six
// retries it fails, with the retry count in the reason.
TEST_F(CodexTurns, AQueuedMessageCodexKeepsRefusingIsRetriedSixTimesThenFailed) {
  std::vector<json> rest = {until("turn/start"), answer("$id", turn("turn-1")), notify("turn/started", turn("turn-1")),
                            until("thread/backgroundTerminals/list"), answer("$id", {{"data", json::array()}}),
                            notify("turn/completed", completed("turn-1"))};
  // The first start and six retries.
  for (int i = 0; i < 7; ++i) {
    rest.push_back(until("turn/start"));
    rest.push_back(refuse("$id", "overloaded"));
  }
  ScriptedAgent agent(root(), "codex", codex_script(rest));
  auto config = codex_config(agent);
  // The sleep hook is copied into the config, so the recorded delays live behind a shared_ptr that
  // the test can still read.
  auto delays = std::make_shared<std::vector<std::int64_t>>();
  // Replaces the real wait. The retries run at once and only the requested delays are recorded.
  config.codex_retry_sleep = [delays](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
    delays->push_back(delay.count());
    co_return;
  };
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  std::int64_t seq = 0;
  run([&]() -> boost::asio::awaitable<void> {
    // "one" starts turn-1, so "two" below has to queue.
    CO_ASSERT_OK(co_await send(actor, "one"));
    // Queued behind the running turn: nobody waits for its start.
    auto queued = co_await send(actor, "two", /*queue=*/true);
    CO_ASSERT_OK(queued);
    // The failure is checked under this seq.
    seq = queued.value().seq;
    // Ends turn-1, so the queued message starts and meets the refusals.
    EXPECT_TRUE((co_await stop_terminal(actor, "x")).has_value());
    EXPECT_TRUE(co_await eventually([&] { return !failures().empty(); }));
    actor.stop();
  });
  // Eight starts: one for turn-1, seven for the queued message.
  EXPECT_EQ(sent(agent, "turn/start").size(), 8u) << "one turn, then the first try and six retries";
  // Each delay doubles from 250 ms, with six delays between seven tries: 250, 500, 1000, 2000,
  // 4000, 8000.
  EXPECT_EQ(*delays, (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000}));
  EXPECT_EQ(failures(), (std::map<std::int64_t, std::string>{
                            {seq, "codex rejected the message after 6 retries: codex error: overloaded"}}));
}

}  // namespace
}  // namespace codex_turns_test

namespace codex_turns_test {
namespace {

// Three outcomes of turn/start are checked: an answer with no turn id, no answer within the bound,
// and an answer naming a different turn than turn/started did. Each stops the process and fails
// the waiting sender. The queued message then starts on a second process.
TEST_F(CodexTurns, AStartThatFailsTimesOutOrNamesAnotherTurnStopsCodexAndTheQueueGoesOn) {
  struct Case {
    const char* name;
    std::vector<json> after_start;  // what codex does once asked to start the turn
    const char* reason;
  };
  // Each case supplies what codex does after turn/start and the reason the first message must fail
  // with.
  const std::vector<Case> cases = {
      {"an answer without a turn id",
       {answer("$id:turn/start", {{"turn", json::object()}})},
       "codex turn/start failed: Codex returned a turn/start response without a turn id"},
      {"no answer within the bound", {}, "codex turn/start timed out; upstream outcome is unknown"},
      // The answer comes after codex has reported the turn as started.
      {"an answer naming another turn than turn/started",
       {notify("turn/started", turn("turn-1")), {{"sleep_ms", 100}},
        answer("$id:turn/start", turn("turn-7"))},
       "Codex returned conflicting turn identities"},
  };
  // Gives each case its own agent name and log file.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Codex gives its outcome only once the second message is queued (the
    // test then asks about a terminal).
    std::vector<json> first = {until("turn/start"), until("thread/backgroundTerminals/list"),
                               answer("$id", {{"data", json::array()}})};
    first.insert(first.end(), c.after_start.begin(), c.after_start.end());
    // One script per process run. The first run gives the outcome; the second is the restarted
    // codex with thread "th-1" and turn "turn-2".
    ScriptedAgent agent(root(), "codex-" + std::to_string(index), ScriptedAgent::PerRun{},
                        {codex_script(first), codex_script::resumed_turn("th-1", "turn-2")});
    auto fresh = session_log::store::connect_and_migrate(
        session_id_, root() / ("outcome-" + std::to_string(index++) + ".db"));
    ASSERT_TRUE(fresh);
    log_ = std::move(fresh).value();
    // The quick-retry config comes with a 5s argument; the timeout case relies on the delivery
    // bound passing.
    auto config = with_quick_retry(codex_config(agent), 5s);
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
    std::int64_t queued_seq = 0;
    run([&]() -> boost::asio::awaitable<void> {
      // Sent aside, because its answer is the outcome under test.
      auto held = send_aside(ioc_, actor, "one");
      CO_ASSERT_TRUE(co_await eventually([&] { return sent(agent, "turn/start").size() == 1; }));
      // Sent while the turn starts: it waits, answered at once.
      auto queued = co_await send(actor, "two", /*queue=*/true);
      CO_ASSERT_OK(queued);
      queued_seq = queued.value().seq;
      // Lets the script give the case's outcome.
      EXPECT_TRUE((co_await stop_terminal(actor, "x")).has_value());
      CO_ASSERT_TRUE(co_await eventually([&] { return held->has_value(); }));
      // The first sender gets an error, not a log event.
      CO_ASSERT_FALSE((*held)->has_value());
      EXPECT_EQ((*held)->error().message(), c.reason);
      // The retry starts the waiting message on a new codex, unasked.
      EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 1; }));
      actor.stop();
    });
    // Must come before the next case's `run`.
    ioc_.restart();
    const auto runs = agent.runs();
    // The first process was stopped and a second one started.
    ASSERT_EQ(runs.size(), 2u) << "the process that gave the outcome was stopped";
    EXPECT_FALSE(job_test::is_running(runs[0].pid));
    // `sent` reads only the second run, so its single start is the queued message's.
    const auto starts = sent(agent, "turn/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["params"]["clientUserMessageId"], std::to_string(queued_seq));
    // The first user message logged is "one", the message that waited on the failed start.
    std::int64_t first_seq = 0;
    for (const auto& event : events()) {
      if (event.payload.get_if<EventPayload::UserMessage>() && first_seq == 0) first_seq = event.seq;
    }
    // Only that message fails; the queued one went on.
    EXPECT_EQ(failures(), (std::map<std::int64_t, std::string>{{first_seq, c.reason}}));
  }
}

// codex never answers the steer. Once the delivery bound passes, the steered message fails with a
// timeout and codex is stopped. That stop also ends the running turn, so its message fails with
// the same reason.
TEST_F(CodexTurns, ASteerCodexLeavesUnansweredFailsTheMessageAndStopsCodex) {
  static constexpr const char* kTimedOut =
      "codex turn/steer timed out; whether the message reached the turn is unknown";
  ScriptedAgent agent(root(), "codex",
                      codex_script({until("turn/start"), answer("$id", turn("turn-1")),
                                    notify("turn/started", turn("turn-1")), until("turn/steer")}));
  auto config = codex_config(agent);
  // Sets the same 5s bound that the fixture's override gives.
  config.delivery_bound = 5s;
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  std::int64_t first_seq = 0;
  run([&]() -> boost::asio::awaitable<void> {
    auto first = co_await send(actor, "one");
    CO_ASSERT_OK(first);
    first_seq = first.value().seq;
    // Sent aside, because its answer comes only after the bound.
    auto steered = send_aside(ioc_, actor, "two");
    CO_ASSERT_TRUE(co_await eventually([&] { return sent(agent, "turn/steer").size() == 1; }));
    // The actor goes on taking messages while codex keeps the steer waiting.
    auto asked = actor.ask<harness::CodexContextUsage>(
        [](support::Reply<harness::CodexContextUsage> reply) {
          return harness::GetCodexContextUsage{std::move(reply)};
        },
        kWaitLimit);
    EXPECT_TRUE((co_await std::move(asked)).has_value());
    // Checked right after that ask, while the steer is still waiting.
    EXPECT_FALSE(steered->has_value()) << "answered only once the bound has passed";
    CO_ASSERT_TRUE(co_await eventually([&] { return steered->has_value(); }));
    CO_ASSERT_FALSE((*steered)->has_value());
    EXPECT_EQ((*steered)->error().message(), kTimedOut);
    // The timeout stopped the first process.
    EXPECT_TRUE(co_await eventually([&] { return !job_test::is_running(agent.runs()[0].pid); }))
        << "the turn was cut short";
    actor.stop();
  });
  // Two user messages: the running turn's "one" and the steered "two".
  std::vector<std::int64_t> seqs;
  for (const auto& event : events()) {
    if (event.payload.get_if<EventPayload::UserMessage>()) seqs.push_back(event.seq);
  }
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ(seqs[0], first_seq);
  // The running turn's message fails with it: the stop cut it short.
  EXPECT_EQ(failures(),
            (std::map<std::int64_t, std::string>{{seqs[0], kTimedOut}, {seqs[1], kTimedOut}}));
}

}  // namespace
}  // namespace codex_turns_test
