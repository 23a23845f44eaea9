#pragma once
// Trimming and splitting UTF-8 text at Unicode white space, lower-casing a first
// character, and Normalization Form C.
//
// White space is the Unicode White_Space property, as ICU reports it: the
// ASCII tab, line feed, vertical tab, form feed, carriage return and space,
// plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. Zero-width characters such as U+200B and U+FEFF are not white
// space and stay. Trimming stops at the first byte that is not part of a
// well-formed white-space character, so ill-formed UTF-8 is never cut into.

#include <string>
#include <string_view>
#include <vector>

namespace support {

// `text` without leading white space.
std::string_view trim_start(std::string_view text);

// `text` without trailing white space.
std::string_view trim_end(std::string_view text);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// The pieces of `text` between runs of white space, in order; none is empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// `text` with its first character replaced by its full Unicode lower-case
// mapping, which may be more than one character ("İ" becomes "i̇"), taken
// without context; the rest is unchanged. Text that does not begin with a
// well-formed UTF-8 character comes back unchanged.
std::string lowercase_first(std::string_view text);

// `text` in Normalization Form C (canonical decomposition, then canonical
// composition), so that a name typed with combining accents and one typed
// with composed letters are the same bytes. Ill-formed UTF-8 sequences come
// back as U+FFFD.
std::string to_nfc(std::string_view text);

}  // namespace support
