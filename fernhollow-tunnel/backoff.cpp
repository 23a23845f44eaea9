/*
 * Waits out a backoff in slices while watching for a machine suspend. A NapClock records the wall
 * and monotonic times once, when it is constructed; next_sleep measures the remaining time on the
 * monotonic clock alone, and suspended compares how far each clock has moved since that start. nap
 * alternates between the two and returns true as soon as a slice ends with the clocks apart by
 * more than the threshold.
 */
#include "fernhollow-tunnel/backoff.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunnel::channel {

NapClock::NapClock(const support::Clock& clock, std::chrono::nanoseconds duration)
    : clock_(clock),
      duration_(duration),
      wall_start_(clock.now_system()),
      mono_start_(clock.now_monotonic()) {}

std::optional<std::chrono::nanoseconds> NapClock::next_sleep() const {
  const auto elapsed = clock_.now_monotonic() - mono_start_;
  if (elapsed >= duration_) return std::nullopt;
  // For a 2.5 s wait the slices are 1 s, 1 s and 0.5 s, then nullopt; short slices let a suspend
  // be noticed within about a second of waking.
  return std::min<std::chrono::nanoseconds>(duration_ - elapsed, kLongestSleep);
}

bool NapClock::suspended() const {
  const auto mono_elapsed = clock_.now_monotonic() - mono_start_;
  // A wall clock set backwards gives a negative difference, which is clamped to zero so it can
  // never look like a suspend.
  const auto wall_elapsed = std::max<std::chrono::nanoseconds>(clock_.now_system() - wall_start_,
                                                               std::chrono::nanoseconds::zero());
  // Monotonic time does not advance while the machine sleeps, so after a 30 s suspend the wall
  // clock runs about 30 s ahead and this holds.
  return wall_elapsed > mono_elapsed + kSuspendThreshold;
}

boost::asio::awaitable<void> timer_sleep(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> nap(std::chrono::nanoseconds duration, const support::Clock& clock,
                                 const Sleep& sleep) {
  NapClock nap_clock(clock, duration);
  while (auto slice = nap_clock.next_sleep()) {
    co_await sleep(*slice);
    // Checked after every slice, so a suspend ends the wait early rather than sleeping out the
    // rest of the duration.
    if (nap_clock.suspended()) co_return true;
  }
  co_return false;
}

}  // namespace tunnel::channel
