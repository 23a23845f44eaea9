#pragma once
// Cron expressions: the standard five fields, evaluated in local time.
//
// Fields, in order: minute (0-59), hour (0-23), day of month (1-31), month
// (1-12 or jan..dec), day of week (0-7 with 0 and 7 both Sunday, or sun..sat).
// Each field is a comma-separated list of items; an item is `*`, a value or a
// range `a-b`, optionally followed by `/step`; `a/step` runs from `a` to the
// field's end. Names are case-insensitive. Fields are separated by blanks.
//
// Day rule, as cron has always had it: when both day fields are restricted
// (neither begins with `*`), a day matches when either matches; otherwise both
// must.
//
// Evaluation is on the local wall clock through `localtime_r`/`mktime`, so the
// zone's clock changes apply: a wall-clock time skipped by a change never
// fires, and one that occurs twice fires once, at its first occurrence. The
// search for the next time looks at most `kSearchYears` ahead (enough for a
// February 29 across a century year) and then reports that there is none.

#include <bitset>
#include <chrono>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

class CronSchedule {
 public:
  using Time = std::chrono::sys_seconds;

  static constexpr int kSearchYears = 9;

  // Reads `text`; the error names the field and what is wrong with it.
  static Result<CronSchedule> parse(std::string_view text);

  // The first matching time strictly after `after`, on the local clock; fails
  // with "no next occurrence within 9 years" when the search runs out.
  Result<Time> next_after(Time after) const;

 private:
  CronSchedule() = default;

  bool day_matches(int month_day, int week_day) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> month_days_;  // 1-31
  std::bitset<13> months_;      // 1-12
  std::bitset<7> week_days_;    // 0-6, Sunday first
  bool month_day_restricted_ = false;
  bool week_day_restricted_ = false;
};

}  // namespace support
