/*
 * Tests ManualClock, whose wall-clock and monotonic readings move only when a test moves them, and
 * the real clock, which reads the operating system clocks.
 */
#include "support/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::Clock;
using support::ManualClock;

TEST(ManualClock, AdvanceMovesBothReadings) {
  const Clock::SystemTime start{1'700'000'000s};
  ManualClock clock(start);
  const auto monotonic_start = clock.now_monotonic();

  // Advancing moves both readings by the same 1500 ms.
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_system(), start + 1500ms);
  EXPECT_EQ(clock.now_monotonic(), monotonic_start + 1500ms);

  clock.advance(-1s);  // ignored: monotonic time cannot go back
  EXPECT_EQ(clock.now_system(), start + 1500ms);
  EXPECT_EQ(clock.now_monotonic(), monotonic_start + 1500ms);
}

TEST(ManualClock, SteppingTheWallClockBackLeavesMonotonicTimeAlone) {
  ManualClock clock(Clock::SystemTime{1'700'000'000s});
  clock.advance(10s);
  const auto monotonic = clock.now_monotonic();

  clock.set_system(Clock::SystemTime{1'600'000'000s});
  EXPECT_EQ(clock.now_system(), Clock::SystemTime{1'600'000'000s});
  EXPECT_EQ(clock.now_monotonic(), monotonic);
}

TEST(ManualClock, AdvancesFromSeveralThreadsAddUp) {
  ManualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      // Four threads times 1000 steps of 1 ns; any lost update would leave the total below 4000
      // ns.
      for (int i = 0; i < 1000; ++i) clock.advance(1ns);
    });
  }
  for (auto& thread : threads) thread.join();
  // A default ManualClock starts its wall clock at the epoch, so the total shows up as the time
  // since the epoch.
  EXPECT_EQ(clock.now_system().time_since_epoch(), 4000ns);
}

TEST(RealClock, ReadsTheOperatingSystemClocks) {
  const Clock& clock = support::real_clock();
  const auto before = std::chrono::system_clock::now();
  const auto system = clock.now_system();
  const auto after = std::chrono::system_clock::now();
  // The reading must fall between two system_clock readings taken around it.
  EXPECT_LE(before, system);
  EXPECT_LE(system, after);

  const auto first = clock.now_monotonic();
  std::this_thread::sleep_for(2ms);
  // The monotonic reading moves forward by at least the time slept.
  EXPECT_GE(clock.now_monotonic() - first, 2ms);
}

}  // namespace
