#pragma once
// Finding a member's key among a record's field keys or a union's tags.
//
// Every member of every decoded object is looked up this way, and agent
// output mixes many kinds of record, so a linear search's exit is hard to
// predict: the keys sit in a small table built at compile time instead,
// where a lookup mostly takes one comparison.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace support::json::detail {

// Key comparison on the hot path. Most keys differ in length or in their
// first or last byte, which settles them at once; the rest, mostly the key
// that matches, are short, and compared here a word at a time rather than
// through a call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n == 0) return true;
  if (a.front() != b.front() || a.back() != b.back()) return false;
  const char* x = a.data();
  const char* y = b.data();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return false;
  }
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return false;
  }
  return true;
}

// `N` keys in an open-addressed table at most half full, hashed on the
// length and the first and last bytes. Of keys given twice, the first
// place is found, as a search from the front would find it.
template <std::size_t N>
class KeyIndex {
 public:
  constexpr explicit KeyIndex(const std::array<std::string_view, N>& keys) : keys_(keys) {
    slots_.fill(kEmpty);
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t at = slot_of(keys[i]);
      while (slots_[at] != kEmpty) at = (at + 1) & kMask;
      slots_[at] = static_cast<std::uint16_t>(i);
    }
  }

  // The place of `key` among the keys, or `N` when it is none of them.
  std::size_t find(std::string_view key) const {
    for (std::size_t at = slot_of(key);; at = (at + 1) & kMask) {
      const std::uint16_t place = slots_[at];
      if (place == kEmpty) return N;
      if (same_key(keys_[place], key)) return place;
    }
  }

 private:
  static_assert(N < 0xFFFF, "too many keys for one table");
  static constexpr std::size_t kSize = std::bit_ceil(N * 2 < 4 ? std::size_t{4} : N * 2);
  static constexpr std::size_t kMask = kSize - 1;
  static constexpr std::uint16_t kEmpty = 0xFFFF;

  static constexpr std::size_t slot_of(std::string_view key) {
    if (key.empty()) return 0;
    const std::size_t mixed = key.size() * 0x9E3779B1u +
                              static_cast<unsigned char>(key.front()) * 0x85EBCA77u +
                              static_cast<unsigned char>(key.back()) * 0xC2B2AE3Du;
    return (mixed ^ (mixed >> 15)) & kMask;
  }

  std::array<std::string_view, N> keys_;
  std::array<std::uint16_t, kSize> slots_{};
};

}  // namespace support::json::detail
