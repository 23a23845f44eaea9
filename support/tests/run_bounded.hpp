#pragma once
// Running real io_contexts in tests, with a bound instead of a hang.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace support::testing {

// The ceiling on a test's wait for a state (an answer, a process gone, a
// line written): the waits end as soon as their state holds, so only a hang
// reaches it, even on a loaded two-core machine.
inline constexpr std::chrono::seconds kWaitLimit{60};

// How long one io_context may run. A waiter that is never woken would hang the
// context; the bound turns that into a test failure. It stays above the
// ceiling of a single wait, so that a slow step on a loaded machine fails (if
// at all) at that wait, which says what it waited for.
inline constexpr std::chrono::seconds kRunDeadline = 2 * kWaitLimit;

inline thread_local bool t_on_io_thread = false;

// Coroutines started by `spawn_checked` that have not finished yet.
inline std::atomic<int> g_unfinished = 0;

// Whether the calling thread is one that `run_bounded` started.
inline bool on_io_thread() { return t_on_io_thread; }

// Runs `ioc` on `threads` threads until it runs out of work. Stops it and fails
// the test if that takes longer than `deadline` (tests of real agent programs
// need more than the default).
inline void run_bounded(boost::asio::io_context& ioc, int threads,
                        std::chrono::seconds deadline = kRunDeadline) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, deadline, [&] { return done; })) {
      timed_out = true;
      ioc.stop();
    }
  });
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) {
    runners.emplace_back([&] {
      t_on_io_thread = true;
      ioc.run();
    });
  }
  for (auto& t : runners) t.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  EXPECT_FALSE(timed_out) << "the io_context still had work after " << deadline.count()
                          << " s: some waiter was never woken";
  EXPECT_EQ(g_unfinished.exchange(0), 0)
      << "the io_context ran out of work with coroutines still suspended: a waiter was dropped";
}

// Spawns `task` on `ex`; an exception escaping it fails the test, and so does
// the task not finishing by the end of `run_bounded`.
template <class Executor>
void spawn_checked(Executor&& ex, boost::asio::awaitable<void> task) {
  ++g_unfinished;
  boost::asio::co_spawn(std::forward<Executor>(ex), std::move(task), [](std::exception_ptr error) {
    --g_unfinished;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "coroutine threw: " << e.what();
    }
  });
}

}  // namespace support::testing

// ASSERT_TRUE for coroutines, which cannot `return`: records the failure and
// ends the coroutine.
#define CO_ASSERT_TRUE(condition)                         \
  do {                                                    \
    if (!(condition)) {                                   \
      ADD_FAILURE() << "expected true: " << #condition;   \
      co_return;                                          \
    }                                                     \
  } while (false)
