/*
 * Tests how UtcInstant values (seconds since 1970 plus nanoseconds) are written and read. The
 * writer gives UTC with +00:00 and a trimmed fraction, handles years outside four digits and leap
 * seconds. The reader accepts several forms and converts offsets to UTC; the tests also check the
 * error text for refused input and a random round trip across years 0 to 9999.
 */
#include "support/time_text.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::chrono_literals;
using support::UtcInstant;

// A leap second is held as this last second with a nanosecond count of 1'000'000'000 or more, as
// the cases below use it.
constexpr std::int64_t k2016LastSecond = 1'483'228'799;  // 2016-12-31T23:59:59Z

// The fraction has 3, 6 or 9 digits, the fewest that keep every nonzero digit: 789'012'300 ns
// needs nine, 789'012'000 needs six, and zero gives no fraction at all. Years past 9999 get a
// leading '+', and years below 0 a '-' with four digits.
TEST(FormatRfc3339, WritesUtcWithTheShortestFractionInStepsOfThree) {
  struct Case {
    const char* name;
    UtcInstant instant;
    const char* text;
  };
  // Second -1 plus 500'000'000 ns lies half a second before the epoch. The 1900 case checks that a
  // year divisible by 100 but not by 400 has no 29 February.
  const Case cases[] = {
      {"epoch", {0, 0}, "1970-01-01T00:00:00+00:00"},
      {"whole second", {1'748'781'296, 0}, "2025-06-01T12:34:56+00:00"},
      {"milliseconds", {1'748'781'296, 789'000'000}, "2025-06-01T12:34:56.789+00:00"},
      {"leading zero milliseconds", {1'748'781'296, 5'000'000}, "2025-06-01T12:34:56.005+00:00"},
      {"microseconds", {1'748'781'296, 789'012'000}, "2025-06-01T12:34:56.789012+00:00"},
      {"100 ns ticks", {1'748'781'296, 789'012'300}, "2025-06-01T12:34:56.789012300+00:00"},
      {"one nanosecond", {1'748'781'296, 1}, "2025-06-01T12:34:56.000000001+00:00"},
      {"before 1970", {-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00"},
      {"leap day", {1'709'208'000, 0}, "2024-02-29T12:00:00+00:00"},
      {"day after 1900's non-leap February", {-2'203'891'200, 0}, "1900-03-01T00:00:00+00:00"},
      {"leap second", {k2016LastSecond, 1'000'000'000}, "2016-12-31T23:59:60+00:00"},
      {"inside leap second", {k2016LastSecond, 1'500'000'000}, "2016-12-31T23:59:60.500+00:00"},
      {"year zero", {-62'167'219'200, 0}, "0000-01-01T00:00:00+00:00"},
      {"year -1", {-62'167'219'201, 0}, "-0001-12-31T23:59:59+00:00"},
      {"year 9999", {253'402'300'799, 0}, "9999-12-31T23:59:59+00:00"},
      {"year 10000", {253'402'300'800, 0}, "+10000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::format_rfc3339(c.instant), c.text);
  }
}

// A clock reading splits into a whole second taken downward plus a forward fraction, so -1 ns
// becomes second -1 with 999'999'999 ns.
TEST(FormatRfc3339, FormatsClockReadings) {
  const support::Clock::SystemTime time{1'748'781'296s + 789'012'300ns};
  EXPECT_EQ(support::format_rfc3339(time), "2025-06-01T12:34:56.789012300+00:00");
  // Before 1970 the sub-second part still counts forward from the second.
  const support::Clock::SystemTime early{-1ns};
  EXPECT_EQ(support::format_rfc3339(early), "1969-12-31T23:59:59.999999999+00:00");
}

// normalize_rfc3339 parses and writes the result back in UTC, subtracting the offset:
// 14:34:56+02:00 gives 12:34:56, and 20:00:00-05:30 gains five and a half hours, crossing into the
// next day and year.
TEST(ParseRfc3339, ReadsTheAcceptedFormsAndConvertsToUtc) {
  struct Case {
    const char* name;
    const char* input;
    const char* written;
  };
  // Digits past the ninth fraction digit are dropped, not rounded. A leap second stays second 60
  // even when its offset moves it back into the previous day.
  const Case cases[] = {
      {"positive offset", "2025-06-01T14:34:56+02:00", "2025-06-01T12:34:56+00:00"},
      {"Z with milliseconds", "2025-06-01T12:34:56.789Z", "2025-06-01T12:34:56.789+00:00"},
      {"lower-case t and z", "2025-06-01t12:34:56z", "2025-06-01T12:34:56+00:00"},
      {"space separator", "2025-06-01 12:34:56+00:00", "2025-06-01T12:34:56+00:00"},
      {"negative offset crosses midnight", "2025-12-31T20:00:00-05:30",
       "2026-01-01T01:30:00+00:00"},
      {"minus zero offset", "2025-06-01T12:34:56-00:00", "2025-06-01T12:34:56+00:00"},
      {"largest offset", "2025-06-01T00:00:00+23:59", "2025-05-31T00:01:00+00:00"},
      {"one fraction digit", "2025-06-01T12:34:56.5Z", "2025-06-01T12:34:56.500+00:00"},
      {"fraction of zeros", "2025-06-01T12:34:56.000Z", "2025-06-01T12:34:56+00:00"},
      {"digits after the ninth ignored", "2025-06-01T12:34:56.123456789999Z",
       "2025-06-01T12:34:56.123456789+00:00"},
      {"leap day", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {"leap second", "2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"},
      {"leap second with offset", "2017-01-01T00:59:60.25+01:00", "2016-12-31T23:59:60.250+00:00"},
      {"year zero moved back", "0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00+00:00"},
      {"year 9999 moved on", "9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = support::normalize_rfc3339(c.input);
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(written.value(), c.written);
  }
}

// Each message must contain the reason, with columns counted from 1. The cases fix that the year
// is exactly four unsigned digits, that the offset needs a colon and an hour below 24, and that
// second 60 is allowed but 61 is not.
TEST(ParseRfc3339, RejectsWhatIsNotTheReadForm) {
  struct Case {
    const char* name;
    const char* input;
    const char* reason;  // a part of the error text
  };
  const Case cases[] = {
      {"empty", "", "expected 4-digit year at column 1"},
      {"no offset", "2025-06-01T12:34:56", "expected an offset ('Z' or '+hh:mm') at column 20"},
      {"no offset after fraction", "2025-06-01T12:34:56.5", "expected an offset"},
      {"text after offset", "2025-06-01T12:34:56Z ",
       "unexpected text after the offset at column 21"},
      {"five-digit year", "20250-06-01T12:34:56Z", "expected '-' after the year at column 5"},
      {"signed year", "+2025-06-01T12:34:56Z", "expected 4-digit year at column 1"},
      {"one-digit month", "2025-6-01T12:34:56Z", "expected 2-digit month at column 6"},
      {"other separator", "2025-06-01_12:34:56Z", "expected 'T', 't' or ' ' between date and time"},
      {"no seconds", "2025-06-01T12:34Z", "expected ':' after the minute at column 17"},
      {"empty fraction", "2025-06-01T12:34:56.Z", "expected a digit after '.' at column 21"},
      {"comma fraction", "2025-06-01T12:34:56,5Z", "expected an offset"},
      {"offset without colon", "2025-06-01T12:34:56+0200", "expected ':' in the offset"},
      {"offset of hours only", "2025-06-01T12:34:56+02", "expected ':' in the offset"},
      {"offset of 24 hours", "2025-06-01T12:34:56+24:00", "offset hour 24 is out of range"},
      {"offset minute 60", "2025-06-01T12:34:56+02:60", "offset minute 60 is out of range"},
      {"month 0", "2025-00-01T12:34:56Z", "month 0 is out of range"},
      {"month 13", "2025-13-01T12:34:56Z", "month 13 is out of range"},
      {"day 0", "2025-06-00T12:34:56Z", "day 0 is out of range"},
      {"31 June", "2025-06-31T12:34:56Z", "day 31 is out of range"},
      {"29 February of a common year", "2025-02-29T12:34:56Z", "day 29 is out of range"},
      {"29 February 1900", "1900-02-29T12:34:56Z", "day 29 is out of range"},
      {"hour 24", "2025-06-01T24:00:00Z", "hour 24 is out of range"},
      {"minute 60", "2025-06-01T12:60:00Z", "minute 60 is out of range"},
      {"second 61", "2025-06-01T12:34:61Z", "second 61 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = support::parse_rfc3339(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(c.reason), std::string::npos)
        << parsed.error().message();
  }
}

// A short input such as these nine bytes is quoted in the message, but a 100-byte input is
// described only by its length.
TEST(ParseRfc3339, ErrorQuotesShortInputOnly) {
  auto short_input = support::parse_rfc3339("yesterday");
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().message(),
            "invalid RFC 3339 date-time \"yesterday\": expected 4-digit year at column 1");

  auto long_input = support::parse_rfc3339(std::string(100, 'x'));
  ASSERT_FALSE(long_input);
  EXPECT_EQ(long_input.error().message(),
            "invalid RFC 3339 date-time (100 bytes): expected 4-digit year at column 1");
}

// Every instant from year 0 to 9999 survives writing and reading, whatever its
// fraction: this checks the calendar arithmetic in both directions.
TEST(ParseRfc3339, ReadsBackWhatTheWriterWrote) {
  // These are the first second of year 0 and the last second of year 9999, the same values as in
  // the year cases above.
  constexpr std::int64_t kYearZero = -62'167'219'200;
  constexpr std::int64_t kEndOf9999 = 253'402'300'799;
  // A fixed seed makes every run draw the same 20'000 instants, so a failure can be repeated.
  std::mt19937_64 random(20250601);
  std::uniform_int_distribution<std::int64_t> seconds(kYearZero, kEndOf9999);
  std::uniform_int_distribution<std::uint32_t> nanoseconds(0, 999'999'999);
  for (int i = 0; i < 20'000; ++i) {
    UtcInstant instant{seconds(random), nanoseconds(random)};
    // With i modulo 4, a quarter of the instants are whole seconds, a quarter whole milliseconds,
    // a quarter whole microseconds, and the rest keep full nanoseconds, so every fraction width
    // the writer picks is read back.
    switch (i % 4) {  // cover every fraction width
      case 0:
        instant.nanoseconds = 0;
        break;
      case 1:
        instant.nanoseconds -= instant.nanoseconds % 1'000'000;
        break;
      case 2:
        instant.nanoseconds -= instant.nanoseconds % 1'000;
        break;
      default:
        break;
    }
    const std::string text = support::format_rfc3339(instant);
    auto parsed = support::parse_rfc3339(text);
    // ASSERT stops at the first failing instant and prints its text, instead of reporting
    // thousands of failures.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().full();
    ASSERT_EQ(parsed.value(), instant) << text;
  }
}

// A leap second must sort after the last millisecond of second 59 and before the next day's first
// second.
TEST(UtcInstant, LeapSecondSortsBetweenItsNeighbours) {
  auto before = support::parse_rfc3339("2016-12-31T23:59:59.999Z");
  auto leap = support::parse_rfc3339("2016-12-31T23:59:60Z");
  auto after = support::parse_rfc3339("2017-01-01T00:00:00Z");
  ASSERT_TRUE(before && leap && after);
  EXPECT_LT(before.value(), leap.value());
  EXPECT_LT(leap.value(), after.value());
}

}  // namespace
