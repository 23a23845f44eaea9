/*
 * Parses duration text into whole seconds plus nanoseconds, and compares or subtracts such
 * durations against `std::chrono` values without overflowing. `parse_duration` walks the text one
 * term at a time and looks each unit name up in `kUnits`. It turns the whole part and any fraction
 * into nanoseconds in 128-bit arithmetic and adds the terms, refusing any total above
 * `kMaxTotalNanos`. `fraction_nanos` uses a gcd to decide whether a fraction reduces exactly to
 * the unit's grain. The three clock helpers widen a `Duration` to 128 bits before comparing or
 * subtracting, then clamp to the range of the `std::chrono` type.
 */
#include "support/duration.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>

namespace support {
namespace {

using U128 = unsigned __int128;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// The longest duration: every second a `Duration` can count, and the
// nanoseconds below the next one.
constexpr U128 kMaxTotalNanos =
    static_cast<U128>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSecond +
    (kNanosPerSecond - 1);

// The grain a unit's fraction must reduce to exactly: none admits no fraction at all,
// whole_nanoseconds needs an integral nanosecond count, and whole_seconds needs an integral second
// count.
enum class FractionRule { none, whole_nanoseconds, whole_seconds };

struct Unit {
  std::string_view name;
  U128 nanos;
  FractionRule fraction;
};

constexpr U128 seconds(std::uint64_t count) { return static_cast<U128>(count) * kNanosPerSecond; }

// `find_unit` scans this table in order and compares names byte for byte, so lookup is
// case-sensitive and "M" (month) and "m" (minute) are distinct entries.
constexpr Unit kUnits[] = {
    {"ns", 1, FractionRule::none},
    {"nsec", 1, FractionRule::none},
    {"nanos", 1, FractionRule::none},
    {"us", 1'000, FractionRule::whole_nanoseconds},
    {"\xC2\xB5s", 1'000, FractionRule::whole_nanoseconds},
    {"usec", 1'000, FractionRule::whole_nanoseconds},
    {"ms", 1'000'000, FractionRule::whole_nanoseconds},
    {"msec", 1'000'000, FractionRule::whole_nanoseconds},
    {"millis", 1'000'000, FractionRule::whole_nanoseconds},
    {"s", seconds(1), FractionRule::whole_nanoseconds},
    {"sec", seconds(1), FractionRule::whole_nanoseconds},
    {"secs", seconds(1), FractionRule::whole_nanoseconds},
    {"second", seconds(1), FractionRule::whole_nanoseconds},
    {"seconds", seconds(1), FractionRule::whole_nanoseconds},
    {"m", seconds(60), FractionRule::whole_nanoseconds},
    {"min", seconds(60), FractionRule::whole_nanoseconds},
    {"mins", seconds(60), FractionRule::whole_nanoseconds},
    {"minute", seconds(60), FractionRule::whole_nanoseconds},
    {"minutes", seconds(60), FractionRule::whole_nanoseconds},
    {"h", seconds(3'600), FractionRule::whole_seconds},
    {"hr", seconds(3'600), FractionRule::whole_seconds},
    {"hrs", seconds(3'600), FractionRule::whole_seconds},
    {"hour", seconds(3'600), FractionRule::whole_seconds},
    {"hours", seconds(3'600), FractionRule::whole_seconds},
    {"d", seconds(86'400), FractionRule::whole_seconds},
    {"day", seconds(86'400), FractionRule::whole_seconds},
    {"days", seconds(86'400), FractionRule::whole_seconds},
    {"w", seconds(604'800), FractionRule::whole_seconds},
    {"wk", seconds(604'800), FractionRule::whole_seconds},
    {"wks", seconds(604'800), FractionRule::whole_seconds},
    {"week", seconds(604'800), FractionRule::whole_seconds},
    {"weeks", seconds(604'800), FractionRule::whole_seconds},
    {"M", seconds(2'630'016), FractionRule::whole_seconds},
    {"month", seconds(2'630'016), FractionRule::whole_seconds},
    {"months", seconds(2'630'016), FractionRule::whole_seconds},
    {"y", seconds(31'557'600), FractionRule::whole_seconds},
    {"yr", seconds(31'557'600), FractionRule::whole_seconds},
    {"yrs", seconds(31'557'600), FractionRule::whole_seconds},
    {"year", seconds(31'557'600), FractionRule::whole_seconds},
    {"years", seconds(31'557'600), FractionRule::whole_seconds},
};

// More fraction digits than this (after trailing zeros are dropped) can never
// come out even for any unit above, whose lengths hold few factors of 2 and 5.
constexpr std::size_t kMaxFractionDigits = 30;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A unit name is a run of ASCII letters or the bytes of 'µ' (U+00B5).
bool is_unit_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Each byte is accepted on its own, so any run of these bytes forms a candidate name;
  // `find_unit` then rejects names that are not in the table.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u == 0xC2 || u == 0xB5;
}

// Euclid's algorithm; `gcd(x, 0)` is x. Here the first argument is a power of ten of at least 10,
// so the result is never zero.
U128 gcd(U128 a, U128 b) {
  while (b != 0) {
    const U128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

const Unit* find_unit(std::string_view name) {
  for (const auto& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

// The length of `fraction` (decimal digits after the point) of one `unit`, in
// nanoseconds, when it comes out even by the unit's rule.
Result<U128> fraction_nanos(std::string_view fraction, const Unit& unit, std::string_view term) {
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // An all-zero fraction counts as none, so "5.0ns" is accepted even though nanoseconds take no
  // fraction.
  if (fraction.empty()) return U128{0};
  const auto uneven = [&] {
    return Error(fmt::format("the fraction of \"{}\" does not come out even", term));
  };
  if (unit.fraction == FractionRule::none) {
    return Error(fmt::format("\"{}\": a count of nanoseconds takes no fraction", term));
  }
  // With at most 30 digits, both `digits` and `scale` stay at or below 10^30, which fits in 128
  // bits.
  if (fraction.size() > kMaxFractionDigits) return uneven();
  U128 digits = 0;
  U128 scale = 1;
  for (const char c : fraction) {
    digits = digits * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  // digits / scale of the unit, in the unit's grain: nanoseconds, or whole
  // seconds for hours and longer.
  const U128 grain = unit.fraction == FractionRule::whole_seconds ? kNanosPerSecond : 1;
  // The length of one unit in its grain; for example, 3600 for an hour counted in seconds.
  const U128 length = unit.nanos / grain;
  // Worked example "1.5h": digits 5, scale 10, length 3600, common 10, divisor 1, giving 5 * 360
  // seconds = 1800 s. For "0.0001h": digits 1, scale 10000, common 400, divisor 25, and 1 % 25 is
  // not 0, so the fraction is uneven (0.36 s).
  const U128 common = gcd(scale, length);
  const U128 divisor = scale / common;
  if (digits % divisor != 0) return uneven();
  // Because digits is below scale, the result is below one whole unit, so this product cannot
  // overflow.
  return (digits / divisor) * (length / common) * grain;
}

}  // namespace

Result<Duration> parse_duration(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return failure("empty duration");
  // Only a lone "0" skips the unit; "00" or "0.0" still need one.
  if (text == "0") return Duration{};

  U128 total = 0;
  std::size_t at = 0;
  const auto overflow = [&] { return failure(fmt::format("duration \"{}\" is too long", text)); };
  while (at < text.size()) {
    const std::size_t term_start = at;
    const std::size_t whole_start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    const std::string_view whole = text.substr(whole_start, at - whole_start);
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
      const std::size_t fraction_start = ++at;
      while (at < text.size() && is_digit(text[at])) ++at;
      fraction = text.substr(fraction_start, at - fraction_start);
      // "5.s" fails here. ".5s" passes this check and then fails below for its empty whole part.
      if (fraction.empty()) {
        return failure(fmt::format("expected a digit after the point at byte {} of \"{}\"", at, text));
      }
    }
    if (whole.empty()) {
      return failure(fmt::format("expected a number at byte {} of \"{}\"", term_start, text));
    }
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::size_t unit_start = at;
    while (at < text.size() && is_unit_byte(text[at])) ++at;
    const std::string_view name = text.substr(unit_start, at - unit_start);
    // The term runs from the number through the unit, with any blanks before the unit, and is
    // quoted in error messages.
    const std::string_view term = text.substr(term_start, at - term_start);
    if (name.empty()) {
      return failure(fmt::format("\"{}\" has no unit (for example s, m, h or d)", term));
    }
    const Unit* unit = find_unit(name);
    if (unit == nullptr) return failure(fmt::format("unknown unit \"{}\" in \"{}\"", name, text));

    // The whole part, saturated well above anything that fits the total.
    U128 count = 0;
    for (const char c : whole) {
      count = count * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps count below roughly ten times `kMaxTotalNanos`, far inside
      // 128 bits, so an endless digit string fails early instead of wrapping.
      if (count > kMaxTotalNanos) return overflow();
    }
    // This guarantees that count * unit->nanos does not exceed `kMaxTotalNanos`. An overlong whole
    // part is therefore reported as an overflow before any fraction is checked.
    if (count != 0 && unit->nanos > kMaxTotalNanos / count) return overflow();
    TRY(const U128 part, fraction_nanos(fraction, *unit, term));
    const U128 term_nanos = count * unit->nanos + part;
    // The test is written as a subtraction because total never exceeds `kMaxTotalNanos`, so the
    // right side cannot underflow. The fraction part is below one unit, so term_nanos stays within
    // 128 bits.
    if (term_nanos > kMaxTotalNanos - total) return overflow();
    total += term_nanos;
    while (at < text.size() && is_blank(text[at])) ++at;
  }
  // Since total is at most `kMaxTotalNanos`, the seconds fit in 64 bits and the remainder is below
  // 10^9.
  return Duration{static_cast<std::uint64_t>(total / kNanosPerSecond),
                  static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

std::chrono::nanoseconds saturating_nanoseconds(Duration duration) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = static_cast<U128>(std::numeric_limits<Rep>::max());
  // Up to (2^64 - 1) * 10^9 plus the nanoseconds, which fits easily in 128 bits; kMax is roughly
  // 292 years of nanoseconds.
  const U128 total = static_cast<U128>(duration.seconds) * kNanosPerSecond + duration.nanoseconds;
  return std::chrono::nanoseconds(static_cast<Rep>(total > kMax ? kMax : total));
}

bool elapsed_at_least(std::chrono::nanoseconds elapsed, Duration duration) {
  if (elapsed.count() < 0) return false;  // below every duration, zero included
  const U128 total = static_cast<U128>(duration.seconds) * kNanosPerSecond + duration.nanoseconds;
  // The count is non-negative here, so the widening cast is exact.
  return static_cast<U128>(elapsed.count()) >= total;
}

Clock::SystemTime saturating_sub(Clock::SystemTime time, Duration duration) {
  using Rep = std::chrono::nanoseconds::rep;
  const __int128 since_epoch = time.time_since_epoch().count();
  const __int128 total =
      static_cast<__int128>(duration.seconds) * kNanosPerSecond + duration.nanoseconds;
  // The result is never above since_epoch, so only the lower bound of the clock's range can be
  // crossed.
  const __int128 result = since_epoch - total;
  constexpr auto kMin = static_cast<__int128>(std::numeric_limits<Rep>::min());
  if (result < kMin) return Clock::SystemTime::min();
  return Clock::SystemTime(std::chrono::nanoseconds(static_cast<Rep>(result)));
}

}  // namespace support
