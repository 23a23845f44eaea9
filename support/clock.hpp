#pragma once
// Time sources.
//
// Code that reads the time takes a `const Clock&` instead of calling the
// standard clocks, so tests can hold time still, move it forward, or step the
// wall clock back. Two readings are offered because they answer different
// questions: system time says when something happened (stamps, ids), monotonic
// time measures how long something took (deadlines, idle timers) and never
// goes backwards.

#include <chrono>
#include <mutex>

namespace support {

class Clock {
 public:
  // Wall-clock time with nanosecond resolution, whatever the platform's
  // `system_clock::duration` happens to be.
  using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The current wall-clock time; may jump in either direction.
  virtual SystemTime now_system() const = 0;
  // The current monotonic time; never decreases.
  virtual MonotonicTime now_monotonic() const = 0;
};

// Reads the operating system's clocks.
class RealClock final : public Clock {
 public:
  SystemTime now_system() const override;
  MonotonicTime now_monotonic() const override;
};

// The process-wide real clock, for code that is not handed one.
const Clock& real_clock();

// A clock that moves only when told to. Safe to read and move from several
// threads.
class ManualClock final : public Clock {
 public:
  // Starts at the Unix epoch, monotonic time at its zero.
  ManualClock() = default;
  explicit ManualClock(SystemTime start) : system_(start) {}

  SystemTime now_system() const override;
  MonotonicTime now_monotonic() const override;

  // Moves both readings forward by `by`; a negative `by` is ignored, since
  // monotonic time cannot go back (use `set_system` to step the wall clock).
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock alone, forward or back, as an operator or NTP might.
  void set_system(SystemTime to);

 private:
  mutable std::mutex mutex_;
  SystemTime system_{};
  MonotonicTime monotonic_{};
};

}  // namespace support
