#include "fernhollow-tunnel/backoff.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace channel = tunnel::channel;

TEST(Backoff, WaitsGrowOnFailureAndResetOnOrderlyEndOrSuspend) {
  struct Step {
    const char* event;  // "fail", "ok": an attempt; "wait", "suspend": a wait
    std::chrono::seconds backoff_after;
  };
  const std::vector<Step> steps = {
      {"fail", 1s},  {"wait", 2s},     {"fail", 2s}, {"wait", 4s},  {"fail", 4s}, {"wait", 8s},
      {"wait", 16s}, {"wait", 32s},    {"wait", 60s}, {"wait", 60s},
      // a connection that came up and then failed does not reset the wait
      {"fail", 60s},
      // the hub closed in order: 1 s, and a failure right after shows 2 s
      {"ok", 1s},    {"wait", 2s},     {"fail", 2s},
      // a suspend noticed during a wait starts over at 1 s
      {"wait", 4s},  {"suspend", 1s},  {"fail", 1s},
  };
  channel::Backoff backoff;
  EXPECT_EQ(backoff.current(), 1s);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string event = steps[i].event;
    if (event == "fail" || event == "ok") {
      backoff.after_attempt(event == "ok");
    } else {
      backoff.after_wait(event == "suspend");
    }
    EXPECT_EQ(backoff.current(), steps[i].backoff_after) << "step " << i << " (" << event << ")";
  }
}

// Runs `nap` over a manual clock: each sleep moves the clock on by what was
// asked, and `on_sleep` may move the wall clock at a given slice.
struct NapRun {
  bool suspended = false;
  std::vector<std::chrono::nanoseconds> slices;
};

NapRun run_nap(std::chrono::seconds duration, int jump_at_slice, std::chrono::seconds wall_jump) {
  support::ManualClock clock(support::Clock::SystemTime(std::chrono::hours(24 * 365 * 50)));
  NapRun out;
  channel::Sleep sleep = [&](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    out.slices.push_back(d);
    clock.advance(d);
    if (static_cast<int>(out.slices.size()) == jump_at_slice) {
      clock.set_system(clock.now_system() + wall_jump);
    }
    co_return;
  };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, channel::nap(duration, clock, sleep), [&](std::exception_ptr e, bool suspended) {
    if (e) std::rethrow_exception(e);
    out.suspended = suspended;
  });
  io.run();
  return out;
}

TEST(Nap, NoticesAWallClockJumpOfMoreThanTenSecondsWithinASlice) {
  struct Case {
    const char* name;
    std::chrono::seconds duration;
    int jump_at_slice;
    std::chrono::seconds wall_jump;
    bool suspended;
    std::size_t slices;  // sleeps taken before returning
  };
  const Case cases[] = {
      {"no jump: the whole wait in 1 s slices", 60s, 0, 0s, false, 60},
      {"11 s ahead mid-wait: back within the slice", 60s, 30, 11s, true, 30},
      {"exactly 10 s does not count", 60s, 30, 10s, false, 60},
      {"a wall clock set back never counts", 60s, 5, -3600s, false, 60},
      {"small jumps add up from the start of the wait", 60s, 1, 6s, false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NapRun run = run_nap(c.duration, c.jump_at_slice, c.wall_jump);
    EXPECT_EQ(run.suspended, c.suspended);
    EXPECT_EQ(run.slices.size(), c.slices);
    for (auto slice : run.slices) EXPECT_LE(slice, 1s);
  }
}

TEST(Nap, JumpsAddUpAcrossSlices) {
  support::ManualClock clock;
  int n = 0;
  channel::Sleep sleep = [&](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
    clock.advance(d);
    if (++n <= 3) clock.set_system(clock.now_system() + 4s);  // 12 s ahead after three slices
    co_return;
  };
  bool suspended = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, channel::nap(60s, clock, sleep), [&](std::exception_ptr, bool s) { suspended = s; });
  io.run();
  EXPECT_TRUE(suspended);
  EXPECT_EQ(n, 3);
}

}  // namespace
