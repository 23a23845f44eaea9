/*
 * Tests a bounded broadcast channel in which every receiver reads, in order, each value sent after
 * it subscribed. A receiver that falls more than the ring's capacity behind gets a lagged status
 * with the count it missed, then resumes from the oldest value still held. The channel reports
 * closed once all senders are gone and the buffered values have been read. try_recv returns a
 * value or a status (empty, lagged, closed) without waiting, and recv awaits a value and can be
 * cancelled. The later tests run receivers on strands and check how wake-ups are posted, and that
 * cancelling a recv loses nothing.
 */
#include "support/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/tests/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::BroadcastReceiver;
using support::BroadcastSender;
using support::RecvStatus;
using support::testing::run_bounded;
using support::testing::spawn_checked;

// Reads every value that is ready; stops at the first non-value.
std::vector<int> drain(BroadcastReceiver<int>& rx, RecvStatus& stopped_at) {
  std::vector<int> values;
  for (;;) {
    auto got = rx.try_recv();
    // Any non-value status ends the drain, lagged included, so a caller that expects a lag must
    // read it first.
    if (!got.has_value()) {
      stopped_at = got.status();
      return values;
    }
    values.push_back(*got);
  }
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedAndResumesFromTheOldest) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag expected
  };
  // For example, capacity 4 and 10 sends: the ring keeps 6 to 9, so the first try_recv reports 6
  // missed and the drain then yields 6, 7, 8, 9.
  const Case cases[] = {
      {"within capacity", 4, 4, 0},
      {"one past capacity", 4, 5, 1},
      {"far behind", 4, 10, 6},
      {"capacity of one", 1, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional so the case can destroy the only sender with reset() and check that the
    // channel closes.
    std::optional<BroadcastSender<int>> tx(std::in_place, c.capacity);
    // Subscribed before any send, so every value sent is meant for this receiver.
    auto rx = tx->subscribe();
    for (int i = 0; i < c.sent; ++i) tx->send(i);

    if (c.missed > 0) {
      auto lag = rx.try_recv();
      ASSERT_EQ(lag.status(), RecvStatus::lagged);
      EXPECT_EQ(lag.missed(), c.missed);
    }
    RecvStatus stopped_at;
    std::vector<int> expected;
    for (int i = static_cast<int>(c.missed); i < c.sent; ++i) expected.push_back(i);
    EXPECT_EQ(drain(rx, stopped_at), expected);
    EXPECT_EQ(stopped_at, RecvStatus::empty);

    // The buffer is already empty, so dropping the last sender makes the next read report closed.
    tx.reset();
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::closed);
  }
}

TEST(Broadcast, SendCountsReceiversAndLateSubscribersSeeOnlyLaterValues) {
  BroadcastSender<int> tx(8);
  // send returns how many receivers the value was queued for.
  EXPECT_EQ(tx.send(1), 0u) << "nobody subscribed";

  auto early = tx.subscribe();
  EXPECT_TRUE(early.try_recv().is_empty()) << "a value sent with no receiver is not kept";
  EXPECT_EQ(tx.send(2), 1u);
  {
    // The scope ends the late receiver's life, so the sender's count drops back to one.
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(3), 2u);
    RecvStatus stopped_at;
    EXPECT_EQ(drain(late, stopped_at), std::vector<int>{3});
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(4), 1u);
  RecvStatus stopped_at;
  // The early receiver gets every value from its subscription on, but not 1, which was sent before
  // it existed.
  EXPECT_EQ(drain(early, stopped_at), (std::vector<int>{2, 3, 4}));
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDeliveringWhatIsBuffered) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  // A copy of the sender; the channel stays open while either copy is alive.
  std::optional<BroadcastSender<int>> second(*tx);
  tx->send(1);
  tx.reset();
  second->send(2);

  RecvStatus stopped_at;
  EXPECT_EQ(drain(rx, stopped_at), (std::vector<int>{1, 2}));
  EXPECT_EQ(stopped_at, RecvStatus::empty) << "a sender is still alive";

  second->send(3);
  second.reset();
  EXPECT_EQ(drain(rx, stopped_at), std::vector<int>{3});
  EXPECT_EQ(stopped_at, RecvStatus::closed);
}

