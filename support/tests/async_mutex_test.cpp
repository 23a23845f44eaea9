/*
 * Tests AsyncMutex: ownership by its Guard across a move and a scope exit, first-in-first-out
 * handover to queued lock() waiters, exclusion across strands, removal of cancelled waiters from
 * the queue, and the end of queued waits when the mutex is destroyed. A guard comes either from
 * try_lock, which yields a guard owning nothing while the lock is held, or from co_await lock().
 * Each critical section awaits a post, so the lock is held across a suspension, which is where
 * broken exclusion would show.
 */
#include "support/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/tests/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using support::AsyncMutex;
using support::testing::run_bounded;
using support::testing::spawn_checked;

// Also checks that a guard converts to bool as owns_lock(), which is how the try_lock results
// below are tested.
TEST(AsyncMutex, GuardHoldsTheLockUntilItGoes) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.owns_lock());
  EXPECT_FALSE(mutex.try_lock());

  // The moved-from guard owns nothing, and the lock stays held by `moved` until its unlock().
  auto moved = std::move(guard);
  EXPECT_FALSE(guard.owns_lock());
  EXPECT_FALSE(mutex.try_lock()) << "moving the guard keeps the lock";

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  {
    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
  }
  EXPECT_TRUE(mutex.try_lock()) << "a guard unlocks when it goes";
}

// Waiters queue behind a held lock in the order they asked. An unlock hands
// the lock to the oldest waiter at once, so try_lock cannot slip in between.
TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
  constexpr int kWaiters = 8;
  asio::io_context ioc;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  std::vector<int> order;

  // One thread: each waiter starts, and queues, before the next one starts.
  for (int i = 0; i < kWaiters; ++i) {
    spawn_checked(ioc,
                  [](AsyncMutex& mutex, int i, std::vector<int>& order) -> asio::awaitable<void> {
                    // The guard is held across the post, so a waiter served early would push its
                    // index out of order.
                    auto guard = co_await mutex.lock();
                    order.push_back(i);
                    co_await asio::post(asio::use_awaitable);  // hold it across a suspension
                  }(mutex, i, order));
  }
  // The holder is moved in and unlocked only in this coroutine, which is spawned after all
  // waiters, so every waiter has queued by the time the lock is handed over.
  spawn_checked(ioc, [](AsyncMutex& mutex, AsyncMutex::Guard holder) -> asio::awaitable<void> {
    holder.unlock();
    EXPECT_FALSE(mutex.try_lock()) << "the lock went to the first waiter";
    co_return;
  }(mutex, std::move(holder)));

  run_bounded(ioc, 1);
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

// 16 coroutines on separate strands each run 200 rounds that read the counter, suspend, and write
// it back plus one. Any overlap loses an increment and leaves the counter below 3200, while
// `inside` catches two holders directly.
TEST(AsyncMutex, ExcludesCoroutinesOnDifferentStrandsAndThreads) {
  constexpr int kWorkers = 16;
  constexpr int kRounds = 200;
  asio::io_context ioc;
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  int counter = 0;  // guarded by `mutex` alone

  for (int w = 0; w < kWorkers; ++w) {
    spawn_checked(
        asio::make_strand(ioc),
        [](AsyncMutex& mutex, std::atomic<int>& inside, int& counter) -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            auto guard = co_await mutex.lock();
            EXPECT_EQ(inside.fetch_add(1), 0) << "two holders at once";
            const int seen = counter;
            co_await asio::post(asio::use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        }(mutex, inside, counter));
  }
  run_bounded(ioc, 4);
  EXPECT_EQ(counter, kWorkers * kRounds);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaiterCancelledByATimerLeavesTheQueue) {
  asio::io_context ioc;
  std::vector<std::string> events;

  spawn_checked(ioc, [](std::vector<std::string>& events) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();

    // A zero-length timer wins the race, index 1, because lock() cannot be granted while `holder`
    // is held. The `||` operator then cancels the lock() wait, which must leave the queue.
    asio::steady_timer timer(ex, std::chrono::steady_clock::duration::zero());
    auto raced = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    events.push_back("timed out");

    spawn_checked(ex,
                  [](AsyncMutex& mutex, std::vector<std::string>& events) -> asio::awaitable<void> {
                    auto guard = co_await mutex.lock();
                    events.push_back("second waiter locked");
                  }(mutex, events));
    // One post lets the second waiter run up to its lock() and queue before the unlock.
    co_await asio::post(asio::use_awaitable);  // let the second waiter queue
    events.push_back("holder unlocks");
    holder.unlock();
    // Only the second waiter can be served; once it is done the lock is free.
    while (!mutex.try_lock()) co_await asio::post(asio::use_awaitable);
  }(events));

  run_bounded(ioc, 1);
  EXPECT_EQ(events,
            (std::vector<std::string>{"timed out", "holder unlocks", "second waiter locked"}));
}

