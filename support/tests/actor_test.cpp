/*
 * Tests the actor runtime through one test actor whose message variant covers each behaviour under
 * test: in-order handling, mailbox back-pressure, asks whose asker leaves, stopping, dropping the
 * last reference and a throwing handler. It also tests task handles and task slots. TestActor
 * appends every step to a shared Journal. Each test drives the actor from a coroutine started with
 * spawn_checked, runs the io_context with run_bounded, and then compares the journal with the
 * expected sequence. Because the expected journals always begin with "start" and end with "stop
 * hook", they also pin down when on_start and on_stop run.
 */
#include "support/actor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "support/tests/run_bounded.hpp"

namespace {

using namespace std::chrono_literals;
using support::ActorRef;
using support::DeliveryFailure;
using support::OneShot;
using support::Reply;
using support::testing::kWaitLimit;
using support::testing::run_bounded;
using support::testing::spawn_checked;

// What the test actor did, in order, readable from the test.
struct Journal {
  // Guards `lines`. get() returns a copy taken under the lock, so a caller never holds a reference
  // into the vector while a handler appends.
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Journaled, and also kept in the actor's own seen_ list, which Read returns.
struct Note {
  std::string text;
};
// Holds the handler until the gate opens, so messages pile up behind it.
struct Hold {
  std::string text;
  // Shared between the test and the handler: the handler waits on it and the test sets it to
  // release the handler.
  std::shared_ptr<OneShot<bool>> gate;
};
// The handler sleeps 20 ms on a timer between its "begins" and "ends" entries, so it suspends in
// the middle of handling.
struct Slow {
  std::string text;
};
// Answered with the texts of every Note handled so far, in handling order.
struct Read {
  Reply<std::vector<std::string>> reply;
};
// Waits for the gate, then reports whether the asker is still there.
struct HeldAsk {
  std::shared_ptr<OneShot<bool>> gate;
  Reply<int> reply;
};
// No branch of handle matches it, so the Reply goes out of scope unsent.
struct Ignore {
  Reply<int> reply;
};
// Makes the handler throw std::runtime_error; HandlerThatThrowsStopsTheActorAndRunsTheHook expects
// the actor to stop on that.
struct Throw {};
// Journals its text and answers; `settles` marks work that must run even
// when its asker has gone.
struct RecordAsk {
  std::string text;
  // Read by handles_abandoned. With the default false, an ask of this kind that timed out in the
  // mailbox is skipped instead of handled.
  bool settles = false;
  Reply<int> reply;
};

using Message = std::variant<Note, Hold, Slow, Read, HeldAsk, Ignore, Throw, RecordAsk>;

// Provides the hooks spawn_actor drives: on_start, handle for each message, handles_abandoned for
// asks whose asker has left, and on_stop.
class TestActor {
 public:
  using Message = ::Message;
  explicit TestActor(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  boost::asio::awaitable<void> on_start(support::ActorContext<Message>&) {
    journal_->add("start");
    co_return;
  }

  // As AnAskWhoseAskerGaveUpBeforeItWasTakenIsNeverHandled shows, an ask whose asker gave up is
  // still handled only when this returns true, which happens for a RecordAsk with settles set and
  // for no other message.
  bool handles_abandoned(const Message& message) const {
    const auto* record = std::get_if<RecordAsk>(&message);
    return record != nullptr && record->settles;
  }

  // Dispatches on the variant alternative. Each awaiting branch journals both before and after its
  // await, so a test can tell whether a later message started before an earlier one ended.
  boost::asio::awaitable<void> handle(Message message, support::ActorContext<Message>&) {
    if (auto* note = std::get_if<Note>(&message)) {
      seen_.push_back(note->text);
      journal_->add(note->text);
    } else if (auto* hold = std::get_if<Hold>(&message)) {
      journal_->add(hold->text + " begins");
      co_await hold->gate->wait();
      journal_->add(hold->text + " ends");
    } else if (auto* slow = std::get_if<Slow>(&message)) {
      journal_->add(slow->text + " begins");
      // The timer runs on the coroutine's own executor, so the wait suspends the handler instead
      // of blocking the thread.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      journal_->add(slow->text + " ends");
    } else if (auto* read = std::get_if<Read>(&message)) {
      read->reply.send(seen_);
    } else if (auto* held = std::get_if<HeldAsk>(&message)) {
      journal_->add("held");
      co_await held->gate->wait();
      // closed() is checked only after the gate opens, so the entry shows whether the asker was
      // cancelled while the handler waited. send's bool result then records whether the answer
      // actually reached anyone.
      journal_->add(held->reply.closed() ? "asker gone" : "asker waiting");
      journal_->add(held->reply.send(1) ? "answer delivered" : "answer dropped");
    } else if (std::holds_alternative<Throw>(message)) {
      throw std::runtime_error("handler broke");
    } else if (auto* record = std::get_if<RecordAsk>(&message)) {
      journal_->add(record->text);
      record->reply.send(1);
    }
    // Ignore: the reply is dropped unanswered.
  }

  boost::asio::awaitable<void> on_stop(support::ActorContext<Message>&) {
    journal_->add("stop hook");
    co_return;
  }

 private:
  std::shared_ptr<Journal> journal_;
  // Only Note appends here; Read reports its contents.
  std::vector<std::string> seen_;
};

// Uses the library's default mailbox capacity unless a test passes a smaller one in order to fill
// the mailbox.
ActorRef<Message> spawn(boost::asio::io_context& ioc, std::shared_ptr<Journal> journal,
                        std::size_t capacity = support::kMailboxCapacity) {
  return support::spawn_actor(ioc.get_executor(), std::make_unique<TestActor>(std::move(journal)),
                              capacity);
}

// A fresh, unset one-shot that the test sets to release a Hold or HeldAsk handler.
std::shared_ptr<OneShot<bool>> gate() { return std::make_shared<OneShot<bool>>(); }

// Slow is told first and the 50 Notes are queued while it sleeps. The journal must show "slow
// ends" before "0", which proves a later message does not start during an await. Read is asked
// after the Notes, so it sees all 50 in order.
TEST(Actor, HandlesMessagesOneAtATimeInSendingOrder) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto actor = spawn(ioc, journal);
  spawn_checked(ioc, [](ActorRef<Message> actor) -> boost::asio::awaitable<void> {
    // A handler that awaits must finish before the next message starts.
    Message slow = Slow{"slow"};
    EXPECT_TRUE(co_await actor.tell(std::move(slow)));
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(actor.try_tell(Note{std::to_string(i)}));
    }
    auto seen_ask = actor.ask<std::vector<std::string>>(
        [](Reply<std::vector<std::string>> r) { return Read{std::move(r)}; }, kWaitLimit);
    auto seen = co_await std::move(seen_ask);
    EXPECT_TRUE(seen);
    if (seen) {
      CO_ASSERT_TRUE(seen.value().size() == 50u);
      for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.value()[i], std::to_string(i));
    }
    // The actor is stopped only after the ask has been answered, so "stop hook" is the last
    // journal entry.
    actor.stop();
  }(actor));
  run_bounded(ioc, 4);
  const auto lines = journal->get();
  // Only the first four entries and the last one are compared.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "start");
  EXPECT_EQ(lines[1], "slow begins");
  EXPECT_EQ(lines[2], "slow ends");
  EXPECT_EQ(lines[3], "0");
  EXPECT_EQ(lines.back(), "stop hook");
}

