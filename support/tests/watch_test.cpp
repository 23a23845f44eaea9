/*
 * Exercises a single-writer, many-reader latest-value channel: a WatchSender holds one value, and
 * subscribe() hands out WatchReceivers that each track whether they have seen the current version.
 * The synchronous tests check which sends mark receivers as changed, and how borrow,
 * borrow_and_update and copying affect that mark. The coroutine tests drive changed() and
 * wait_for() across the sender's close, across strands, and under a racing timer that cancels
 * waits. Each coroutine is started with spawn_checked, and run_bounded drives the io_context on
 * the given number of threads, failing the test if the work does not finish.
 */
#include "support/watch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "support/tests/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::WatchReceiver;
using support::WatchSender;
using support::WatchStatus;
using support::testing::run_bounded;
using support::testing::spawn_checked;

// The sender keeps a single slot. Two sends before a look leave only the second value visible, and
// has_changed() reports one pending change, not two.
TEST(Watch, ReceiversSeeTheLatestValueAndSeveralSendsCountAsOneChange) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed()) << "a new receiver has seen the current value";
  EXPECT_EQ(rx.borrow(), 0);

  EXPECT_EQ(tx.send(1), 1u);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_TRUE(rx.has_changed()) << "borrow() alone does not mark the value seen";
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());

  tx.send(3);
  // A copy carries its source's seen-version, so it still reports the change to 3 that rx has not
  // taken. A fresh subscribe() starts at the current value instead.
  auto copy = rx;
  EXPECT_TRUE(copy.has_changed()) << "a copy has seen what its source had seen";
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 3);
  // rx, copy and late are all alive, so three receivers are counted.
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, EachWayOfSendingStoresTheValueAndWakesOnlyOnChange) {
  // Each case starts from a fresh sender holding 1 with one receiver. `value` is what the send
  // leaves behind, and `changed` is whether the receiver sees it as new.
  struct Case {
    const char* name;
    std::function<void(WatchSender<int>&)> send;
    int value;
    bool changed;
  };
  // Sending 1 over 1 still counts as a change, because send() does not compare with the old value.
  // send_modify turns 1 into 11. send_if_modified increments to 2 and reports true; a callback
  // returning false leaves 1 with no change.
  const Case cases[] = {
      {"send", [](auto& tx) { tx.send(5); }, 5, true},
      {"send the same value", [](auto& tx) { tx.send(1); }, 1, true},
      {"send_modify", [](auto& tx) { tx.send_modify([](int& v) { v += 10; }); }, 11, true},
      {"send_if_modified, modified",
       [](auto& tx) { EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v, true; })); }, 2,
       true},
      {"send_if_modified, unchanged",
       [](auto& tx) { EXPECT_FALSE(tx.send_if_modified([](int&) { return false; })); }, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSender<int> tx(1);
    auto rx = tx.subscribe();
    c.send(tx);
    EXPECT_EQ(rx.has_changed(), c.changed);
    EXPECT_EQ(rx.borrow(), c.value);
    EXPECT_EQ(tx.borrow(), c.value);
  }
}

TEST(Watch, ChangedReportsAnUnseenValueBeforeTheClose) {
  asio::io_context ioc;
  std::optional<WatchSender<int>> tx(std::in_place, 0);
  auto rx = tx->subscribe();
  tx->send(5);
  // Resetting the optional destroys the only sender, which closes the channel while 5 is still
  // unseen.
  tx.reset();

  spawn_checked(ioc, [](WatchReceiver<int> rx) -> asio::awaitable<void> {
    EXPECT_TRUE(rx.is_closed());
    // The unseen change is reported before the close; after that, every call reports closed.
    EXPECT_EQ(co_await rx.changed(), WatchStatus::changed);
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_EQ(co_await rx.changed(), WatchStatus::closed);
    EXPECT_EQ(co_await rx.changed(), WatchStatus::closed);
    // wait_for still tests the last value after the close. 5 > 5 fails, giving nullopt; v == 5
    // matches, so 5 comes back.
    EXPECT_EQ(co_await rx.wait_for([](int v) { return v > 5; }), std::nullopt);
    EXPECT_EQ(co_await rx.wait_for([](int v) { return v == 5; }), 5)
        << "the last value still counts after the close";
  }(std::move(rx)));
  run_bounded(ioc, 1);
}

