/*
 * Tests support::blocking, which runs a callable on a BlockingPool thread while the calling
 * coroutine waits, then hands back the callable's value, nothing, a Result or its exception. The
 * pool caps how many calls run at once, resumes each caller on its own strand and destroys the
 * callable on a pool thread. After shutdown() the pool finishes the call already running and
 * refuses new calls with an error. spawn_checked starts each test coroutine and run_bounded drives
 * the io_context until the work is done.
 */
#include "support/blocking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/error.hpp"
#include "support/tests/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
using support::BlockingPool;
using support::Result;
using support::testing::on_io_thread;
using support::testing::run_bounded;
using support::testing::spawn_checked;

// A distinct exception type, so the catch below proves the exact type crossed back from the pool
// thread, not only its message.
struct DiskFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Blocking, HandsBackValuesNothingResultsAndExceptions) {
  asio::io_context ioc;
  BlockingPool pool(2);

  // The pool is passed as a parameter, not captured: the lambda object is a temporary that dies
  // after the call, while coroutine parameters are copied into the coroutine frame.
  spawn_checked(ioc, [](BlockingPool& pool) -> asio::awaitable<void> {
    EXPECT_EQ(co_await support::blocking(pool, [] { return 42; }), 42);

    // A move-only result shows that the value is moved back to the caller, not copied.
    auto owned =
        co_await support::blocking(pool, [] { return std::make_unique<std::string>("moved"); });
    EXPECT_EQ(*owned, "moved");

    bool ran = false;
    // Capturing a local by reference is fine here, because the coroutine stays suspended until the
    // callable has returned.
    co_await support::blocking(pool, [&ran] { ran = true; });
    EXPECT_TRUE(ran);

    Result<int> ok = co_await support::blocking(pool, []() -> Result<int> { return 7; });
    EXPECT_TRUE(ok && ok.value() == 7);

    // A Result holding an error comes back as a value, not as an exception; context() puts its
    // text in front, giving "failed to append: database is locked".
    Result<int> failed = co_await support::blocking(pool, []() -> Result<int> {
      return support::failure(support::Error("database is locked").context("failed to append"));
    });
    EXPECT_TRUE(failed.has_error());
    if (failed.has_error()) {
      EXPECT_EQ(failed.error().full(), "failed to append: database is locked");
    }

    try {
      // An exception thrown on the pool thread is rethrown at the co_await, so the line after it
      // must never run.
      co_await support::blocking(pool, []() -> int { throw DiskFull("no space left on device"); });
      ADD_FAILURE() << "the exception did not come back";
    } catch (const DiskFull& e) {
      EXPECT_STREQ(e.what(), "no space left on device");
    }
  }(pool));
  run_bounded(ioc, 1);
}

// Calls from coroutines on many strands run on pool threads, at most as many
// at once as the pool has threads, and each coroutine resumes on its strand.
TEST(Blocking, RunsOffTheIoThreadsAndResumesOnTheCallersStrand) {
  constexpr int kCallers = 16;
  constexpr int kCalls = 20;
  constexpr int kPoolThreads = 2;
  asio::io_context ioc;
  BlockingPool pool(kPoolThreads);
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::atomic<int> done = 0;

  // Bundles the references into one by-value parameter for each coroutine frame; the objects they
  // refer to are locals that outlive run_bounded.
  struct Shared {
    BlockingPool& pool;
    std::atomic<int>& running;
    std::atomic<int>& most_running;
    std::atomic<int>& done;
  } shared{pool, running, most_running, done};

  for (int c = 0; c < kCallers; ++c) {
    auto strand = asio::make_strand(ioc);
    // The strand is passed in so that, after each resume, the coroutine can check it is running on
    // that same strand.
    spawn_checked(strand, [](Shared s, auto strand, int caller) -> asio::awaitable<void> {
      for (int call = 0; call < kCalls; ++call) {
        const int got = co_await support::blocking(s.pool, [&s, caller, call] {
          EXPECT_FALSE(on_io_thread()) << "blocking work ran on an I/O thread";
          // Records the highest count seen: on failure compare_exchange_weak reloads most, and the
          // loop stops once most is at least now.
          const int now = ++s.running;
          int most = s.most_running;
          while (now > most && !s.most_running.compare_exchange_weak(most, now)) {
          }
          --s.running;
          // Unique for each caller and call, e.g. caller 3, call 5 gives 3005, so a result handed
          // to the wrong coroutine fails the check below.
          return caller * 1000 + call;
        });
        EXPECT_EQ(got, caller * 1000 + call);
        EXPECT_TRUE(strand.running_in_this_thread()) << "resumed off the caller's strand";
        EXPECT_TRUE(on_io_thread());
      }
      ++s.done;
    }(shared, strand, c));
  }
  run_bounded(ioc, 4);
  EXPECT_EQ(done, kCallers);
  EXPECT_LE(most_running, kPoolThreads);
}

