/*
 * Tests CronSchedule: parse reads a five-field expression (minute, hour, day of month, month, day
 * of week) or returns an error that names the field at fault, and next_after gives the first
 * matching instant strictly after a reference time. Schedules are matched against local wall-clock
 * time taken from TZ, while the times passed in and returned are UTC. The fixture sets TZ to fixed
 * rules for each test and puts the old value back afterwards.
 */
#include "support/cron.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using support::CronSchedule;

// Central European time, with its rules written out so that no zone database
// is needed: 2026's clocks go forward on March 29 at 02:00 (02:00 to 02:59
// never happen) and back on October 25 at 03:00 (02:00 to 02:59 happen twice).
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class CronLocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ leaves saved_ empty, and TearDown then unsets TZ again instead of setting it to
    // an empty string; tzset makes the C library read the new value.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", kZone, 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Builds a UTC time point from calendar fields by adding hours and minutes to midnight of that
// day.
CronSchedule::Time utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi};
}

TEST_F(CronLocalZone, FindsTheFirstMatchStrictlyAfterTheReference) {
  struct Case {
    const char* name;
    const char* schedule;
    CronSchedule::Time after;
    std::optional<CronSchedule::Time> next;  // nullopt: no next occurrence
  };
  const auto wed_1002 = utc(2026, 6, 10, 8, 2);  // Wednesday 10:02 summer time
  // Worked example: in summer local time is UTC plus two hours, so "0 9-17/4" fires at 9, 13 and
  // 17 local, and the first of these after 10:02 is 13:00, which is 11:00 UTC. Two restricted day
  // fields match when either one matches, but a day-of-month field that starts with * must match
  // together with the day of week.
  const Case cases[] = {
      {"every five minutes", "*/5 * * * *", wed_1002, utc(2026, 6, 10, 8, 5)},
      {"a reference on an occurrence does not count", "*/5 * * * *", utc(2026, 6, 10, 8, 5),
       utc(2026, 6, 10, 8, 10)},
      {"a second after the reference's minute still counts the next minute", "* * * * *",
       utc(2026, 6, 10, 8, 5) + seconds{59}, utc(2026, 6, 10, 8, 6)},
      {"a stepped range of hours", "0 9-17/4 * * *", wed_1002, utc(2026, 6, 10, 11, 0)},
      {"a start with a step runs to the end", "50 22/1 * * *", wed_1002, utc(2026, 6, 10, 20, 50)},
      {"a list", "7,3 10 * * *", wed_1002, utc(2026, 6, 10, 8, 3)},
      {"month and day names, any case", "15 12 * JUL mon", wed_1002, utc(2026, 7, 6, 10, 15)},
      {"a month range by name", "0 0 1 aug-sep *", wed_1002, utc(2026, 7, 31, 22, 0)},
      {"Sunday as 7", "0 8 * * 7", wed_1002, utc(2026, 6, 14, 6, 0)},
      {"both day fields restricted: a Friday matches", "0 0 13 * fri", wed_1002,
       utc(2026, 6, 11, 22, 0)},
      {"both day fields restricted: the 13th matches", "0 0 13 * fri", utc(2026, 6, 12, 10, 0),
       utc(2026, 6, 12, 22, 0)},
      {"a day-of-month field starting with * needs both", "0 0 */2 * fri", wed_1002,
       utc(2026, 6, 18, 22, 0)},
      {"February 29", "0 0 29 2 *", wed_1002, utc(2028, 2, 28, 23, 0)},
      {"the wall clock is local winter time", "0 12 1 1 *", wed_1002, utc(2027, 1, 1, 11, 0)},
      {"a skipped local time never fires", "30 2 * * *", utc(2026, 3, 28, 11, 0),
       utc(2026, 3, 30, 0, 30)},
      {"a repeated local time fires at its first pass", "30 2 * * *", utc(2026, 10, 24, 22, 0),
       utc(2026, 10, 25, 0, 30)},
      {"a repeated local time fires once", "30 2 * * *", utc(2026, 10, 25, 0, 30),
       utc(2026, 10, 26, 1, 30)},
      {"from inside the second pass the first pass is already over", "45 2 * * *",
       utc(2026, 10, 25, 1, 40), utc(2026, 10, 26, 1, 45)},
      {"a date that never comes", "0 0 30 2 *", wed_1002, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = CronSchedule::parse(c.schedule);
    ASSERT_TRUE(schedule.has_value()) << schedule.error().full();
    const auto next = schedule.value().next_after(c.after);
    if (!c.next) {
      ASSERT_FALSE(next.has_value());
      // Dates that can never come are reported after a bounded search instead of looping forever.
      EXPECT_EQ(next.error().message(), "no next occurrence within 9 years");
      continue;
    }
    ASSERT_TRUE(next.has_value()) << next.error().full();
    EXPECT_EQ(next.value(), *c.next);
  }
}

TEST(CronScheduleParse, RefusesWhatIsNotFiveValidFields) {
  struct Case {
    const char* name;
    const char* schedule;
    const char* message;
  };
  const Case cases[] = {
      {"four fields", "* * * *",
       "expected 5 fields (minute, hour, day of month, month, day of week), found 4 in \"* * * *\""},
      {"six fields", "0 * * * * *", nullptr},
      {"a nickname", "@hourly", nullptr},
      {"minute out of range", "60 * * * *",
       "invalid minute field \"60\": values run from 0 to 59 in \"60\""},
      {"day of month zero", "0 0 0 * *", nullptr},
      {"a backwards range", "0 5-2 * * *",
       "invalid hour field \"5-2\": the range runs backwards in \"5-2\""},
      {"a zero step", "*/0 * * * *", nullptr},
      {"an empty list item", "1,,2 * * * *", nullptr},
      {"a day name in the month field", "0 0 * mon *", nullptr},
      {"an unknown name", "0 0 * * funday", nullptr},
      {"day of week 8", "0 0 * * 8", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = CronSchedule::parse(c.schedule);
    ASSERT_FALSE(parsed.has_value());
    // Cases with a nullptr message only check that the text is refused; the others also pin the
    // exact wording.
    if (c.message != nullptr) {
      EXPECT_EQ(parsed.error().message(), c.message);
    }
  }
}

}  // namespace