TEST(Watch, ShutdownFlagWakesEveryWaiterOnItsOwnStrand) {
  constexpr int kWaiters = 16;
  asio::io_context ioc;
  WatchSender<bool> shutdown(false);
  std::atomic<int> woken = 0;

  // Each waiter gets its own strand, and after waking it checks that it resumed on that strand,
  // not on the sender's.
  for (int i = 0; i < kWaiters; ++i) {
    auto strand = asio::make_strand(ioc);
    spawn_checked(
        strand,
        [](WatchReceiver<bool> rx, auto strand, std::atomic<int>& woken) -> asio::awaitable<void> {
          auto flag = co_await rx.wait_for([](bool down) { return down; });
          EXPECT_TRUE(strand.running_in_this_thread());
          EXPECT_EQ(flag, true);
          ++woken;
        }(shutdown.subscribe(), strand, woken));
  }
  // The sender is moved into its own coroutine on a separate strand. It yields once through post
  // and then sends true.
  spawn_checked(asio::make_strand(ioc), [](WatchSender<bool> shutdown) -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    shutdown.send(true);
  }(std::move(shutdown)));

  // Four threads run the strands at once, which is why woken is atomic.
  run_bounded(ioc, 4);
  EXPECT_EQ(woken, kWaiters);
}

// A writer counts up while readers on other strands follow, some of them
// racing each wait against a timer that expires at once, so that their waits
// are cancelled over and over. After each send the writer waits, without a
// limit of its own, until every reader has learned of it through changed().
// A change swallowed by a cancelled wait leaves a reader behind for good: the
// writer then never finishes, and run_bounded fails the test at its deadline.
// Nothing here depends on how fast any thread runs.
TEST(Watch, ReadersLearnOfEveryChangeEvenWhenWaitsAreCancelled) {
  constexpr int kLast = 1000;
  asio::io_context ioc;
  WatchSender<int> tx(0);

  // last_seen is atomic because each reader writes it on its own strand while the writer reads it
  // from another.
  struct Reader {
    bool race_timer;
    std::atomic<int> last_seen = 0;
  };
  // Two readers wait plainly and two race a timer.
  std::array<Reader, 4> readers{{{false}, {false}, {true}, {true}}};
  for (auto& reader : readers) {
    spawn_checked(asio::make_strand(ioc),
                  [](WatchReceiver<int> rx, Reader& reader) -> asio::awaitable<void> {
                    auto ex = co_await asio::this_coro::executor;
                    for (;;) {
                      WatchStatus status;
                      if (reader.race_timer) {
                        // A zero-length timer completes at once, so the || often cancels
                        // changed(). Index 1 means the timer won, and the loop waits again without
                        // touching the value.
                        asio::steady_timer timer(ex, std::chrono::steady_clock::duration::zero());
                        auto raced =
                            co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
                        if (raced.index() == 1) continue;
                        status = std::get<0>(raced);
                      } else {
                        status = co_await rx.changed();
                      }
                      // closed arrives once the writer's coroutine ends and destroys the sender
                      // that was moved into it.
                      if (status == WatchStatus::closed) co_return;
                      // borrow_and_update marks the value seen, so the next changed() waits for a
                      // newer send. Values must strictly rise because the writer only counts up.
                      const int value = rx.borrow_and_update();
                      EXPECT_GT(value, reader.last_seen);
                      reader.last_seen = value;
                    }
                  }(tx.subscribe(), reader));
  }
  spawn_checked(asio::make_strand(ioc),
                [](WatchSender<int> tx, std::array<Reader, 4>& readers) -> asio::awaitable<void> {
                  auto behind = [&](int value) {
                    for (const auto& r : readers) {
                      if (r.last_seen < value) return true;
                    }
                    return false;
                  };
                  // The writer does not send i+1 until every reader's last_seen has reached i, so
                  // each reader observes every value from 1 to kLast.
                  for (int i = 1; i <= kLast; ++i) {
                    tx.send(i);
                    while (behind(i)) co_await asio::post(asio::use_awaitable);
                  }
                }(std::move(tx), readers));

  run_bounded(ioc, 4);
  for (const auto& reader : readers) {
    EXPECT_EQ(reader.last_seen, kLast) << (reader.race_timer ? "racing timers" : "plain");
  }
}

// A changed() that loses a race must not consume anything: the send made afterwards is still
// reported.
TEST(Watch, ChangedRacedWithATimerLeavesTheReceiverAsItWas) {
  asio::io_context ioc;
  spawn_checked(ioc, []() -> asio::awaitable<void> {
    WatchSender<int> tx(0);
    auto rx = tx.subscribe();
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::duration::zero());
    // Nothing has been sent yet, so the zero timer wins with index 1.
    auto raced = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);

    tx.send(1);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(co_await rx.changed(), WatchStatus::changed);
    EXPECT_EQ(rx.borrow(), 1);
  }());
  run_bounded(ioc, 2);
}

}  // namespace
