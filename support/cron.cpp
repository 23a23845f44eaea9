/*
 * Turns five-field cron text into bitsets and searches forward for the next matching local time.
 * parse splits the text on blanks and parses each word into a bit vector sized from the matching
 * kFields row. It then copies the bits into the schedule, folding day of week 7 onto Sunday.
 * next_after walks calendar days from the reference's local date and skips days whose month or day
 * fields fail, then scans that day's hours and minutes in order. Each candidate wall time becomes
 * an instant through earliest_instant, and the first one strictly after the reference is returned.
 */
#include "support/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <optional>
#include <vector>

namespace support {
namespace {

// One row of kFields: name goes into error messages, and low and high bound the values inclusively
// and size the bit vector that parse builds.
struct FieldSpec {
  const char* name;
  int low;
  int high;
  const char* const* names;  // `high - low + 1` lower-case names from `low`, or null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kFields[] = {
    {"minute", 0, 59, nullptr},      {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr}, {"month", 1, 12, kMonthNames},
    {"day of week", 0, 7, kDayNames},
};

// Reads a decimal number or, where the field has names, a three-letter name; range checks are left
// to the caller. Example: "Mar" in the month field lowers to "mar" at index 2, giving 1 + 2 = 3.
std::optional<int> read_value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    int value = 0;
    for (const char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
      // Stopping past 1000 keeps a long digit string from overflowing int; any such value fails
      // the caller's range check anyway.
      if (value > 1000) return std::nullopt;
    }
    return value;
  }
  if (spec.names == nullptr || text.size() != 3) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // FieldSpec carries no table length, so the length is chosen by which table this is.
  const int count = spec.names == kDayNames ? 7 : 12;
  for (int i = 0; i < count; ++i) {
    if (lower == spec.names[i]) return spec.low + i;
  }
  return std::nullopt;
}

// Sets in `bits` (indexed by value) every value `text` names.
Result<void> parse_field(std::string_view text, const FieldSpec& spec, std::vector<bool>& bits) {
  // The message quotes both the whole field and the offending item.
  const auto bad = [&](std::string_view item, std::string_view why) {
    return failure(fmt::format("invalid {} field \"{}\": {} in \"{}\"", spec.name, text, why, item));
  };
  std::size_t start = 0;
  // After the last item start becomes text.size() + 1, which ends the loop. Using <= lets a
  // trailing comma yield a final empty item, which is rejected: "1,2," gives "1", "2", then "".
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) return bad(item, "empty item");

    std::string_view range = item;
    int step = 1;
    bool has_step = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      // A spec without names accepts only digits as a step. Zero is rejected because the
      // bit-setting loop would never advance.
      const auto parsed = read_value(item.substr(slash + 1), FieldSpec{"", 0, 0, nullptr});
      if (!parsed || *parsed == 0) return bad(item, "the step must be a positive number");
      step = *parsed;
      has_step = true;
    }
    int low = spec.low;
    int high = spec.high;
    if (range != "*") {
      const std::size_t dash = range.find('-');
      const auto first = read_value(range.substr(0, dash), spec);
      if (!first) return bad(item, "not a value");
      low = *first;
      if (dash != std::string_view::npos) {
        const auto last = read_value(range.substr(dash + 1), spec);
        if (!last) return bad(item, "not a value");
        high = *last;
      } else if (!has_step) {
        high = low;
      }
      // This check keeps every index within the vector, sized spec.high + 1, because read_value
      // accepts numbers up to 1000.
      if (low < spec.low || high > spec.high) {
        return bad(item, fmt::format("values run from {} to {}", spec.low, spec.high));
      }
      if (low > high) return bad(item, "the range runs backwards");
    }
    for (int value = low; value <= high; value += step) bits[static_cast<std::size_t>(value)] = true;
  }
  return success();
}

