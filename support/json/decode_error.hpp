#pragma once
// The single error of every JSON reader and record decoder: one message text,
// plus the position in the text where it was met when it was found while
// reading JSON text. Its display form appends " at line L column C".
// Decoders asked for paths (`DecodeOptions::paths`) also say where in the
// value the error lies: `uploads[1]`, `env.HOME`.

#include "support/error.hpp"
#include "support/json/value.hpp"

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace support::json {

struct DecodeError {
  DecodeError() = default;
  DecodeError(std::string message, Position position = {})
      : message(std::move(message)), position(position) {}

  std::string message;
  Position position;  // unknown (line 0) when the error has no position
  // The keys and indexes from the decoded value down to the failing one,
  // outermost first: keys joined by ".", an index written "[i]" right after
  // what precedes it. Empty at the top level and when paths were not asked for.
  std::string path;

  // The message, with " at line L column C" when the position is known.
  std::string display() const;
  // As a support::Error whose message is the display text.
  support::Error to_error() const { return support::Error(display()); }

  // Notes that the error lies beneath member `key` / element `index`.
  void inside_key(std::string_view key);
  void inside_index(std::size_t index);

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = outcome::basic_result<T, DecodeError, outcome::policy::terminate>;

inline auto decode_failure(std::string message, Position at = {}) {
  return outcome::failure(DecodeError{std::move(message), at});
}

}  // namespace support::json
