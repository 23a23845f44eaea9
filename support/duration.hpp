#pragma once
// Human-readable durations ("90s", "1h 30m", "1.5h", "5M") and the saturating
// arithmetic that compares them with clock readings.
//
// A duration is kept as whole seconds and nanoseconds, as given: up to about
// 584 billion years, far more than `std::chrono::nanoseconds` holds (292
// years). So the comparisons below saturate instead of converting first: a
// threshold of `1000y` is simply never reached, and a cut-off that long ago is
// the earliest time the clock can represent.
//
// Text form: one or more terms, each a decimal number and a unit, blanks
// allowed between number and unit and between terms; the terms add up. A
// number may carry a fraction, which must come out even: to whole nanoseconds
// for units up to minutes, to whole seconds for hours and longer; a nanosecond
// count takes none. "0" alone is zero; any other number needs a unit. Units are
// case-sensitive (`M` is a month of 30.44 days, `m` a minute):
//   ns nsec nanos | us µs usec | ms msec millis | s sec secs second seconds |
//   m min mins minute minutes | h hr hrs hour hours | d day days |
//   w wk wks week weeks | M month months (2,630,016 s) |
//   y yr yrs year years (31,557,600 s)

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"

namespace support {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1'000'000'000

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Reads `text` in the form above. The error names the fault: a number without
// a unit, an unknown unit, an uneven fraction, a total that overflows.
Result<Duration> parse_duration(std::string_view text);

// `duration` as nanoseconds, or the largest count `std::chrono::nanoseconds`
// holds when it is longer.
std::chrono::nanoseconds saturating_nanoseconds(Duration duration);

// Whether `elapsed` (a clock difference, possibly negative) is at least
// `duration`, compared exactly whatever their sizes.
bool elapsed_at_least(std::chrono::nanoseconds elapsed, Duration duration);

// `time` minus `duration`, or the earliest time a `Clock::SystemTime` holds
// when the difference lies before it.
Clock::SystemTime saturating_sub(Clock::SystemTime time, Duration duration);

}  // namespace support
