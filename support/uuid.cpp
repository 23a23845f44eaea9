#include "support/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>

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

Result<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) {
    return failure(fmt::format(
        "invalid UUID: expected 36 characters (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), got {}",
        text.size()));
  }
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < kTextLength;) {
    if (std::find(std::begin(kHyphens), std::end(kHyphens), i) != std::end(kHyphens)) {
      if (text[i] != '-') {
        return failure(fmt::format("invalid UUID \"{}\": expected '-' at column {}", text, i + 1));
      }
      ++i;
      continue;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return failure(fmt::format("invalid UUID \"{}\": expected a hexadecimal digit at column {}",
                                 text, high < 0 ? i + 1 : i + 2));
    }
    bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return Uuid(bytes);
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