// With a capacity of 2, the Hold handler keeps the actor busy while "a" and "b" fill the mailbox.
// A third try_tell is then refused with mailbox_full instead of waiting.
TEST(Actor, FullMailboxRefusesTryTellAndMakesTellWaitForRoom) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto actor = spawn(ioc, journal, /*capacity=*/2);
  auto open = gate();
  spawn_checked(ioc, [](ActorRef<Message> actor, std::shared_ptr<OneShot<bool>> open,
                        std::shared_ptr<Journal> journal) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(actor.try_tell(Hold{"hold", open}));
    // Let the actor take the held message out of the mailbox.
    while (journal->get().size() < 2) {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(actor.try_tell(Note{"a"}));
    EXPECT_TRUE(actor.try_tell(Note{"b"}));
    auto refused = actor.try_tell(Note{"refused"});
    CO_ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error(), DeliveryFailure::mailbox_full);

    // A waiting tell gets through once the handler frees a place.
    auto waiting = support::within(30ms, actor.tell(Note{"c"}));
    EXPECT_FALSE(co_await std::move(waiting)) << "a tell into a full mailbox must wait";
    // Releasing the hold lets the handler finish and take "a", which frees the place the second
    // tell of "c" needs.
    open->set(true);
    Message c = Note{"c"};
    EXPECT_TRUE(co_await actor.tell(std::move(c)));
    auto seen_ask = actor.ask<std::vector<std::string>>(
        [](Reply<std::vector<std::string>> r) { return Read{std::move(r)}; }, kWaitLimit);
    auto seen = co_await std::move(seen_ask);
    CO_ASSERT_TRUE(seen);
    EXPECT_EQ(seen.value(), (std::vector<std::string>{"a", "b", "c"}));
    actor.stop();
  }(actor, open, journal));
  run_bounded(ioc, 2);
}

