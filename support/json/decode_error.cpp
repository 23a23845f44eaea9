/*
 * Renders a decode error for display and builds its path from the inside out. As the error passes
 * up through each enclosing member or element, that member or element prepends its own segment.
 */
#include "support/json/decode_error.hpp"

namespace support::json {

std::string DecodeError::display() const {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

void DecodeError::inside_key(std::string_view key) {
  if (path.empty()) {
    path = key;
  } else {
    // Example: `inside_key("env")` turns path "HOME" into "env.HOME", and `inside_key("uploads")`
    // turns "[1]" into "uploads[1]".
    path.insert(0, std::string(key) + (path.front() == '[' ? "" : "."));
  }
}

void DecodeError::inside_index(std::size_t index) {
  std::string segment = "[" + std::to_string(index) + "]";
  if (!path.empty() && path.front() != '[') segment += '.';
  path.insert(0, segment);
}

}  // namespace support::json
