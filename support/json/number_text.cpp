/*
 * Writes a double as JSON text: std::to_chars supplies the shortest round-trip digits in
 * scientific form, which are split into a sign, a run of digits and a decimal exponent, then laid
 * out either as plain decimal or as a mantissa with a signed exponent. Non-finite values become
 * null.
 */
#include "support/json/number_text.hpp"

#include <charconv>
#include <cmath>

namespace support::json {

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form,
  // "-d.ddde-07"; only the layout is ours.
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign, always written by to_chars
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // A negative exponent e puts -e - 1 zeros after the point: 1.2e-05 arrives as digits "12"
      // and becomes "0.000012".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(count));
      return;
    }
    const int whole = exponent + 1;
    // `whole` counts the digits before the point: 1500 arrives as digits "15" with exponent 3, so
    // whole is 4, and two zeros and ".0" follow; 1.5 has whole 1 and splits as "1.5".
    if (count <= whole) {
      out.append(digits, static_cast<std::size_t>(count));
      out.append(static_cast<std::size_t>(whole - count), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(whole));
      out.push_back('.');
      out.append(digits + whole, static_cast<std::size_t>(count - whole));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  out.push_back('e');
  out.push_back(negative_exponent ? '-' : '+');
  char exponent_text[8];
  const auto written = std::to_chars(exponent_text, exponent_text + sizeof exponent_text,
                                     negative_exponent ? -exponent : exponent);
  out.append(exponent_text, written.ptr);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

}  // namespace support::json
