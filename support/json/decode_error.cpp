#include "support/json/decode_error.hpp"

namespace support::json {

std::string DecodeError::display() const {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

}  // namespace support::json
