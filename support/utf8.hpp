#pragma once
// UTF-8 validation and lossy decoding.
//
// Well-formed means what the Unicode Standard (Table 3-7) allows: shortest
// forms only, no encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// and no sequence cut short. Lossy decoding replaces each maximal subpart of
// an ill-formed sequence with one U+FFFD, the practice the Unicode Standard
// recommends and that ICU and browsers follow: "\xF0\x9F\x98" then "A" gives
// U+FFFD then "A", while "\xC0\xAF" gives two U+FFFD, because no well-formed
// sequence starts "\xC0".
//
// Text from pipes and files is nearly always ASCII, so both run eight bytes at
// a time until they meet a byte above 0x7F.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// The size of the longest prefix of `text` that is well-formed UTF-8: the
// offset of the first ill-formed (or cut short) sequence, or `text.size()`.
std::size_t valid_utf8_prefix_size(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each maximal subpart of an ill-formed sequence replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string decode_utf8_lossy(std::string_view text);

}  // namespace support