TEST(Broadcast, RingLetsGoOfAValueOnceEveryReceiverHasIt) {
  // shared_ptr values let a weak_ptr watch when the ring drops its copy.
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto reader = tx.subscribe();
  // Held in an optional so this receiver can be destroyed while it still has an unread value.
  std::optional<BroadcastReceiver<std::shared_ptr<int>>> dropper(tx.subscribe());

  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  {
    auto got = reader.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 7);
  }
  EXPECT_FALSE(watch.expired()) << "the second receiver has not read it yet";
  dropper.reset();
  EXPECT_TRUE(watch.expired()) << "a receiver that goes gives up its unread values";

  auto other = std::make_shared<int>(8);
  watch = other;
  tx.send(std::move(other));
  // The value returned is discarded at once; this was the only receiver left, so no copy stays in
  // the ring.
  reader.try_recv();
  EXPECT_TRUE(watch.expired()) << "the last reader takes the value out of the ring";
}

// Every receiver sees each value once, in order, unless it is told it lagged;
// the count of values seen plus values missed adds up to what was sent.
TEST(Broadcast, ReceiversOnTheirOwnStrandsAccountForEveryValue) {
  // 5000 values through a ring of 64 with eight receivers, so receivers can fall behind and lag.
  constexpr int kValues = 5000;
  constexpr int kReceivers = 8;
  asio::io_context ioc;
  BroadcastSender<int> tx(64);

  std::vector<int> accounted(kReceivers, 0);
  for (int r = 0; r < kReceivers; ++r) {
    auto strand = asio::make_strand(ioc);
    spawn_checked(strand,
                  [](BroadcastReceiver<int> rx, auto strand, int& next) -> asio::awaitable<void> {
                    for (;;) {
                      auto got = co_await rx.recv();
                      EXPECT_TRUE(strand.running_in_this_thread());
                      if (got.is_closed()) co_return;
                      if (got.is_lagged()) {
                        EXPECT_GT(got.missed(), 0u);
                        // Moves next past the missed values, so it equals the first value
                        // delivered after the lag.
                        next += static_cast<int>(got.missed());
                        continue;
                      }
                      EXPECT_EQ(*got, next);
                      // Stops at the first mismatch instead of reporting one failure for every
                      // later value.
                      if (*got != next) co_return;
                      ++next;
                    }
                  }(tx.subscribe(), strand, accounted[r]));
  }
  // The sender is moved into this coroutine, so when the loop ends the last sender is destroyed,
  // every receiver reads closed and run_bounded can return.
  spawn_checked(asio::make_strand(ioc), [](BroadcastSender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) {
      // All eight receivers stay subscribed throughout, because they leave only on closed or on a
      // mismatch.
      EXPECT_EQ(tx.send(i), static_cast<std::size_t>(kReceivers));
      // Yields every 16 sends so the receivers' strands get to run while sending goes on.
      if (i % 16 == 0) co_await asio::post(asio::use_awaitable);
    }
  }(std::move(tx)));

  run_bounded(ioc, 4);
  for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(accounted[r], kValues) << "receiver " << r;
}

TEST(Broadcast, SendWakesAWaitingReceiverByPostingNotInline) {
  asio::io_context ioc;
  BroadcastSender<int> tx(8);
  bool received = false;

  spawn_checked(ioc, [](BroadcastReceiver<int> rx, bool& received) -> asio::awaitable<void> {
    auto got = co_await rx.recv();
    EXPECT_TRUE(got.has_value());
    received = true;
  }(tx.subscribe(), received));
  // Starts after the receiver has parked: both run on the one thread, in order.
  spawn_checked(ioc, [](BroadcastSender<int>& tx, bool& received) -> asio::awaitable<void> {
    EXPECT_FALSE(received);
    EXPECT_EQ(tx.send(1), 1u);
    EXPECT_FALSE(received) << "the receiver's continuation ran inside send()";
    co_return;
  }(tx, received));

  run_bounded(ioc, 1);
  EXPECT_TRUE(received);
}

