/*
 * Implements both clocks. The real one reads the standard system and steady clocks. The manual one
 * returns stored readings under its mutex, and only advance and set_system change them.
 */
#include "support/clock.hpp"

namespace support {

Clock::SystemTime RealClock::now_system() const {
  // The cast fixes the platform's native system_clock resolution to nanoseconds, to match
  // SystemTime.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Clock::MonotonicTime RealClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

Clock::SystemTime ManualClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

Clock::MonotonicTime ManualClock::now_monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  if (by < std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mutex_);
  system_ += by;
  monotonic_ += std::chrono::duration_cast<MonotonicTime::duration>(by);
}

void ManualClock::set_system(SystemTime to) {
  std::lock_guard lock(mutex_);
  system_ = to;
}

}  // namespace support
