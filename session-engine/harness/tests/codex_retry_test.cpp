/*
 * Tests how the harness actor retries a codex message whose process cannot start, and how it gives
 * up on one. The fixture's config points codex at a program that fails to start. It also installs
 * a sleep hook that records each requested delay and returns at once, so every retry timer fires
 * immediately. A Mailbox actor stands in as the harness's own address and collects the generation
 * of each RetryCodexTurn report. The tests then feed those reports back through
 * handle_retry_codex_turn themselves. Failed messages are read back from the log as MessageFailed
 * events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace codex_retry_test {

using nlohmann::json;

// Stands in for the actor's mailbox: keeps the retry reports its timers send.
class Mailbox {
 public:
  using Message = harness::HarnessMessage;
  // The vector is shared with the fixture's reports_, so the test can still read the reports after
  // this actor stops.
  explicit Mailbox(std::shared_ptr<std::vector<std::uint64_t>> seen) : seen_(std::move(seen)) {}
  boost::asio::awaitable<void> on_start(support::ActorContext<Message>&) { co_return; }
  boost::asio::awaitable<void> handle(Message message, support::ActorContext<Message>&) {
    // Only retry reports are kept, and their generations are stored in arrival order; every other
    // message is ignored.
    if (auto* retry = std::get_if<harness::RetryCodexTurn>(&message)) seen_->push_back(retry->generation);
    co_return;
  }
  boost::asio::awaitable<void> on_stop(support::ActorContext<Message>&) { co_return; }

 private:
  std::shared_ptr<std::vector<std::uint64_t>> seen_;
};

// Each test builds its own HarnessActor directly, so it can call the retry methods and inspect the
// actor's queue and counters between steps.
class CodexRetry : public HarnessFixture {
 protected:
  // A codex session whose process cannot start, whose retry timers run out
  // at once (their waits recorded) and tell `reports`.
  harness::HarnessConfig retry_config() {
    // The scripted agent only supplies a base codex config; its program is replaced on the next
    // lines, so its empty script never runs.
    ScriptedAgent agent(root(), "codex", json::array());
    auto config = codex_config(agent);
    config.codex_program = root() / "no-such-codex";
    // The lambda captures the shared pointer by value, so it keeps the recording vector alive for
    // as long as the actor holds the config. It appends the delay in milliseconds and finishes
    // without waiting.
    config.codex_retry_sleep = [delays = delays_](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
      delays->push_back(delay.count());
      co_return;
    };
    return config;
  }

  support::ActorRef<harness::HarnessMessage> mailbox() {
    // The mailbox runs on the same executor as the test's run() loop, so its reports arrive while
    // the coroutine under test waits.
    return support::spawn_actor(ioc_.get_executor(), std::make_unique<Mailbox>(reports_));
  }

  // Reads the whole log from seq 1 and keeps only the MessageFailed payloads, in log order.
  std::vector<session_log::EventPayload::MessageFailed> failures() {
    auto events = log_->events_from(1);
    EXPECT_TRUE(events);
    std::vector<session_log::EventPayload::MessageFailed> out;
    for (const auto& event : events.value()) {
      if (const auto* failed = event.payload.get_if<session_log::EventPayload::MessageFailed>()) {
        out.push_back(*failed);
      }
    }
    return out;
  }

  // The content is the same for every message; the seq is the only field the assertions use to
  // tell messages apart.
  static harness::QueuedCodexMessage message(std::int64_t seq) {
    harness::QueuedCodexMessage queued;
    queued.content = "hello";
    queued.message_seq = seq;
    return queued;
  }

  // Every wait the sleep hook was asked for, in milliseconds and in call order.
  std::shared_ptr<std::vector<std::int64_t>> delays_ = std::make_shared<std::vector<std::int64_t>>();
  // Generations of the retry reports that the mailbox received.
  std::shared_ptr<std::vector<std::uint64_t>> reports_ = std::make_shared<std::vector<std::uint64_t>>();
};

TEST_F(CodexRetry, DelaysDoubleFromAQuarterSecondUpToEightSeconds) {
  // Attempt n waits 250·2ⁿ ms, capped at 8000. For example, n=4 gives 4000, n=5 gives 8000 and
  // every later attempt stays at 8000.
  const std::vector<std::int64_t> expected = {250, 500, 1000, 2000, 4000, 8000, 8000, 8000};
  for (std::uint32_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(harness::codex_retry_delay(n).count(), expected[n]) << n;
  }
  // The cap also holds for the largest possible attempt index.
  EXPECT_EQ(harness::codex_retry_delay(std::numeric_limits<std::uint32_t>::max()).count(), 8000);
}

TEST_F(CodexRetry, AMessageThatCannotStartIsRetriedSixTimesThenRecordedAsFailed) {
  harness::HarnessActor actor(retry_config(), ioc_.get_executor());
  auto box = mailbox();
  actor.set_self(box.weak());
  actor.codex_queue().push_back(message(41));
  actor.codex_queue().push_back(message(42));
  run([&]() -> boost::asio::awaitable<void> {
    // Arms the first timer; attempt 1 for message 41.
    actor.schedule_codex_retry();
    actor.schedule_codex_retry();  // one timer at a time
    EXPECT_EQ(actor.retry_attempts(), 1u);
    // Each pass waits for the next report and hands it back as the mailbox would. Every handling
    // tries the head message, fails and re-arms. After the sixth failed retry the head is recorded
    // as failed, and a fresh timer is armed for message 42.
    for (std::size_t fired = 0; fired < 6; ++fired) {
      CO_ASSERT_TRUE(co_await eventually([&] { return reports_->size() > fired; }));
      co_await actor.handle_retry_codex_turn(harness::RetryCodexTurn{reports_->at(fired)});
    }
    EXPECT_EQ(actor.codex_queue().size(), 1u) << "the head was given up, the next waits";
    EXPECT_EQ(actor.codex_queue().front().message_seq, 42);
    EXPECT_EQ(actor.retry_attempts(), 1u) << "the next message starts its own budget";
    EXPECT_TRUE(actor.retry_armed());
    // The mailbox is stopped and the retry state reset inside the coroutine, so no armed timer
    // outlives run().
    box.stop();
    actor.reset_codex_retry();
  });
  // Six doubling waits belong to message 41, and the trailing 250 is the first wait of message
  // 42's new budget.
  EXPECT_EQ(*delays_, (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000, 250}));
  const auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_seq, 41);
  EXPECT_EQ(failed[0].reason, "codex could not start the message after 6 retries");
}

TEST_F(CodexRetry, AReportOfAnAbortedTimerChangesNothing) {
  harness::HarnessActor actor(retry_config(), ioc_.get_executor());
  auto box = mailbox();
  actor.set_self(box.weak());
  actor.codex_queue().push_back(message(7));
  run([&]() -> boost::asio::awaitable<void> {
    actor.schedule_codex_retry();
    CO_ASSERT_TRUE(co_await eventually([&] { return !reports_->empty(); }));
    actor.abort_codex_retry_timer();
    // Arms a new timer after the abort. The stale report below carries the older generation, so
    // the actor must ignore it.
    actor.schedule_codex_retry();
    const auto attempts = actor.retry_attempts();
    co_await actor.handle_retry_codex_turn(harness::RetryCodexTurn{reports_->front()});
    EXPECT_EQ(actor.retry_attempts(), attempts);
    EXPECT_TRUE(actor.retry_armed()) << "the newer timer stays armed";
    box.stop();
    actor.reset_codex_retry();
  });
  // The stale report must not count toward the retry budget or record anything.
  EXPECT_TRUE(failures().empty());
}

// A timer is armed only for a codex driver with something to do: a queued message with nothing in
// flight, or a failure waiting to be recorded even while a message is in flight. It is never armed
// once persistence is blocked.
TEST_F(CodexRetry, OnlyACodexSessionWithWorkAndNothingRunningArmsTheTimer) {
  struct Case {
    const char* name;
    harness::Driver driver;
    bool queued;
    bool in_flight;
    bool failure;
    bool blocked;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"a queued message with nothing running", harness::Driver::codex, true, false, false, false, true},
      {"nothing to do", harness::Driver::codex, false, false, false, false, false},
      {"a message in flight", harness::Driver::codex, true, true, false, false, false},
      {"a failure to record, even with a message in flight", harness::Driver::codex, true, true, true, false, true},
      {"persistence blocked", harness::Driver::codex, true, false, true, true, false},
      {"a claude session", harness::Driver::claude, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = retry_config();
    config.driver = c.driver;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    if (c.queued) actor.codex_queue().push_back(message(1));
    if (c.in_flight) actor.codex_in_flight() = message(2);
    if (c.failure) actor.codex_failure_reason() = "lost";
    // The blocked state is reached the real way, with five record attempts refused while appends
    // are blocked (see the next test).
    if (c.blocked) {
      block_appends(true);
      run([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) co_await actor.record_failed_codex_message();
      });
      // run() leaves the io_context stopped, so it is restarted before the next run.
      ioc_.restart();
      block_appends(false);
      ASSERT_TRUE(actor.persistence_blocked().has_value());
    }
    actor.schedule_codex_retry();
    EXPECT_EQ(actor.retry_armed(), c.armed);
    // An armed timer always starts at attempt 1; an unarmed one leaves the count at 0.
    EXPECT_EQ(actor.retry_attempts(), c.armed ? 1u : 0u);
    actor.reset_codex_retry();
  }
}

TEST_F(CodexRetry, RecordingAFailureGivesUpOnTheFifthFailureInARow) {
  struct Case {
    const char* name;
    // Each refused append raises failure_record_attempts by one. The fifth refusal in a row sets
    // persistence_blocked.
    int failures;  // appends refused before the appends are let through
    bool blocked;
  };
  for (const Case& c : {Case{"four failures, then a success resets", 4, false},
                        Case{"the fifth failure blocks further turns", 5, true}}) {
    SCOPED_TRACE(c.name);
    harness::HarnessActor actor(retry_config(), ioc_.get_executor());
    actor.codex_in_flight() = message(5);
    actor.codex_queue().push_back(message(6));
    actor.codex_failure_reason() = "codex rejected the message";
    block_appends(true);
    run([&]() -> boost::asio::awaitable<void> {
      // Through every refused attempt, the message in flight stays in place so that a later
      // attempt can record it.
      for (int i = 1; i <= c.failures; ++i) {
        co_await actor.record_failed_codex_message();
        EXPECT_EQ(actor.failure_record_attempts(), static_cast<std::uint32_t>(i));
        EXPECT_EQ(actor.persistence_blocked().has_value(), i >= 5);
        EXPECT_TRUE(actor.codex_in_flight().has_value()) << "kept for a later attempt";
      }
    });
    ioc_.restart();
    block_appends(false);
    if (c.blocked) {
      const auto& blocked = actor.persistence_blocked();
      ASSERT_TRUE(blocked.has_value());
      // rfind(prefix, 0) == 0 checks that the blocked reason starts with the prefix. The append's
      // own error text follows it.
      EXPECT_EQ(blocked->rfind("cannot durably record the failed message: ", 0), 0u) << *blocked;
      EXPECT_NE(blocked->find("refused by the test"), std::string::npos) << *blocked;
      actor.schedule_codex_retry();
      EXPECT_FALSE(actor.retry_armed()) << "nothing is retried once blocked";
      continue;
    }
    // With appends allowed again, one successful record clears the attempt count, the message in
    // flight and its reason, and leaves the queue untouched.
    run([&]() -> boost::asio::awaitable<void> { co_await actor.record_failed_codex_message(); });
    ioc_.restart();
    EXPECT_EQ(actor.failure_record_attempts(), 0u);
    EXPECT_FALSE(actor.persistence_blocked().has_value());
    EXPECT_FALSE(actor.codex_in_flight().has_value());
    EXPECT_FALSE(actor.codex_failure_reason().has_value());
    EXPECT_EQ(actor.codex_queue().size(), 1u) << "only the message in flight failed";
    const auto failed = failures();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message_seq, 5);
    EXPECT_EQ(failed[0].reason, "codex rejected the message");
  }
}

// stop_process settles three kinds of pending work. The message in flight fails with the stop
// reason. Each undelivered steered message fails with a fixed reason, whatever its third field
// holds. The held turn reply is answered with an error. Queued messages stay queued.
TEST_F(CodexRetry, AStopSettlesTheMessageInFlightTheSteeredOnesAndTheHeldAnswerButKeepsTheQueue) {
  harness::HarnessActor actor(retry_config(), ioc_.get_executor());
  actor.codex_in_flight() = message(11);
  actor.codex_queue().push_back(message(12));
  actor.codex_queue().push_back(message(13));
  actor.undelivered()["client-a"] = harness::UndeliveredMessage{"turn-1", 21, true};
  actor.undelivered()["client-b"] = harness::UndeliveredMessage{"turn-1", 22, false};
  using Answer = support::Result<session_log::LogEvent>;
  // The reply state is shared, so the test can still await the answer after the actor has consumed
  // the Reply.
  auto held = std::make_shared<support::detail::ReplyState<Answer>>();
  actor.pending_turn_reply() = harness::PendingTurnReply{session_log::LogEvent{}, support::Reply<Answer>(held)};
  const std::string reason = "session process exited before the active turn completed";
  run([&]() -> boost::asio::awaitable<void> {
    co_await actor.stop_process(reason);
    EXPECT_FALSE(actor.codex_in_flight().has_value());
    EXPECT_EQ(actor.codex_queue().size(), 2u) << "queued messages wait for the next process";
    EXPECT_TRUE(actor.undelivered().empty());
    EXPECT_FALSE(actor.pending_turn_reply().has_value());
    auto answer = co_await held->slot.wait();
    // The outer optional shows the slot was filled; the inner Result must be an error.
    CO_ASSERT_TRUE(answer.has_value() && !answer->has_value());
    EXPECT_EQ(answer->error().message(), reason);
  });
  auto after_stop = failures();
  // Sorted by seq because the test does not fix the order in which the stop records failures.
  std::sort(after_stop.begin(), after_stop.end(),
            [](const auto& a, const auto& b) { return a.message_seq < b.message_seq; });
  ASSERT_EQ(after_stop.size(), 3u);
  EXPECT_EQ(after_stop[0].message_seq, 11);
  EXPECT_EQ(after_stop[0].reason, reason);
  for (std::size_t i : {1u, 2u}) {
    // i = 1 and 2 give seqs 21 and 22, the two undelivered messages.
    EXPECT_EQ(after_stop[i].message_seq, static_cast<std::int64_t>(20 + i));
    EXPECT_EQ(after_stop[i].reason, "the agent process stopped before it read the message");
  }
}

// Stopping the spawned actor fails the message in flight and every queued message, each with its
// own reason. When every append is refused, nothing is recorded, yet wait_stopped still returns.
TEST_F(CodexRetry, TheActorsEndFailsEveryAcceptedMessageOrGivesUpWhenNothingCanBeRecorded) {
  for (const bool recordable : {false, true}) {
    SCOPED_TRACE(recordable ? "appends succeed" : "every append fails");
    if (!recordable) block_appends(true);
    auto object = std::make_unique<harness::HarnessActor>(retry_config(), ioc_.get_executor());
    object->codex_in_flight() = message(31);
    object->codex_queue().push_back(message(32));
    object->codex_queue().push_back(message(33));
    auto actor = support::spawn_actor(ioc_.get_executor(), std::move(object));
    run([&]() -> boost::asio::awaitable<void> {
      actor.stop();
      co_await actor.wait_stopped();
    });
    ioc_.restart();
    if (!recordable) block_appends(false);
    const auto failed = failures();
    if (!recordable) {
      EXPECT_TRUE(failed.empty());
      continue;
    }
    // Failures are recorded in log order: the message in flight first, then the queue from front
    // to back.
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0].message_seq, 31);
    EXPECT_EQ(failed[0].reason, "session harness stopped");
    EXPECT_EQ(failed[1].message_seq, 32);
    EXPECT_EQ(failed[1].reason, "session actor terminated before submission");
    EXPECT_EQ(failed[2].message_seq, 33);
    EXPECT_EQ(failed[2].reason, "session actor terminated before submission");
  }
}

}  // namespace codex_retry_test
}  // namespace harness_test
