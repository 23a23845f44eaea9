#pragma once
// The control channel's waiting rules, as pure functions so they can be
// checked without sleeping.
//
// Backoff: 1 s at first; doubled after every full wait, up to 60 s; back to
// 1 s after an attempt that ended in order (the hub closed, or shutdown) and
// after a wait that noticed a suspend. A connection that came up and then
// failed does not reset it.
//
// Suspend: a wait sleeps in slices of at most 1 s and compares the time the
// wall clock says has passed with what the monotonic clock measured, both from
// the start of the wait; the wall clock ahead by more than 10 s means the
// machine slept. A wall clock set backwards never counts.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "support/clock.hpp"

namespace tunnel::channel {

inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kLongestSleep{1};
inline constexpr std::chrono::seconds kSuspendThreshold{10};

class Backoff {
 public:
  std::chrono::seconds current() const { return current_; }
  // After an attempt: an orderly end resets the backoff.
  void after_attempt(bool orderly) {
    if (orderly) current_ = kFirstBackoff;
  }
  // After a wait: a suspend resets it, a full wait doubles it (capped).
  void after_wait(bool suspended) {
    current_ = suspended ? kFirstBackoff : std::min(current_ * 2, kMaxBackoff);
  }

 private:
  std::chrono::seconds current_ = kFirstBackoff;
};

// One wait, as seen from its start.
class NapClock {
 public:
  NapClock(const support::Clock& clock, std::chrono::nanoseconds duration);

  // How long to sleep next; nullopt once the whole duration has passed.
  std::optional<std::chrono::nanoseconds> next_sleep() const;
  // Whether the clocks show a suspend since the start.
  bool suspended() const;

 private:
  const support::Clock& clock_;
  std::chrono::nanoseconds duration_;
  support::Clock::SystemTime wall_start_;
  support::Clock::MonotonicTime mono_start_;
};

using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

// Sleeps on a timer of the current executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::nanoseconds duration);

// Waits for `duration`; true (and early) when a suspend was noticed.
boost::asio::awaitable<bool> nap(std::chrono::nanoseconds duration, const support::Clock& clock,
                                 const Sleep& sleep);

}  // namespace tunnel::channel
