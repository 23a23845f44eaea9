#include "support/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>

#include "support/utf8.hpp"

namespace support {
namespace {

constexpr std::size_t kTextLength = 36;
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Uuid::Bytes random_bytes() {
  // One generator per thread: Boost's is not safe to share, and each draws
  // from the operating system's random source.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid drawn = generator();
  Uuid::Bytes bytes;
  std::copy(drawn.begin(), drawn.end(), bytes.begin());
  return bytes;
}

constexpr std::uint64_t kRandBMask = (std::uint64_t{1} << 62) - 1;
constexpr std::uint16_t kRandAMask = 0x0fff;
constexpr std::uint64_t kMaxMilliseconds = (std::uint64_t{1} << 48) - 1;

}  // namespace

namespace {

constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};

// The 16 bytes of 32 hex digits, hyphens already gone; false on any other byte.
bool read_hex_digits(std::string_view digits, Uuid::Bytes& bytes) {
  if (digits.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// The hyphenated form, exactly.
bool read_hyphenated(std::string_view text, Uuid::Bytes& bytes) {
  if (text.size() != kTextLength) return false;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < kTextLength; ++i) {
    const bool hyphen_place =
        std::find(std::begin(kHyphens), std::end(kHyphens), i) != std::end(kHyphens);
    if (hyphen_place != (text[i] == '-')) return false;
    if (!hyphen_place) digits += text[i];
  }
  return read_hex_digits(digits, bytes);
}

// Why `text` is no UUID of the accepted forms. `any_form` admits the simple,
// braced and URN forms beside the hyphenated one.
std::string rejection_reason(std::string_view text, bool any_form) {
  if (!is_valid_utf8(text)) return "non-UTF8 input";
  std::string_view inner = text;
  std::size_t offset = 0;
  bool simple = any_form;
  if (any_form && text.starts_with("urn:uuid:")) {
    offset = 9;
    simple = false;
  } else if (any_form && text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    offset = 1;
    simple = false;
  }
  inner = text.substr(offset, text.size() - offset - (offset == 1 ? 1 : 0));
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {};
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const auto byte = static_cast<unsigned char>(inner[i]);
    if (byte == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (byte >= 0x80) {
      // The whole character, so the message shows it as the client wrote it.
      std::size_t end = i + 1;
      while (end < inner.size() && (static_cast<unsigned char>(inner[end]) & 0xC0) == 0x80) ++end;
      return fmt::format("invalid character: found `{}` at {}", inner.substr(i, end - i),
                         offset + i + 1);
    } else if (hex_value(inner[i]) < 0) {
      return fmt::format("invalid character: found `{}` at {}", inner[i], offset + i + 1);
    }
  }
  if (hyphens == 0 && simple) return fmt::format("invalid length: found {}", text.size());
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  std::size_t start = 0;
  for (std::size_t group = 0; group < 5; ++group) {
    const std::size_t end = group < 4 ? bounds[group] : inner.size();
    if (end - start != kGroupLengths[group]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                         kGroupLengths[group], end - start);
    }
    start = end + 1;
  }
  return "failed to parse a UUID";
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  Bytes bytes{};
  if (read_hyphenated(text, bytes)) return Uuid(bytes);
  return failure(
      fmt::format("invalid UUID \"{}\": {}", text, rejection_reason(text, /*any_form=*/false)));
}

Result<Uuid> Uuid::parse_any(std::string_view text) {
  Bytes bytes{};
  std::string_view hyphenated = text;
  if (text.starts_with("urn:uuid:")) {
    hyphenated.remove_prefix(9);
  } else if (text.size() == kTextLength + 2 && text.front() == '{' && text.back() == '}') {
    hyphenated = text.substr(1, kTextLength);
  } else if (read_hex_digits(text, bytes)) {
    return Uuid(bytes);
  }
  if (read_hyphenated(hyphenated, bytes)) return Uuid(bytes);
  return failure(rejection_reason(text, /*any_form=*/true));
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kTextLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Uuid& uuid) { return out << uuid.to_string(); }

Uuid new_uuid_v4() {
  Uuid::Bytes bytes = random_bytes();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

struct UuidV7Generator::State {
  std::mutex mutex;
  std::uint64_t milliseconds = 0;  // time stamp of the last id
  std::uint16_t rand_a = 0;        // counter, high 12 bits
  std::uint64_t rand_b = 0;        // counter, low 62 bits
  bool started = false;

  // A new counter value for a new millisecond: random, with the top counter
  // bit clear so that at least 2^73 further ids fit before it could overflow.
  void reseed() {
    const Uuid::Bytes bytes = random_bytes();
    std::uint64_t b = 0;
    std::memcpy(&b, bytes.data(), sizeof b);
    std::uint16_t a = 0;
    std::memcpy(&a, bytes.data() + 8, sizeof a);
    rand_b = b & kRandBMask;
    rand_a = a & (kRandAMask >> 1);
  }
};

UuidV7Generator::UuidV7Generator(const Clock& clock)
    : clock_(clock), state_(std::make_unique<State>()) {}

UuidV7Generator::~UuidV7Generator() = default;

Uuid UuidV7Generator::next() {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now_system().time_since_epoch());
  // Times before 1970 or past the 48-bit range (year 10889) cannot be written;
  // clamp rather than wrap, so ordering still holds.
  const auto now = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
      since_epoch.count(), 0, static_cast<std::int64_t>(kMaxMilliseconds)));

  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started || now > s.milliseconds) {
    s.started = true;
    s.milliseconds = now;
    s.reseed();
  } else if (++s.rand_b > kRandBMask) {
    // Same millisecond, or the clock went back: count on from the last id.
    s.rand_b = 0;
    if (++s.rand_a > kRandAMask) {
      // The counter is spent; borrow the next millisecond.
      s.milliseconds = std::min(s.milliseconds + 1, kMaxMilliseconds);
      s.reseed();
    }
  }

  Uuid::Bytes bytes{};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(s.milliseconds >> (40 - 8 * i));
  bytes[6] = static_cast<std::uint8_t>(0x70 | (s.rand_a >> 8));
  bytes[7] = static_cast<std::uint8_t>(s.rand_a);
  bytes[8] = static_cast<std::uint8_t>(0x80 | (s.rand_b >> 56));
  for (int i = 9; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(s.rand_b >> (8 * (15 - i)));
  return Uuid(bytes);
}

Uuid new_uuid_v7() {
  static UuidV7Generator generator;
  return generator.next();
}

}  // namespace support

std::size_t std::hash<support::Uuid>::operator()(const support::Uuid& uuid) const noexcept {
  // The bytes are already uniformly random or nearly so; fold them.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), sizeof high);
  std::memcpy(&low, uuid.bytes().data() + 8, sizeof low);
  return static_cast<std::size_t>(high * 0x9e3779b97f4a7c15ULL ^ low);
}