// Any run of white space separates words, and leading or trailing blanks add none, so "  0  12 * *
// *" yields five words.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// The earliest instant at which the local clock reads `wall` (seconds 0), or
// none when the clock skips that time. Both readings of a repeated time are
// tried, with and without daylight saving, and the earlier one wins.
std::optional<std::time_t> earliest_instant(const std::tm& wall) {
  std::optional<std::time_t> best;
  // Flags 0 and 1 try each reading of a repeated time, and -1 lets mktime choose. A time inside a
  // gap is normalised by mktime to another wall time, so the round-trip comparison below rejects
  // it.
  for (const int isdst : {0, 1, -1}) {
    std::tm probe = wall;
    probe.tm_isdst = isdst;
    const std::time_t instant = std::mktime(&probe);
    // mktime returns -1 when it cannot represent the time.
    if (instant == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&instant, &back) == nullptr) continue;
    if (back.tm_year != wall.tm_year || back.tm_mon != wall.tm_mon || back.tm_mday != wall.tm_mday ||
        back.tm_hour != wall.tm_hour || back.tm_min != wall.tm_min || back.tm_sec != 0) {
      continue;
    }
    if (!best || instant < *best) best = instant;
  }
  return best;
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view text) {
  const auto words = split_blanks(text);
  if (words.size() != 5) {
    return failure(fmt::format(
        "expected 5 fields (minute, hour, day of month, month, day of week), found {} in \"{}\"",
        words.size(), text));
  }
  CronSchedule schedule;
  std::array<std::vector<bool>, 5> bits;
  for (std::size_t i = 0; i < 5; ++i) {
    // Sizing each vector high + 1 lets values index it directly; day of week gets 8 entries so
    // that 7 can be set.
    bits[i].assign(static_cast<std::size_t>(kFields[i].high) + 1, false);
    TRY(parse_field(words[i], kFields[i], bits[i]));
  }
  for (int v = 0; v < 60; ++v) schedule.minutes_[v] = bits[0][v];
  for (int v = 0; v < 24; ++v) schedule.hours_[v] = bits[1][v];
  for (int v = 1; v <= 31; ++v) schedule.month_days_[v] = bits[2][v];
  for (int v = 1; v <= 12; ++v) schedule.months_[v] = bits[3][v];
  for (int v = 0; v <= 7; ++v) {
    if (bits[4][v]) schedule.week_days_[v % 7] = true;
  }
  schedule.month_day_restricted_ = words[2].front() != '*';
  schedule.week_day_restricted_ = words[4].front() != '*';
  return schedule;
}

// Example: "0 0 1 * 1" has both fields restricted and fires on the 1st and on every Monday. "0 0 1
// * *" needs the 1st, and its week-day set is full, so that test always passes.
bool CronSchedule::day_matches(int month_day, int week_day) const {
  const bool by_month_day = month_days_[static_cast<std::size_t>(month_day)];
  const bool by_week_day = week_days_[static_cast<std::size_t>(week_day)];
  if (month_day_restricted_ && week_day_restricted_) return by_month_day || by_week_day;
  return by_month_day && by_week_day;
}

Result<CronSchedule::Time> CronSchedule::next_after(Time after) const {
  using namespace std::chrono;
  // sys_seconds counts seconds since the Unix epoch, the reading localtime_r takes as a time_t.
  const std::time_t reference = after.time_since_epoch().count();
  std::tm now{};
  if (localtime_r(&reference, &now) == nullptr) return failure("the reference time is out of range");

  // Candidates are whole wall-clock minutes from the one after the
  // reference's minute; each is then checked as an instant, so a clock change
  // that moves the wall clock back cannot yield a time at or before `after`.
  const sys_days first_day =
      sys_days(year{now.tm_year + 1900} / month{static_cast<unsigned>(now.tm_mon + 1)} /
               day{static_cast<unsigned>(now.tm_mday)});
  // At 23:59 this is 1440, so from / 60 is 24, the hour loop does not run, and the search moves to
  // the next day.
  const int first_minute = now.tm_hour * 60 + now.tm_min + 1;
  // 366 days per year over kSearchYears bounds the walk to 3294 days past the reference date.
  const sys_days last_day = first_day + days{366 * kSearchYears};
  for (sys_days date = first_day; date <= last_day; date += days{1}) {
    const year_month_day ymd{date};
    if (!months_[static_cast<unsigned>(ymd.month())]) continue;
    // c_encoding numbers Sunday 0, the same as week_days_.
    const int week_day = static_cast<int>(weekday{date}.c_encoding());
    if (!day_matches(static_cast<int>(static_cast<unsigned>(ymd.day())), week_day)) continue;
    // Only the first day starts partway through; later days start at midnight. Example: a
    // reference at 10:59 gives 660, so the first day resumes at 11:00.
    const int from = date == first_day ? first_minute : 0;
    for (int hour = from / 60; hour < 24; ++hour) {
      if (!hours_[static_cast<std::size_t>(hour)]) continue;
      for (int minute = hour == from / 60 ? from % 60 : 0; minute < 60; ++minute) {
        if (!minutes_[static_cast<std::size_t>(minute)]) continue;
        std::tm wall{};
        wall.tm_year = static_cast<int>(ymd.year()) - 1900;
        wall.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
        wall.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
        wall.tm_hour = hour;
        wall.tm_min = minute;
        const auto instant = earliest_instant(wall);
        // An empty result means the zone skips that minute, so it is passed over; an instant at or
        // before the reference is passed over too.
        if (instant && *instant > reference) return Time(seconds(*instant));
      }
    }
  }
  return failure(fmt::format("no next occurrence within {} years", kSearchYears));
}

}  // namespace support
