#pragma once
// RFC 3339 date-time text: the one writer and the one reader for every time
// that is stored or sent.
//
// Written form: always UTC, `YYYY-MM-DDTHH:MM:SS`, then a fraction only when
// the sub-second part is not zero (3 digits for whole milliseconds, else 6 for
// whole microseconds, else 9), then `+00:00`, never `Z`. Years 0 to 9999 have
// four digits; other years a sign and at least four digits. A leap second is
// written as second 60. Examples: `2026-01-05T09:30:12+00:00`,
// `2026-01-05T09:30:12.345+00:00`, `2016-12-31T23:59:60.5+00:00`.
//
// Read form: a four-digit year, two-digit month, day, hour, minute and second
// (60 accepted), `T`, `t` or a space between date and time, an optional
// fraction of one or more digits (digits after the ninth are ignored), and a
// required offset, `Z`, `z` or `±hh:mm` under 24 hours, with nothing after it.
//
// Readers of stored text keep it as text; these functions are for the places
// that make a stamp or must bring a foreign one into the written form.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"

namespace support {

// An instant in UTC that can also stand inside a leap second, which neither
// `std::chrono::system_clock` nor Unix time can express.
//
// `seconds` counts Unix seconds (every day 86400 of them). `nanoseconds` is
// normally below 1'000'000'000; a value of 1'000'000'000 or more means the
// instant lies in a leap second inserted after `seconds`, which is then the
// last second of its minute: 23:59:60.5 is `seconds` of 23:59:59 with
// `nanoseconds` 1'500'000'000. This keeps ordinary arithmetic and comparison
// on the pair, and a leap second sorts after the second it follows.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 2'000'000'000

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

inline constexpr std::uint32_t kNanosecondsPerSecond = 1'000'000'000;

// The instant of a clock reading (never a leap second).
UtcInstant to_utc_instant(Clock::SystemTime time);

// Writes `instant` in the written form above.
std::string format_rfc3339(UtcInstant instant);
// Writes a clock reading in the written form above.
std::string format_rfc3339(Clock::SystemTime time);

// Reads `text` in the read form above and converts it to UTC. The error says
// what was expected and at which byte.
Result<UtcInstant> parse_rfc3339(std::string_view text);

// Reads `text` and writes it back in the written form: the step that turns a
// time taken from elsewhere into a stored stamp.
Result<std::string> normalize_rfc3339(std::string_view text);

}  // namespace support
