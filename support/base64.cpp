/*
 * Encodes and decodes base64 in two alphabets, the standard one always padded with "=" and the
 * URL-safe one never. One encoder and one decoder serve both, steered by an alphabet or its
 * compile-time reverse table, and by a padding mode. The decoder converts whole 4-symbol groups
 * first and then gathers the tail into one 24-bit group. It judges length, padding and trailing
 * bits only after every symbol has passed.
 */
#include "support/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace support {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

// Symbol value of each byte, kInvalid outside the alphabet.
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  // Every byte starts invalid, and only the alphabet's characters then get their positions 0 to
  // 63, so "=" stays invalid in both tables.
  for (auto& value : table) value = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

enum class Padding { required, none };

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                   Padding padding) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t rest = bytes.size() - whole;
  // Tail length for the last 1 or 2 bytes is 4 when padded, and otherwise one symbol more than the
  // bytes: 5 bytes give 4 + 4 = 8 characters padded and 4 + 3 = 7 unpadded.
  const std::size_t tail = rest == 0 ? 0 : padding == Padding::required ? 4 : rest + 1;
  // The string is prefilled with "=", so padding slots need no writing, while an unpadded tail is
  // overwritten whole.
  std::string out(whole / 3 * 4 + tail, '=');
  char* to = out.data();
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *to++ = alphabet[(group >> 18) & 0x3f];
    *to++ = alphabet[(group >> 12) & 0x3f];
    *to++ = alphabet[(group >> 6) & 0x3f];
    *to++ = alphabet[group & 0x3f];
  }
  if (rest != 0) {
    // The "=" that padding needs are already in place.
    const std::uint32_t group = (bytes[whole] << 16) | (rest == 2 ? bytes[whole + 1] << 8 : 0);
    *to++ = alphabet[(group >> 18) & 0x3f];
    *to++ = alphabet[(group >> 12) & 0x3f];
    if (rest == 2) *to++ = alphabet[(group >> 6) & 0x3f];
  }
  return out;
}

Base64Result<std::vector<std::uint8_t>> fail(Base64ErrorKind kind, std::size_t offset) {
  return outcome::failure(Base64Error{kind, offset});
}

Base64Result<std::vector<std::uint8_t>> decode(std::string_view text, const DecodeTable& table,
                                               Padding padding) {
  const auto symbol = [&](std::size_t i) { return table[static_cast<unsigned char>(text[i])]; };
  // This is called only once a group is known to hold an invalid symbol, so the scan stops inside
  // that group.
  const auto first_invalid = [&](std::size_t from) {
    while (symbol(from) != kInvalid) ++from;
    return from;
  };

  // Only the "=" at the very end can be padding; any other "=" is a bad symbol.
  std::size_t pads = 0;
  // Unpadded text counts no "=", which leaves any "=" in the body to fail as a symbol; "QQ=="
  // gives 2 pads and a 2-symbol body.
  if (padding == Padding::required) {
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  }
  const std::size_t body = text.size() - pads;
  const std::size_t whole = body / 4 * 4;
  const std::size_t rest = body - whole;

  // A tail of n symbols yields n - 1 bytes, so 6 symbols make 3 + 1 = 4. A 1-symbol tail sizes no
  // byte and is refused below.
  std::vector<std::uint8_t> out(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint8_t a = symbol(i), b = symbol(i + 1), c = symbol(i + 2), d = symbol(i + 3);
    if (((a | b | c | d) & 0xc0) != 0) {  // kInvalid has these bits, symbols never
      return fail(Base64ErrorKind::invalid_symbol, first_invalid(i));
    }
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    *to++ = static_cast<std::uint8_t>(group >> 16);
    *to++ = static_cast<std::uint8_t>(group >> 8);
    *to++ = static_cast<std::uint8_t>(group);
  }
  std::uint32_t group = 0;
  for (std::size_t i = whole; i < body; ++i) {
    if (symbol(i) == kInvalid) return fail(Base64ErrorKind::invalid_symbol, i);
    // Tail symbols fill the 24-bit group from the top: the first at bit 18, the second at 12 and
    // the third at 6.
    group |= static_cast<std::uint32_t>(symbol(i)) << (18 - 6 * (i - whole));
  }

  if (padding == Padding::required) {
    // Padded text must come in whole groups; the error points at the end of the text.
    if (text.size() % 4 != 0) return fail(Base64ErrorKind::invalid_length, text.size());
    // A group of 2 symbols takes "==", of 3 takes "=", a whole one none.
    const std::size_t wanted = rest == 0 ? 0 : 4 - rest;
    // One symbol holds 6 bits, too few for a byte, so it always fails. A wrong "=" count is
    // reported at the first "=", or at the end when there is none.
    if (rest == 1 || pads != wanted) return fail(Base64ErrorKind::invalid_padding_length, body);
  } else if (rest == 1) {
    return fail(Base64ErrorKind::invalid_length, text.size());
  }

  if (rest != 0) {
    // 2 symbols carry 12 bits for 1 byte, 3 carry 18 bits for 2 bytes.
    const std::uint32_t unused = rest == 2 ? 0xffff : 0xff;
    if ((group & unused) != 0) return fail(Base64ErrorKind::non_zero_trailing_bits, body - 1);
    *to++ = static_cast<std::uint8_t>(group >> 16);
    if (rest == 3) *to++ = static_cast<std::uint8_t>(group >> 8);
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view to_string(Base64ErrorKind kind) {
  switch (kind) {
    case Base64ErrorKind::invalid_length:
      return "invalid length";
    case Base64ErrorKind::invalid_symbol:
      return "invalid symbol";
    case Base64ErrorKind::non_zero_trailing_bits:
      return "non-zero trailing bits";
    case Base64ErrorKind::invalid_padding_length:
      return "invalid padding length";
  }
  return "invalid base64";
}

std::string Base64Error::display() const {
  return fmt::format("{} at {}", to_string(kind), offset);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, Padding::required);
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Base64Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, Padding::required);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, Padding::none);
}

std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Base64Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable, Padding::none);
}

}  // namespace support