// Waits until `ready` holds, polling.
boost::asio::awaitable<void> poll_until(std::function<bool()> ready) {
  for (int i = 0; i < 60000 && !ready(); ++i) {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 1ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  EXPECT_TRUE(ready()) << "never happened";
}

// Asks `HeldAsk` without a limit, from a task that the test cancels.
boost::asio::awaitable<void> ask_held(ActorRef<Message> actor,
                                      std::shared_ptr<OneShot<bool>> open) {
  // No deadline is given, so the ask can end only when its task is aborted or the actor answers.
  auto asked = actor.ask<int>([&](Reply<int> r) { return HeldAsk{open, std::move(r)}; });
  (void)co_await std::move(asked);
  // Reached only if the awaited ask returns, which the abort in HandlerSeesThatTheAskerHasGone is
  // meant to prevent.
  ADD_FAILURE() << "a cancelled ask ran on";
}

// The first HeldAsk is taken by the handler before its asker is aborted. That handler therefore
// journals "asker gone" and "answer dropped", while a second HeldAsk with a waiting asker journals
// "asker waiting" and "answer delivered".
TEST(Actor, HandlerSeesThatTheAskerHasGone) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto actor = spawn(ioc, journal);
  auto open = gate();
  spawn_checked(ioc, [](ActorRef<Message> actor, std::shared_ptr<OneShot<bool>> open,
                        std::shared_ptr<Journal> journal) -> boost::asio::awaitable<void> {
    // The asker is cancelled once the handler has taken its message.
    auto asking =
        support::spawn_task(co_await boost::asio::this_coro::executor, ask_held(actor, open));
    // Two entries, "start" and "held", mean the handler has taken the HeldAsk and is waiting on
    // its gate.
    co_await poll_until([&] { return journal->get().size() == 2; });
    asking.abort();
    // The test waits until the asking task has finished before opening the gate, so the handler's
    // closed() check sees an asker that is already gone.
    co_await poll_until([&] { return asking.finished(); });
    open->set(true);

    // The same request with a patient asker is answered.
    auto open_now = std::make_shared<OneShot<bool>>();
    // The gate is set before the ask is sent, so this handler passes its wait immediately.
    open_now->set(true);
    auto answered_ask = actor.ask<int>(
        [&](Reply<int> r) { return HeldAsk{open_now, std::move(r)}; }, kWaitLimit);
    auto answered = co_await std::move(answered_ask);
    CO_ASSERT_TRUE(answered);
    EXPECT_EQ(answered.value(), 1);

    // A reply dropped unanswered ends the ask at once, not at the deadline.
    auto dropped_ask = actor.ask<int>([](Reply<int> r) { return Ignore{std::move(r)}; }, 30s);
    auto dropped = co_await std::move(dropped_ask);
    CO_ASSERT_TRUE(dropped.has_error());
    EXPECT_EQ(dropped.error(), DeliveryFailure::no_reply);
    actor.stop();
  }(actor, open, journal));
  run_bounded(ioc, 2);
  EXPECT_EQ(journal->get(),
            (std::vector<std::string>{"start", "held", "asker gone", "answer dropped", "held",
                                      "asker waiting", "answer delivered", "stop hook"}));
}

