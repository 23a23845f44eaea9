/*
 * Converts an unsigned duration of seconds plus nanoseconds into truncated signed milliseconds,
 * refusing any value whose millisecond count would pass the largest signed 64-bit integer.
 */
#include "session-engine/engine/time_delta.hpp"

#include <limits>

namespace session_engine::engine {

support::Result<std::chrono::milliseconds> time_delta(std::uint64_t seconds,
                                                      std::uint32_t nanoseconds) {
  constexpr auto kMaxMillis = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kMaxSeconds = kMaxMillis / 1000;
  constexpr std::uint32_t kMaxNanos = (kMaxMillis % 1000) * 1'000'000;
  // kMaxSeconds is 9,223,372,036,854,775 and kMaxNanos is 807,000,000, so at exactly that second
  // only nanoseconds up to 807,000,000 pass.
  if (seconds > kMaxSeconds || (seconds == kMaxSeconds && nanoseconds > kMaxNanos)) {
    return support::failure(
        "duration out of range: Source duration value is out of range for the target type");
  }
  // The check above keeps seconds * 1000 in range; for example 2 s and 1,500,000 ns give 2001 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000 +
                                   static_cast<std::int64_t>(nanoseconds / 1'000'000));
}

}  // namespace session_engine::engine
