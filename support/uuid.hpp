#pragma once
// UUIDs: random ones (version 4) and time-ordered ones (version 7), their
// text form and its reader.
//
// Version 7 layout (most significant first): 48 bits of Unix milliseconds,
// 4 version bits (0111), 12 bits `rand_a`, 2 variant bits (10), 62 bits
// `rand_b`. The 74 bits of `rand_a` and `rand_b` together act as one counter:
// a new millisecond seeds it with random bits (top bit clear, so there is room
// to count up), and any id made in the same millisecond as the last one, or
// while the wall clock has stepped back, is the last one's counter plus one
// under the last one's time stamp. So within a process each id sorts after the
// one made before it, both as bytes and as text; across processes the random
// seed keeps them apart.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"

namespace support {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zero.
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Reads the hyphenated form `xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx`, hex
  // digits in either case, the one form the daemon stores. Fails with
  // "invalid UUID \"{text}\": {reason}", the reason as `parse_any` gives it.
  static Result<Uuid> parse(std::string_view text);

  // Reads any of the four standard forms: 32 hex digits, the hyphenated form,
  // the hyphenated form between `{` and `}`, or behind `urn:uuid:`; hex digits
  // in either case. Fails with the reason alone, one of
  // "invalid character: found `{c}` at {n}" (n counting bytes from 1),
  // "invalid group count: expected 5, found {n}",
  // "invalid group length in group {g}: expected {e}, found {n}" (g from 0),
  // "invalid length: found {n}", "non-UTF8 input" or "failed to parse a UUID".
  static Result<Uuid> parse_any(std::string_view text);

  // The hyphenated form in lower case.
  std::string to_string() const;

  const Bytes& bytes() const { return bytes_; }
  // The version nibble (4 or 7 for the ids made here).
  unsigned version() const { return bytes_[6] >> 4; }
  // The two variant bits; 0b10 for RFC 9562 ids.
  unsigned variant_bits() const { return bytes_[8] >> 6; }
  bool is_nil() const { return *this == Uuid(); }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& out, const Uuid& uuid);

// A fresh random (version 4) UUID.
Uuid new_uuid_v4();

// A fresh version 7 UUID from the process-wide generator on the real clock.
Uuid new_uuid_v7();

// Makes version 7 UUIDs that increase strictly in creation order. Safe to use
// from several threads.
class UuidV7Generator {
 public:
  // `clock` must outlive the generator.
  explicit UuidV7Generator(const Clock& clock = real_clock());
  ~UuidV7Generator();
  UuidV7Generator(const UuidV7Generator&) = delete;
  UuidV7Generator& operator=(const UuidV7Generator&) = delete;

  Uuid next();

 private:
  struct State;
  const Clock& clock_;
  std::unique_ptr<State> state_;
};

}  // namespace support

template <>
struct std::hash<support::Uuid> {
  std::size_t operator()(const support::Uuid& uuid) const noexcept;
};
