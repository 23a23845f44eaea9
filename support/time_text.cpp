/*
 * Converts between clock readings, a seconds-plus-nanoseconds UTC instant, and RFC 3339 text.
 * Formatting splits Unix seconds into a day count and a second of the day, turns the days into a
 * Gregorian date with civil_from_days, and writes the fixed-width fields digit by digit. Parsing
 * walks the text once with the Reader cursor, reads every field before checking any range, then
 * folds date, time and offset into Unix seconds through days_from_civil. A leap second travels as
 * nanoseconds of one billion or more in both directions. Errors name the expected field and a
 * one-based column, and echo the text only when it is short.
 */
#include "support/time_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace support {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, valid for any year an
// int64 count of seconds can reach. After Howard Hinnant's `days_from_civil`.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so the leap day falls at the end of the year and January and
  // February belong to the year before. Example: 2000-02-29 becomes year 1999, shifted month 11,
  // day_of_year (153*11+2)/5 + 28 = 365.
  year -= month <= 2 ? 1 : 0;
  // An era is a 400-year cycle of 146097 days. Subtracting 399 first makes the division round down
  // for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // (153*m+2)/5 is the number of days before shifted month m: 0 for March, 31 for April.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Shifts the origin from 0000-03-01 to the Unix epoch. For 1970-01-01, era 4 gives 584388 and
  // day_of_era gives 135080; their sum, 719468, cancels to 0.
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

