#pragma once
// ASCII-only lower-casing, for file extensions and names that the daemon
// compares without regard to case. Other bytes, UTF-8 included, pass through.

#include <string>
#include <string_view>

namespace session_engine {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace session_engine
