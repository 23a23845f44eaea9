#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What starts at a byte: a well-formed sequence of `size` bytes, or an
// ill-formed one whose maximal subpart is `size` bytes long.
struct Sequence {
  std::size_t size;
  bool valid;
};

// Reads the sequence at the start of `p[0..n)`, n >= 1. The lead byte fixes the
// length and the range of the second byte (Table 3-7); that range is what
// shuts out overlong forms, surrogates and code points above U+10FFFF.
Sequence next_sequence(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  std::size_t trail;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) low = 0xA0;   // below is an overlong form
    if (lead == 0xED) high = 0x9F;  // above are the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) low = 0x90;   // below is an overlong form
    if (lead == 0xF4) high = 0x8F;  // above is beyond U+10FFFF
  } else {
    return {1, false};  // a continuation byte, 0xC0, 0xC1 or 0xF5..0xFF
  }
  for (std::size_t k = 1; k <= trail; ++k) {
    if (k == n || p[k] < low || p[k] > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trail + 1, true};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080;

}  // namespace

std::size_t valid_utf8_prefix_size(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const Sequence sequence = next_sequence(p + i, n - i);
    if (!sequence.valid) return i;
    i += sequence.size;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix_size(text) == text.size(); }

std::string decode_utf8_lossy(std::string_view text) {
  std::size_t good = valid_utf8_prefix_size(text);
  if (good == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2 * kReplacement.size());
  while (true) {
    out.append(text.substr(0, good));
    text.remove_prefix(good);
    if (text.empty()) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    out.append(kReplacement);
    text.remove_prefix(next_sequence(p, text.size()).size);
    good = valid_utf8_prefix_size(text);
  }
}

}  // namespace support
