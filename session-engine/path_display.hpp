#pragma once
// Paths as messages and tool answers show them.

#include <filesystem>
#include <string>

#include "support/utf8.hpp"

namespace session_engine {

// The bytes of `path`, ill-formed UTF-8 replaced by U+FFFD, so that the text
// can go into JSON and logs.
inline std::string display(const std::filesystem::path& path) {
  return support::decode_utf8_lossy(path.native());
}

}  // namespace session_engine