TEST(Broadcast, RecvRacedWithATimerIsCancelledAndConsumesNothing) {
  asio::io_context ioc;
  BroadcastSender<int> tx(8);

  spawn_checked(ioc, [](BroadcastSender<int> tx) -> asio::awaitable<void> {
    auto rx = tx.subscribe();
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::duration::zero());
    // A zero-length timer wins at once; the || operator cancels the recv that lost.
    auto raced = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u) << "nothing was sent, so the timer wins";

    // The cancelled recv left no waiter behind and took nothing, so the value sent now is the next
    // one read.
    EXPECT_EQ(tx.send(7), 1u);
    auto got = co_await rx.recv();
    EXPECT_TRUE(got.has_value() && *got == 7);
  }(std::move(tx)));

  // A waiter left parked by the cancel would keep the context from finishing.
  run_bounded(ioc, 2);
}

// Cancels that cross a wake-up already on its way must not swallow the value
// that caused the wake-up. The sender sends each value only once the receiver
// has taken the one before, so that most sends find it parked with a timer
// about to fire. Should a value be lost, the sender moves on after the
// receiver has timed out many times, and the receiver then sees the gap.
TEST(Broadcast, CancelsRacingSendsNeverLoseAValue) {
  constexpr int kValues = 2000;
  asio::io_context ioc;
  // The ring holds every value, so the receiver can never lag; any gap can only be a lost value.
  BroadcastSender<int> tx(kValues);  // room for all: any loss is a fault
  constexpr int kPatience = 1000;    // receiver timeouts before the sender gives up on a value
  std::atomic<int> next = 0;
  std::atomic<int> timeouts = 0;
  std::atomic<bool> receiver_done = false;

  spawn_checked(asio::make_strand(ioc),
                [](BroadcastReceiver<int> rx, std::atomic<int>& next, std::atomic<int>& timeouts,
                   std::atomic<bool>& done) -> asio::awaitable<void> {
                  // Sets the flag however the coroutine ends, including an early co_return on
                  // failure, so the sender stops waiting.
                  struct Done {
                    std::atomic<bool>& done;
                    ~Done() { done = true; }
                  } mark_done{done};
                  auto ex = co_await asio::this_coro::executor;
                  for (;;) {
                    // A fresh zero-length timer each round keeps a cancel always about to race the
                    // recv.
                    asio::steady_timer timer(ex, std::chrono::steady_clock::duration::zero());
                    auto raced = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
                    if (raced.index() == 1) {
                      ++timeouts;
                      continue;
                    }
                    auto& got = std::get<0>(raced);
                    if (got.is_closed()) co_return;
                    // Anything other than the next expected value, a lagged status included, means
                    // a value was lost or repeated.
                    if (!got.has_value() || *got != next) {
                      ADD_FAILURE() << "expected " << next << ", got status "
                                    << static_cast<int>(got.status());
                      co_return;
                    }
                    ++next;
                  }
                }(tx.subscribe(), next, timeouts, receiver_done));
  spawn_checked(asio::make_strand(ioc),
                [](BroadcastSender<int> tx, std::atomic<int>& next, std::atomic<int>& timeouts,
                   std::atomic<bool>& receiver_done) -> asio::awaitable<void> {
                  for (int i = 0; i < kValues && !receiver_done; ++i) {
                    tx.send(i);
                    // Patience is counted in receiver timeouts after this send, not in elapsed
                    // time.
                    const int patience_ends = timeouts + kPatience;
                    // Yields until the receiver has taken value i, has timed out kPatience more
                    // times, or has stopped.
                    while (next <= i && timeouts < patience_ends && !receiver_done) {
                      co_await asio::post(asio::use_awaitable);
                    }
                  }
                }(std::move(tx), next, timeouts, receiver_done));

  run_bounded(ioc, 4);
  EXPECT_EQ(next, kValues);
}

}  // namespace
