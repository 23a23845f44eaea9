/*
 * Decodes query strings and reports failures as 400 answers. query_pairs splits and
 * percent-decodes the form pairs; decode_query then matches names and passes each value to
 * parse_query_integer for integers. read_magnitude does the digit work for both integer widths and
 * reports the first fault in reading order. query_rejection prefixes every message, adding the
 * parameter name when there is one.
 */
#include "darezazivuv/api/query_decode.hpp"

#include <limits>

#include "support/utf8.hpp"

namespace darezazivuv::api {

namespace {

// Accepts both cases, so "%2f" and "%2F" decode alike; -1 marks a non-hex character.
int query_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// The digits after the sign, read one by one as they come: the first fault
// met is the one reported, an overflow before a bad digit included. The
// magnitude may reach `limit`.
std::optional<std::string> read_magnitude(std::string_view digits, std::uint64_t limit,
                                          const char* overflow, std::uint64_t& out) {
  // A bare "+" or "-" lands here with no digits left.
  if (digits.empty()) return kInvalidDigit;  // a sign alone
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kInvalidDigit;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps. With limit 9223372036854775807 and value
    // 922337203685477580, digit 7 gives (limit-7)/10 = 922337203685477580, which is allowed, while
    // digit 8 gives 922337203685477579, which overflows.
    if (value > (limit - digit) / 10) return overflow;
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && query_hex_digit(text[i + 1]) >= 0 &&
               query_hex_digit(text[i + 2]) >= 0) {
      // The decoded byte may start invalid UTF-8; the query path replaces it and the path decoder
      // refuses it.
      out += static_cast<char>(query_hex_digit(text[i + 1]) * 16 + query_hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<QueryPair> query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Empty pieces from "&&" or a trailing "&" are dropped.
    if (pair.empty()) continue;
    // The split is at the first `=` only, so "a=b=c" yields name "a" and value "b=c".
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    pairs.push_back({support::decode_utf8_lossy(percent_decode(name, /*plus_is_space=*/true)),
                     support::decode_utf8_lossy(percent_decode(value, /*plus_is_space=*/true))});
  }
  return pairs;
}

std::optional<std::string> parse_query_integer(std::string_view text, std::int64_t& out) {
  if (text.empty()) return kEmpty;
  const bool negative = text.front() == '-';
  // Only one sign is stripped, so "+-5" fails as an invalid digit.
  if (negative || text.front() == '+') text.remove_prefix(1);
  const std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  // A negative number may reach max+1, so "-9223372036854775808" fits while the same digits
  // without a sign are too large.
  if (auto failed = read_magnitude(text, negative ? max + 1 : max, negative ? kTooSmall : kTooLarge,
                                   magnitude)) {
    return failed;
  }
  // Negating in unsigned arithmetic and then casting yields the minimum value without signed
  // overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

std::optional<std::string> parse_query_integer(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return kEmpty;
  // No `-` is allowed here, so "-1" reports an invalid digit rather than "too small".
  if (text.front() == '+') text.remove_prefix(1);
  return read_magnitude(text, std::numeric_limits<std::uint64_t>::max(), kTooLarge, out);
}

ErrorAnswer query_rejection(std::string_view path, std::string_view message) {
  std::string text = "Failed to deserialize query string: ";
  // An empty path is a failure of the whole query, such as a duplicate or missing field, and gets
  // no name prefix.
  if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += message;
  return {400, std::move(text)};
}

}  // namespace darezazivuv::api