// Writes `value` as exactly `width` decimal digits at `at`; returns the end.
char* put_digits(char* at, std::uint32_t value, int width) {
  // Digits are filled from the right, so higher digits past `width` are dropped: 12345 at width 4
  // gives "2345".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

CivilDate civil_from_days(std::int64_t days) {
  // This inverts days_from_civil. It moves day 0 to 0000-03-01, then splits the days into eras
  // with floor division; the 146096 subtraction handles negative counts.
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  // The corrections for leap days every 4, 100 and 400 years let a plain division by 365 yield the
  // year within the era.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // This inverts the month formula: day_of_year 0..30 gives 0 (March), and 31 gives 1, since
  // (5*31+2)/153 = 1.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // March is 0
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February were counted at the end of the previous March-based year, so their year
  // goes up by one.
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Gregorian rule: 2000 is a leap year and 1900 is not. The remainders also work for negative
// years.
bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already lie in 1..12, because it indexes kDays. parse_rfc3339 checks the month
  // range before calling this.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Longer inputs are not echoed in errors: the text may come from a peer.
constexpr std::size_t kMaxEchoedLength = 64;

// A cursor over the text being read; each step reports what it expected.
class Reader {
 public:
  // The Reader keeps a view, so the text must outlive it.
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // peek() returns '\0' past the end, which fails every digit and character test, so running out
  // of text is reported as the wrong character.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `count` decimal digits, describing a `what`; an error points at
  // the field's first column.
  Result<unsigned> number(std::size_t count, std::string_view what) {
    // The reported column is the field's first column, even when a later digit is the bad one.
    const std::size_t start = pos_;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') {
        return error(fmt::format("expected {}-digit {} at column {}", count, what, start + 1));
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      skip();
    }
    return value;
  }

  Result<void> expect(char wanted, std::string_view description) {
    if (peek() != wanted) return fail(fmt::format("expected {}", description));
    skip();
    return success();
  }

  // fail() adds the current column, and error() adds the prefix and the echoed text or its length.
  Error fail(std::string_view what) const {
    return error(fmt::format("{} at column {}", what, pos_ + 1));
  }

  Error error(std::string_view what) const {
    // Longer text is reported by its length only.
    if (text_.size() > kMaxEchoedLength) {
      return Error(fmt::format("invalid RFC 3339 date-time ({} bytes): {}", text_.size(), what));
    }
    return Error(fmt::format("invalid RFC 3339 date-time \"{}\": {}", text_, what));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<void> check_range(const Reader& reader, unsigned value, unsigned low, unsigned high,
                         std::string_view what) {
  if (value < low || value > high) {
    return failure(reader.error(fmt::format("{} {} is out of range", what, value)));
  }
  return success();
}

// The fraction after the decimal point, in nanoseconds; digits past the ninth
// are read and dropped.
Result<std::uint32_t> read_fraction(Reader& reader) {
  // At least one digit must follow the '.'.
  const char first = reader.peek();
  if (first < '0' || first > '9') return failure(reader.fail("expected a digit after '.'"));
  std::uint32_t value = 0;
  int digits = 0;
  for (char c = reader.peek(); c >= '0' && c <= '9'; c = reader.peek()) {
    // Digits beyond the ninth are still skipped, so that the offset that follows is found.
    if (digits < 9) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      ++digits;
    }
    reader.skip();
  }
  // Scales to nanoseconds: ".5" reads as 5 and becomes 500000000.
  for (; digits < 9; ++digits) value *= 10;
  return value;
}

// The offset from UTC in seconds, east positive.
Result<std::int64_t> read_offset(Reader& reader) {
  const char c = reader.peek();
  if (c == 'Z' || c == 'z') {
    reader.skip();
    return 0;
  }
  if (c != '+' && c != '-') return failure(reader.fail("expected an offset ('Z' or '+hh:mm')"));
  reader.skip();
  TRY(auto hours, reader.number(2, "offset hour"));
  TRY(reader.expect(':', "':' in the offset"));
  TRY(auto minutes, reader.number(2, "offset minute"));
  // Ranges are checked only after both fields are read, so a bad ':' or digit is reported first.
  TRY(check_range(reader, hours, 0, 23, "offset hour"));
  TRY(check_range(reader, minutes, 0, 59, "offset minute"));
  // "+05:30" gives 19800, and '-' negates it.
  const std::int64_t seconds = static_cast<std::int64_t>(hours) * 3600 + minutes * 60;
  return c == '-' ? -seconds : seconds;
}

}  // namespace

// The count is split by kNanosecondsPerSecond with truncating division, and one second is borrowed
// when the remainder is negative. Example: -1500000000 gives seconds -2 and nanoseconds 500000000.
UtcInstant to_utc_instant(Clock::SystemTime time) {
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / kNanosecondsPerSecond;
  std::int64_t nanoseconds = count % kNanosecondsPerSecond;
  if (nanoseconds < 0) {
    nanoseconds += kNanosecondsPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(nanoseconds)};
}

std::string format_rfc3339(UtcInstant instant) {
  // Floor division again: seconds -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59.
  std::int64_t days = instant.seconds / kSecondsPerDay;
  std::int64_t second_of_day = instant.seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto hour = static_cast<unsigned>(second_of_day / 3600);
  const auto minute = static_cast<unsigned>(second_of_day / 60 % 60);
  auto second = static_cast<unsigned>(second_of_day % 60);
  std::uint32_t fraction = instant.nanoseconds;
  // Nanoseconds from 1e9 up to 2e9 turn second 59 into 60.
  if (fraction >= kNanosecondsPerSecond) {  // inside the leap second after second 59
    fraction -= kNanosecondsPerSecond;
    second += 1;
  }

  // Every stored event is stamped with this text, so the fixed-width fields
  // are written digit by digit rather than through a format string.
  std::string out;
  // Years 0..9999 get exactly four digits. Any other year goes through fmt with a sign and zero
  // padding to width 5, so -1 gives "-0001" and 10000 gives "+10000".
  if (date.year >= 0 && date.year <= 9999) {
    out.resize(4);
    put_digits(out.data(), static_cast<std::uint32_t>(date.year), 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", date.year);
  }
  // The separators are fixed in the template and put_digits fills the zero slots. 15 fixed
  // characters, '.', 9 digits and 6 offset characters need 31 bytes.
  char rest[32] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  put_digits(rest + 1, date.month, 2);
  put_digits(rest + 4, date.day, 2);
  put_digits(rest + 7, hour, 2);
  put_digits(rest + 10, minute, 2);
  put_digits(rest + 13, second, 2);
  char* end = rest + 15;
  if (fraction != 0) {
    *end++ = '.';
    // Picks the shortest exact width of 3, 6 or 9 digits: 345000000 gives ".345", 345600000 gives
    // ".345600", and 1 gives ".000000001".
    if (fraction % 1'000'000 == 0) {
      end = put_digits(end, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      end = put_digits(end, fraction / 1'000, 6);
    } else {
      end = put_digits(end, fraction, 9);
    }
  }
  for (const char c : std::string_view("+00:00")) *end++ = c;
  out.append(rest, static_cast<std::size_t>(end - rest));
  return out;
}

std::string format_rfc3339(Clock::SystemTime time) { return format_rfc3339(to_utc_instant(time)); }

Result<UtcInstant> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  // Exactly four digits are read, so the year is always 0..9999 here.
  TRY(auto year, reader.number(4, "year"));
  TRY(reader.expect('-', "'-' after the year"));
  TRY(auto month, reader.number(2, "month"));
  TRY(reader.expect('-', "'-' after the month"));
  TRY(auto day, reader.number(2, "day"));
  const char separator = reader.peek();
  if (separator != 'T' && separator != 't' && separator != ' ') {
    return failure(reader.fail("expected 'T', 't' or ' ' between date and time"));
  }
  reader.skip();
  TRY(auto hour, reader.number(2, "hour"));
  TRY(reader.expect(':', "':' after the hour"));
  TRY(auto minute, reader.number(2, "minute"));
  TRY(reader.expect(':', "':' after the minute"));
  TRY(auto second, reader.number(2, "second"));
  std::uint32_t fraction = 0;
  if (reader.peek() == '.') {
    reader.skip();
    TRY(fraction, read_fraction(reader));
  }
  TRY(auto offset, read_offset(reader));
  if (!reader.at_end()) return failure(reader.fail("unexpected text after the offset"));

  // Ranges are checked only after the whole syntax is accepted, so a syntax error is reported
  // ahead of any range error. The month is checked first because days_in_month indexes by it.
  TRY(check_range(reader, month, 1, 12, "month"));
  TRY(check_range(reader, day, 1, days_in_month(year, month), "day"));
  TRY(check_range(reader, hour, 0, 23, "hour"));
  TRY(check_range(reader, minute, 0, 59, "minute"));
  // Second 60 is accepted in any minute and at any offset.
  TRY(check_range(reader, second, 0, 60, "second"));

  // Second 60 is kept as second 59 plus a whole second of nanoseconds; offsets
  // are whole minutes, so it stays the last second of a minute in UTC too.
  const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                             static_cast<std::int64_t>(hour) * 3600 + minute * 60 +
                             std::min(second, 59u);
  // The fraction is at most 999999999, so adding a second keeps it below 2e9, which fits in
  // uint32.
  if (second == 60) fraction += kNanosecondsPerSecond;
  return UtcInstant{local - offset, fraction};
}

// "2016-12-31t23:59:60.5Z" comes back as "2016-12-31T23:59:60.500+00:00". Offsets are folded into
// UTC and the separator becomes 'T'.
Result<std::string> normalize_rfc3339(std::string_view text) {
  TRY(auto instant, parse_rfc3339(text));
  return format_rfc3339(instant);
}

}  // namespace support