// Both RecordAsks time out after 20 ms while they are still queued behind the held handler. After
// the gate opens, the settles=false ask is skipped, the settles=true ask runs and journals
// "settled", and the Note and the later ask run as normal.
TEST(Actor, AnAskWhoseAskerGaveUpBeforeItWasTakenIsNeverHandled) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto actor = spawn(ioc, journal);
  auto open = gate();
  spawn_checked(ioc, [](ActorRef<Message> actor, std::shared_ptr<OneShot<bool>> open,
                        std::shared_ptr<Journal> journal) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(actor.try_tell(Hold{"hold", open}));
    co_await poll_until([&] { return journal->get().size() == 2; });
    // Both asks time out in the mailbox behind the held handler.
    for (bool settles : {false, true}) {
      auto asked = actor.ask<int>(
          [&](Reply<int> r) {
            return RecordAsk{settles ? "settled" : "abandoned", settles, std::move(r)};
          },
          20ms);
      auto answer = co_await std::move(asked);
      CO_ASSERT_TRUE(answer.has_error());
      EXPECT_EQ(answer.error(), DeliveryFailure::timed_out);
    }
    EXPECT_TRUE(actor.try_tell(Note{"told"}));
    open->set(true);
    auto after =
        actor.ask<int>([](Reply<int> r) { return RecordAsk{"patient", false, std::move(r)}; });
    auto answered = co_await std::move(after);
    CO_ASSERT_TRUE(answered);
    EXPECT_EQ(answered.value(), 1);
    actor.stop();
  }(actor, open, journal));
  run_bounded(ioc, 2);
  // The abandoned ask never ran; one that settles something, and a tell, did.
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"start", "hold begins", "hold ends",
                                                      "settled", "told", "patient", "stop hook"}));
}

// The Hold is taken, then "queued" and a Read ask wait behind it. stop is called while the Hold
// handler is still held, so after the hold ends nothing queued runs, the waiting asker gets
// no_reply, and a later tell fails with stopped.
TEST(Actor, StopDropsQueuedMessagesThenRunsTheStopHook) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto actor = spawn(ioc, journal);
  auto open = gate();
  spawn_checked(ioc, [](ActorRef<Message> actor, std::shared_ptr<OneShot<bool>> open,
                        std::shared_ptr<Journal> journal) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(actor.try_tell(Hold{"hold", open}));
    EXPECT_TRUE(actor.try_tell(Note{"queued"}));
    // Two entries mean the Hold handler has started, so "queued" is the only message left in the
    // mailbox.
    while (journal->get().size() < 2) {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    // An ask queued behind the held handler, then the stop.
    auto pending = std::make_shared<std::optional<support::Delivered<std::vector<std::string>>>>();
    spawn_checked(co_await boost::asio::this_coro::executor,
                  [](ActorRef<Message> actor, auto pending) -> boost::asio::awaitable<void> {
                    auto read = actor.ask<std::vector<std::string>>(
                        [](Reply<std::vector<std::string>> r) { return Read{std::move(r)}; },
                        30s);
                    pending->emplace(co_await std::move(read));
                  }(actor, pending));
    // The 10 ms pause gives the inner coroutine time to queue its Read before the stop.
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 10ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
    actor.stop();
    // The gate opens after stop, so when the hold ends the actor is already stopping and takes
    // nothing more from the mailbox.
    open->set(true);
    co_await actor.wait_stopped();
    // The asker learns of the drop on its own executor; wait for the word.
    for (const auto until = std::chrono::steady_clock::now() + kWaitLimit;
         !pending->has_value() && std::chrono::steady_clock::now() < until;) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 1ms);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    CO_ASSERT_TRUE(pending->has_value());  // the queued ask must not wait on after the stop
    CO_ASSERT_TRUE((*pending)->has_error());
    EXPECT_EQ((*pending)->error(), DeliveryFailure::no_reply);
    Message late_note = Note{"late"};
    // A tell sent after the actor has stopped fails with stopped instead of waiting.
    auto late = co_await actor.tell(std::move(late_note));
    CO_ASSERT_TRUE(late.has_error());
    EXPECT_EQ(late.error(), DeliveryFailure::stopped);
  }(actor, open, journal));
  run_bounded(ioc, 2);
  // The held handler finishes; nothing queued behind it runs; the hook comes last.
  EXPECT_EQ(journal->get(),
            (std::vector<std::string>{"start", "hold begins", "hold ends", "stop hook"}));
}

// Leaving the block drops the only strong ActorRef while Slow and two Notes are still queued. The
// journal must still show every message handled, including the one sent through the weak
// reference, before the stop hook.
TEST(Actor, DroppingTheLastReferenceDrainsTheMailboxFirst) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  {
    auto actor = spawn(ioc, journal);
    auto weak = actor.weak();
    EXPECT_TRUE(actor.try_tell(Slow{"slow"}));
    EXPECT_TRUE(actor.try_tell(Note{"after"}));
    // A weak reference does not keep the actor going.
    EXPECT_TRUE(weak.try_tell(Note{"weak"}));
  }
  run_bounded(ioc, 2);
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"start", "slow begins", "slow ends", "after",
                                                      "weak", "stop hook"}));
}

