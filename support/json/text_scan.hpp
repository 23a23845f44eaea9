#pragma once
// Byte scanning shared by the reader and the writer of JSON strings.
//
// Both sides copy long runs of plain text in one go and stop only at bytes
// that need attention: a quote, a backslash, a control character, or the lead
// byte of a multi-byte UTF-8 sequence, which must be validated. Texts of agent
// lines run to hundreds of kilobytes, so the run search looks at 16 bytes at a
// time where SSE2 is available (every x86-64).

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace support::json::detail {

// The first byte in [`p`, `end`) that is '"', '\\', below 0x20 or above 0x7F;
// `end` when there is none.
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare with 0x20 catches both the control characters and,
    // as negative numbers, every byte from 0x80 up.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at `p`,
// whose first byte is above 0x7F; 0 when it is not one: a stray continuation
// byte, an overlong form, an encoded surrogate, a code point above U+10FFFF,
// or a sequence cut short by `end`.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto available = static_cast<std::size_t>(end - p);
  const unsigned char lead = s[0];
  auto continuation = [&](std::size_t i) { return (s[i] & 0xC0) == 0x80; };
  if (lead < 0xC2) return 0;  // continuation byte, or overlong two-byte lead
  if (lead < 0xE0) return available >= 2 && continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (available < 3 || !continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && s[1] >= 0xA0) return 0;  // U+D800..U+DFFF
    return 3;
  }
  if (lead < 0xF5) {
    if (available < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace support::json::detail
