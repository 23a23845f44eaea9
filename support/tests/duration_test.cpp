/*
 * Tests parse_duration, which turns text of one or more number-and-unit terms into a Duration of
 * whole seconds plus nanoseconds. It refuses bare numbers other than zero, fractions that do not
 * come out in whole units, unknown units, and values that overflow. It also tests helpers that
 * compare a Duration with std::chrono values, or convert and subtract it, and clamp at the limits
 * instead of overflowing.
 */
#include "support/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using namespace std::chrono_literals;
using support::Duration;

TEST(ParseDuration, ReadsTermsUnitsAndFractions) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Duration> want;  // nullopt: refused
  };
  // Worked examples: "1.5h" is 1.5 times 3600, or 5400 s; "1500ms" is 1 s plus 500000000 ns; "1y"
  // is 365.25 times 86400, or 31557600 s. "1.0001h" is refused because its extra 0.36 s is not a
  // whole number of seconds.
  const Case cases[] = {
      {"seconds", "90s", Duration{90, 0}},
      {"minutes", "30m", Duration{1'800, 0}},
      {"two terms with a blank", "1h 30m", Duration{5'400, 0}},
      {"two terms run together", "1h30m", Duration{5'400, 0}},
      {"blank between number and unit", "2 hours", Duration{7'200, 0}},
      {"fraction of an hour in whole seconds", "1.5h", Duration{5'400, 0}},
      {"zero alone", "0", Duration{}},
      {"zero with a unit", "0s", Duration{}},
      {"bare number", "30", std::nullopt},
      {"number after a term without a unit", "1h 30", std::nullopt},
      {"capital M is a month", "5M", Duration{5 * 2'630'016ull, 0}},
      {"small m is a minute", "5m", Duration{300, 0}},
      {"a year of 365.25 days", "1y", Duration{31'557'600, 0}},
      {"milliseconds", "1500ms", Duration{1, 500'000'000}},
      {"micro sign", "3\xC2\xB5s", Duration{0, 3'000}},
      {"fraction of a second to whole nanoseconds", "0.000000001s", Duration{0, 1}},
      {"trailing zeros of a fraction do not count", "1.50000000000000000000000000000000000h",
       Duration{5'400, 0}},
      {"fraction of a second below a nanosecond", "0.0000000001s", std::nullopt},
      {"fraction of an hour below a second", "1.0001h", std::nullopt},
      {"fraction of a microsecond below a nanosecond", "1.0001us", std::nullopt},
      {"nanoseconds take no fraction", "1.5ns", std::nullopt},
      {"unit names are case-sensitive", "5S", std::nullopt},
      {"unknown unit", "5 fortnights", std::nullopt},
      {"empty", "", std::nullopt},
      {"point without digits", "5.h", std::nullopt},
      {"unit without number", "h", std::nullopt},
      {"the longest duration", "18446744073709551615s 999999999ns",
       Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}},
      {"one nanosecond more overflows", "18446744073709551615s 1000000000ns", std::nullopt},
      {"overflow in one term", "1000000000000y", std::nullopt},
      {"huge digit string", "99999999999999999999999999999999999999999999s", std::nullopt},
      {"a thousand years fits", "1000y", Duration{31'557'600'000ull, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = support::parse_duration(c.text);
    if (!c.want) {
      // On an unexpected success the streamed seconds count shows what was parsed.
      EXPECT_FALSE(parsed.has_value()) << parsed.value().seconds;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().full();
    EXPECT_EQ(parsed.value(), *c.want);
  }
}

TEST(ParseDuration, ErrorsNameTheFault) {
  EXPECT_EQ(support::parse_duration("30").error().message(),
            "\"30\" has no unit (for example s, m, h or d)");
  EXPECT_EQ(support::parse_duration("1.0001h").error().message(),
            "the fraction of \"1.0001h\" does not come out even");
  EXPECT_EQ(support::parse_duration("5 parsecs").error().message(),
            "unknown unit \"parsecs\" in \"5 parsecs\"");
}

TEST(DurationArithmetic, SaturatesInsteadOfOverflowing) {
  const Duration thousand_years{31'557'600'000ull, 0};
  const Duration ninety{90, 0};
  const auto max_ns = std::chrono::nanoseconds::max();
  struct Case {
    const char* name;
    std::chrono::nanoseconds elapsed;
    Duration duration;
    bool at_least;
  };
  // nanoseconds::max() covers only about 292 years, so the longest clock difference is still short
  // of a thousand years.
  const Case cases[] = {
      {"equal counts", 90s, ninety, true},
      {"one nanosecond short", 90s - 1ns, ninety, false},
      {"longer", 91s, ninety, true},
      {"negative elapsed against zero", -1ns, Duration{}, false},
      {"zero against zero", 0ns, Duration{}, true},
      {"the longest clock difference against a thousand years", max_ns, thousand_years, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::elapsed_at_least(c.elapsed, c.duration), c.at_least);
  }

  EXPECT_EQ(support::saturating_nanoseconds(ninety), 90s);
  // A thousand years does not fit in nanoseconds, so the conversion clamps to the largest count.
  EXPECT_EQ(support::saturating_nanoseconds(thousand_years), max_ns);

  const support::Clock::SystemTime now{1'765'000'000s};
  EXPECT_EQ(support::saturating_sub(now, ninety), now - 90s);
  // A result before the earliest time the type can hold clamps to min(), and subtracting from
  // min() stays at min().
  EXPECT_EQ(support::saturating_sub(now, thousand_years), support::Clock::SystemTime::min());
  EXPECT_EQ(support::saturating_sub(support::Clock::SystemTime::min(), Duration{0, 1}),
            support::Clock::SystemTime::min());
}

}  // namespace