TEST(Blocking, CapturesAreReleasedOnThePoolThread) {
  // The move constructor takes over ownership, so only the copy that is destroyed last writes out
  // where it was destroyed.
  struct Probe {
    bool* released_on_io_thread;
    bool owner = true;
    explicit Probe(bool* out) : released_on_io_thread(out) {}
    Probe(Probe&& other) noexcept
        : released_on_io_thread(other.released_on_io_thread),
          owner(std::exchange(other.owner, false)) {}
    ~Probe() {
      if (owner) *released_on_io_thread = on_io_thread();
    }
  };
  asio::io_context ioc;
  BlockingPool pool(1);
  bool released_on_io_thread = true;
  spawn_checked(ioc, [](BlockingPool& pool, bool& out) -> asio::awaitable<void> {
    auto call = [probe = Probe(&out)] {};  // named: see the note in blocking.hpp
    co_await support::blocking(pool, std::move(call));
  }(pool, released_on_io_thread));
  run_bounded(ioc, 1);
  // False means the callable, and its capture, was destroyed on a pool thread.
  EXPECT_FALSE(released_on_io_thread);
}

// shutdown() returns only once the call already running has finished, and
// the coroutine waiting for it still gets its result. The call is released by
// the thread that is about to shut the pool down, so a shutdown that did not
// wait would nearly always return before the call finished.
TEST(Blocking, ShutdownWaitsForRunningWork) {
  asio::io_context ioc;
  BlockingPool pool(1);
  std::latch started(1);
  std::latch shutting_down(1);
  std::atomic<bool> finished = false;
  int result = 0;

  spawn_checked(ioc,
                [](BlockingPool& pool, std::latch& started, std::latch& shutting_down,
                   std::atomic<bool>& finished, int& result) -> asio::awaitable<void> {
                  // The callable blocks until the stopper thread is about to call shutdown, so the
                  // call is still running when shutdown starts.
                  result = co_await support::blocking(pool, [&] {
                    started.count_down();
                    shutting_down.wait();
                    finished = true;
                    return 5;
                  });
                }(pool, started, shutting_down, finished, result));
  std::thread io([&] { run_bounded(ioc, 1); });

  started.wait();
  bool finished_when_shutdown_returned = false;
  std::thread stopper([&] {
    shutting_down.count_down();
    pool.shutdown();
    // Read only after shutdown returns; it is true only if shutdown waited for the call to finish.
    finished_when_shutdown_returned = finished;
  });
  stopper.join();
  io.join();
  EXPECT_TRUE(finished_when_shutdown_returned);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(Blocking, AfterShutdownCallsFailInsteadOfHanging) {
  asio::io_context ioc;
  BlockingPool pool(1);
  pool.shutdown();
  // A second shutdown on a pool that is already shut down must neither throw nor block.
  pool.shutdown();  // twice is harmless

  spawn_checked(ioc, [](BlockingPool& pool) -> asio::awaitable<void> {
    bool ran = false;
    try {
      co_await support::blocking(pool, [&ran] { ran = true; });
      ADD_FAILURE() << "a shut-down pool took work";
    } catch (const boost::system::system_error& e) {
      // The refusal comes back as operation_aborted instead of leaving the coroutine suspended
      // forever.
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(ran);
  }(pool));
  run_bounded(ioc, 1);
}

TEST(Blocking, DefaultPoolRunsOffTheIoThreads) {
  asio::io_context ioc;
  spawn_checked(ioc, []() -> asio::awaitable<void> {
    // Without a pool argument the call goes to default_blocking_pool().
    const bool on_io = co_await support::blocking([] { return on_io_thread(); });
    EXPECT_FALSE(on_io);
  }());
  run_bounded(ioc, 2);
  EXPECT_EQ(support::default_blocking_pool().thread_count(), BlockingPool::kDefaultThreads);
}

}  // namespace
