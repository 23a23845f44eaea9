#pragma once
// The single error of every JSON reader and record decoder: one message text,
// plus the position in the text where it was met when it was found while
// reading JSON text. Its display form appends " at line L column C".

#include "support/error.hpp"
#include "support/json/value.hpp"

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>

#include <string>

namespace support::json {

struct DecodeError {
  std::string message;
  Position position;  // unknown (line 0) when the error has no position

  // The message, with " at line L column C" when the position is known.
  std::string display() const;
  // As a support::Error whose message is the display text.
  support::Error to_error() const { return support::Error(display()); }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = outcome::basic_result<T, DecodeError, outcome::policy::terminate>;

inline auto decode_failure(std::string message, Position at = {}) {
  return outcome::failure(DecodeError{std::move(message), at});
}

}  // namespace support::json
