#pragma once
// Base64 text of bytes (RFC 4648).
//
// Two forms are in use. The standard alphabet with "=" padding carries pasted
// attachments and inlined files; its decoder is strict, because what it
// accepts becomes a stored blob: no white space or line breaks, padding
// required and exact, and the unused low bits of the last symbol must be zero,
// so every byte string has exactly one accepted text. The URL-safe alphabet
// ("-" and "_" for "+" and "/") without padding carries device keys and
// tokens; its decoder is strict in the same way and refuses "=".

#include "support/error.hpp"

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class Base64ErrorKind : std::uint8_t {
  invalid_length,          // the text stops in the middle of a 4-symbol group
  invalid_symbol,          // a character outside the alphabet, "=" included where it cannot be
  non_zero_trailing_bits,  // the last symbol has bits set that no byte uses
  invalid_padding_length,  // the number of "=" does not fit the symbols before them
};

// The kind as words: "invalid length", "invalid symbol", "non-zero trailing
// bits", "invalid padding length".
std::string_view to_string(Base64ErrorKind kind);

// Why and where decoding stopped: `offset` counts characters from the start of
// the text. A bad symbol is reported at itself, bad trailing bits at the last
// symbol, a bad padding at its first "=", and a short text at its end. Bad
// symbols anywhere are found before a length or padding problem is reported.
struct Base64Error {
  Base64ErrorKind kind;
  std::size_t offset;

  // "invalid symbol at 12".
  std::string display() const;
  support::Error to_error() const { return support::Error(display()); }

  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

template <class T>
using Base64Result = outcome::basic_result<T, Base64Error, outcome::policy::terminate>;

// Standard alphabet, padded with "=" to a multiple of 4 characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The bytes of standard, padded base64 `text`, strictly as above.
Base64Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet, no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// The bytes of URL-safe, unpadded base64 `text`, strictly as above.
Base64Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace support
