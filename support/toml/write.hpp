#pragma once
// TOML text for keys and strings that always reads back as what was given.
//
// A dotted key's segment that is a bare key ([A-Za-z0-9_-]+) is written bare,
// anything else as a basic string. A basic string escapes '"', '\' and every
// control character (DEL included), so a key or value can never close its
// string and inject configuration of its own.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace support::toml {

// `text` as a TOML basic string: in double quotes, with \" \\ \b \t \n \f \r,
// and \u00XX for the other control characters and DEL. Ill-formed UTF-8 is
// written as U+FFFD, so the text always reads back.
std::string basic_string(std::string_view text);

// The segments joined with '.', each bare when it can be, else quoted.
std::string dotted_key(std::initializer_list<std::string_view> segments);
std::string dotted_key(const std::vector<std::string>& segments);

}  // namespace support::toml