// Once the only ActorRef has gone and the context has run, lock() yields nothing and a try_tell
// through the weak reference fails with stopped.
TEST(Actor, WeakReferenceFailsOnceTheActorIsGone) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  support::WeakActorRef<Message> weak;
  {
    auto actor = spawn(ioc, journal);
    weak = actor.weak();
  }
  run_bounded(ioc, 1);
  EXPECT_FALSE(weak.lock().has_value());
  auto told = weak.try_tell(Note{"x"});
  ASSERT_TRUE(told.has_error());
  EXPECT_EQ(told.error(), DeliveryFailure::stopped);
}

// Both messages are queued before the io_context runs. The exception from Throw stops the actor,
// so "never" is not handled, yet the stop hook still runs after "start".
TEST(Actor, HandlerThatThrowsStopsTheActorAndRunsTheHook) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto actor = spawn(ioc, journal);
  EXPECT_TRUE(actor.try_tell(Throw{}));
  EXPECT_TRUE(actor.try_tell(Note{"never"}));
  spawn_checked(ioc, [](ActorRef<Message> actor) -> boost::asio::awaitable<void> {
    co_await actor.wait_stopped();
  }(actor));
  run_bounded(ioc, 1);
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"start", "stop hook"}));
}

// A task that waits long, and records how it ended.
boost::asio::awaitable<void> long_wait(std::shared_ptr<Journal> journal, std::string name,
                                       std::chrono::steady_clock::duration wait = 1h) {
  // Defaults to an hour, so a test task ends only through an abort unless a shorter wait is
  // passed.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
    journal->add(name + " ran out");
  } catch (const boost::system::system_error&) {
    journal->add(name + " aborted");
    throw;
  }
}

// The 10 ms tick lets the task begin its wait. finished() is false before the abort and true once
// the context has run out.
TEST(ActorTask, AbortEndsARunningTask) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto task = support::spawn_task(ioc.get_executor(), long_wait(journal, "task"));
  spawn_checked(ioc, [](support::TaskHandle task) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor, 10ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
    EXPECT_FALSE(task.finished());
    task.abort();
  }(task));
  run_bounded(ioc, 2);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"task aborted"}));
}

// The abort comes before the context ever runs the task, yet the task still ends and journals
// "task aborted".
TEST(ActorTask, AbortBeforeTheTaskFirstRunsStillEndsIt) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  auto task = support::spawn_task(ioc.get_executor(), long_wait(journal, "task"));
  task.abort();
  run_bounded(ioc, 1);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"task aborted"}));
}

// Filling an occupied slot aborts the task already in it, and the generation does not change.
// abort() ends the current task, empties the slot and changes the generation. The entries are
// sorted because the test does not fix the order of the two aborts.
TEST(ActorTask, SlotAbortsThePreviousTaskOfItsKind) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  support::TaskSlot slot;
  const auto first_generation = slot.generation();
  slot.fill(support::spawn_task(ioc.get_executor(), long_wait(journal, "first")));
  slot.fill(support::spawn_task(ioc.get_executor(), long_wait(journal, "second")));
  EXPECT_EQ(slot.generation(), first_generation) << "filling keeps the generation";
  EXPECT_TRUE(slot.occupied());
  slot.abort();
  EXPECT_FALSE(slot.occupied());
  EXPECT_NE(slot.generation(), first_generation)
      << "a report of the aborted task must no longer match";
  run_bounded(ioc, 1);
  auto lines = journal->get();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"first aborted", "second aborted"}));
}

// clear() lets go of the task without ending it, so the later abort() has nothing to end and the
// 20 ms wait runs out on its own.
TEST(ActorTask, ClearingTheSlotLeavesTheTaskRunning) {
  boost::asio::io_context ioc;
  auto journal = std::make_shared<Journal>();
  support::TaskSlot slot;
  slot.fill(support::spawn_task(ioc.get_executor(), long_wait(journal, "cleared", 20ms)));
  slot.clear();
  slot.abort();
  run_bounded(ioc, 1);
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"cleared ran out"}));
}

}  // namespace