// Contenders race every lock() against a timer while others lock and unlock
// on other threads. A cancel that crosses a handover must still give the lock
// back; a leaked lock would leave it held at the end, and a cancelled waiter
// served later would break the exclusion.
TEST(AsyncMutex, CancelsCrossingHandoversNeverLeakTheLock) {
  constexpr int kContenders = 4;
  constexpr int kHolders = 2;
  constexpr int kRounds = 500;
  asio::io_context ioc;
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  std::atomic<int> timeouts = 0;

  auto critical_section = [](std::atomic<int>& inside) -> asio::awaitable<void> {
    EXPECT_EQ(inside.fetch_add(1), 0) << "two holders at once";
    co_await asio::post(asio::use_awaitable);
    inside.fetch_sub(1);
  };
  for (int c = 0; c < kContenders; ++c) {
    spawn_checked(asio::make_strand(ioc),
                  [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& timeouts,
                     auto critical_section) -> asio::awaitable<void> {
                    auto ex = co_await asio::this_coro::executor;
                    for (int round = 0; round < kRounds; ++round) {
                      // A zero-length timer makes many lock() calls lose the race, including some
                      // that are cancelled just as a handover reaches them.
                      asio::steady_timer timer(ex, std::chrono::steady_clock::duration::zero());
                      auto raced = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
                      if (raced.index() == 1) {
                        ++timeouts;
                        continue;
                      }
                      // Moving the guard out of the variant keeps the lock held through the
                      // critical section.
                      auto guard = std::move(std::get<0>(raced));
                      co_await critical_section(inside);
                    }
                  }(mutex, inside, timeouts, critical_section));
  }
  for (int h = 0; h < kHolders; ++h) {
    spawn_checked(asio::make_strand(ioc),
                  [](AsyncMutex& mutex, std::atomic<int>& inside,
                     auto critical_section) -> asio::awaitable<void> {
                    for (int round = 0; round < kRounds; ++round) {
                      auto guard = co_await mutex.lock();
                      co_await critical_section(inside);
                    }
                  }(mutex, inside, critical_section));
  }

  run_bounded(ioc, 4);
  EXPECT_TRUE(mutex.try_lock()) << "the lock leaked";
  // Fails if every lock() won, because the cancellation path would then never have been tested.
  EXPECT_GT(timeouts, 0) << "no lock() was ever cancelled: the test did not exercise cancellation";
}

// The mutex is destroyed by a posted handler while a waiter is queued, and that wait must end with
// operation_aborted instead of a lock. `holder` is unlocked only after the mutex has gone.
TEST(AsyncMutex, DestroyingTheMutexEndsQueuedWaits) {
  asio::io_context ioc;
  auto mutex = std::make_unique<AsyncMutex>();
  auto holder = mutex->try_lock();
  bool aborted = false;

  spawn_checked(ioc, [](AsyncMutex& mutex, bool& aborted) -> asio::awaitable<void> {
    try {
      auto guard = co_await mutex.lock();
      ADD_FAILURE() << "locked a mutex that was destroyed";
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }(*mutex, aborted));
  // Posted after the waiter was spawned on the same context, so the waiter has queued before the
  // reset runs.
  asio::post(ioc, [&] { mutex.reset(); });

  run_bounded(ioc, 1);
  EXPECT_TRUE(aborted);
  holder.unlock();  // outlives the mutex harmlessly
}

}  // namespace
