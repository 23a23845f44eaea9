#include "support/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace support {

namespace {

// The ASCII members of White_Space, so plain text never calls into ICU.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// ICU's macros index with int32_t; each step below works on a window of at
// most four bytes (one code point), so text of any length is safe.
constexpr std::size_t kMaxSequence = 4;

}  // namespace

std::string_view trim_start(std::string_view text) {
  const auto* s = bytes(text);
  std::size_t i = 0;
  while (i < text.size()) {
    if (s[i] < 0x80) {
      if (!is_ascii_space(s[i])) break;
      ++i;
      continue;
    }
    const auto window = static_cast<int32_t>(std::min(text.size() - i, kMaxSequence));
    int32_t size = 0;
    UChar32 c;
    U8_NEXT(s + i, size, window, c);  // c < 0 for an ill-formed sequence
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i += static_cast<std::size_t>(size);
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  const auto* s = bytes(text);
  std::size_t end = text.size();
  while (end > 0) {
    if (s[end - 1] < 0x80) {
      if (!is_ascii_space(s[end - 1])) break;
      --end;
      continue;
    }
    const std::size_t window_start = end - std::min(end, kMaxSequence);
    auto at = static_cast<int32_t>(end - window_start);
    UChar32 c;
    U8_PREV(s + window_start, 0, at, c);  // c < 0 for an ill-formed sequence
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = window_start + static_cast<std::size_t>(at);
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::string_view rest = trim_start(text); !rest.empty(); rest = trim_start(rest)) {
    // The piece ends where white space starts: where trimming would cut.
    std::size_t end = 1;
    while (end < rest.size() && trim_start(rest.substr(end)).size() == rest.size() - end) ++end;
    pieces.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return pieces;
}

std::string lowercase_first(std::string_view text) {
  if (text.empty()) return std::string();
  const auto* s = bytes(text);
  if (s[0] < 0x80) {
    std::string out(text);
    if (s[0] >= 'A' && s[0] <= 'Z') out[0] = static_cast<char>(s[0] - 'A' + 'a');
    return out;
  }
  const auto window = static_cast<int32_t>(std::min(text.size(), kMaxSequence));
  int32_t size = 0;
  UChar32 c;
  U8_NEXT(s, size, window, c);
  if (c < 0) return std::string(text);

  UChar source[2] = {0, 0};
  int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source, source_length, 2, c, error);
  // A full mapping of one character is at most three UTF-16 units.
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(lower, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || error) return std::string(text);

  std::string out;
  out.reserve(text.size() + 4);
  for (int32_t i = 0; i < lower_length;) {
    UChar32 unit;
    U16_NEXT(lower, i, lower_length, unit);
    std::uint8_t encoded[4];
    int32_t encoded_length = 0;
    U8_APPEND_UNSAFE(encoded, encoded_length, unit);  // a mapping gives only valid code points
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length));
  }
  out.append(text.substr(static_cast<std::size_t>(size)));
  return out;
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const auto source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

}  // namespace support
