#pragma once
// Unsigned durations as the signed spans timestamps are offset by.

#include <chrono>
#include <cstdint>

#include "support/error.hpp"

namespace session_engine::engine {

// A duration of `seconds` and `nanoseconds` (below one second) as
// milliseconds, truncated. Fails with "duration out of range: Source duration
// value is out of range for the target type" past the largest span a signed
// 64-bit count of milliseconds holds (9,223,372,036,854,775 s and 807 ms).
support::Result<std::chrono::milliseconds> time_delta(std::uint64_t seconds,
                                                      std::uint32_t nanoseconds);

}  // namespace session_engine::engine
