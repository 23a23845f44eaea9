/*
 * Turns a request id held as text back into the JSON value it was: a 64-bit integer when the whole
 * text is a signed decimal that fits, otherwise the text itself.
 */
#include "codex-agent-sdk/request_id.hpp"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace codex {

nlohmann::json parse_i64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign such as "-" has no digits, so it comes back as text.
  if (digits.empty()) return std::string(text);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(text);
  }
  // Read with the sign in place, so that the most negative value fits.
  std::string signed_digits = negative ? "-" : "";
  signed_digits += digits;
  std::int64_t value = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  auto [ptr, ec] = std::from_chars(signed_digits.data(), end, value);
  // An overflow makes from_chars report result_out_of_range, so "9223372036854775808" stays text.
  if (ec != std::errc() || ptr != end) return std::string(text);
  return value;
}

}  // namespace codex
