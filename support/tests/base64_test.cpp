/*
 * Tests standard and URL-safe base64 against published vectors, against fixture files, and by
 * round-tripping random data of every length from 0 to 199. It also checks that both decoders
 * reject malformed text with a specific error kind and offset. Standard output is padded to a
 * multiple of four symbols, while URL-safe output carries no padding.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using support::base64_decode;
using support::base64_encode;
using support::Base64Error;
using support::Base64ErrorKind;
using support::base64url_decode;
using support::base64url_encode;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A missing file yields an empty vector, so the line-count ASSERT fails instead of the test
// reading past the end.
std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::string_view standard;
    std::string_view url;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"one byte", "f", "Zg==", "Zg"},
      {"two bytes", "fo", "Zm8=", "Zm8"},
      {"three bytes", "foo", "Zm9v", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg==", "Zm9vYg"},
      {"five bytes", "fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"six bytes", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"the two symbols that differ", "\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    auto standard = base64_decode(c.standard);
    ASSERT_TRUE(standard) << standard.error().display();
    EXPECT_EQ(standard.value(), bytes_of(c.bytes));
    auto url = base64url_decode(c.url);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(url.value(), bytes_of(c.bytes));
  }
}

// Fixtures written by this machine's `base64 -w0` and `basenc --base64url`
// (padding removed) for bytes 0..255 taken 256, 255 and 254 at a time, which
// end in "==", no padding and "=".
TEST(Base64, MatchesCoreutilsOnEveryByteValue) {
  const auto standard = read_lines("data/all_bytes.b64");
  const auto url = read_lines("data/all_bytes.b64url");
  ASSERT_EQ(standard.size(), 3u);
  ASSERT_EQ(url.size(), 3u);
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t line = 0; line < 3; ++line) {
    SCOPED_TRACE(line);
    // Drops `line` bytes from the end, giving 256, 255 and 254 bytes to match the fixture lines.
    const Bytes bytes(all.begin(), all.end() - static_cast<std::ptrdiff_t>(line));
    EXPECT_EQ(base64_encode(bytes), standard[line]);
    EXPECT_EQ(base64url_encode(bytes), url[line]);
    auto decoded = base64_decode(standard[line]);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded.value(), bytes);
    auto decoded_url = base64url_decode(url[line]);
    ASSERT_TRUE(decoded_url) << decoded_url.error().display();
    EXPECT_EQ(decoded_url.value(), bytes);
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  // The fixed seed makes every run use the same bytes.
  std::mt19937 random(11);
  for (std::size_t size = 0; size < 200; ++size) {
    SCOPED_TRACE(size);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    auto text = base64_encode(bytes);
    // Four symbols for each started three-byte group, e.g. 4 bytes become (4+2)/3*4 = 8 symbols.
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), bytes);
    auto url = base64url_encode(bytes);
    // The unpadded length is the byte count times 4/3, rounded up, e.g. 1 byte gives 2 symbols and
    // 4 bytes give 6.
    EXPECT_EQ(url.size(), (size * 4 + 2) / 3);
    auto url_back = base64url_decode(url);
    ASSERT_TRUE(url_back);
    EXPECT_EQ(url_back.value(), bytes);
  }
}

struct BadCase {
  const char* name;
  std::string_view text;
  Base64ErrorKind kind;
  std::size_t offset;
};

// The decoder is passed in, so both decoders share one table format. The whole error is compared,
// kind and offset together.
void expect_errors(const BadCase* begin, const BadCase* end,
                   support::Base64Result<Bytes> (*decode)(std::string_view)) {
  for (const auto* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    auto result = decode(c->text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Base64Error{c->kind, c->offset})) << result.error().display();
  }
}

// Offsets point at the first offending character. A length error reports the text length (e.g.
// "Zm8" gives 3), a padding-length error reports where the padding starts, and a trailing-bits
// error reports the symbol that holds the stray bits.
TEST(Base64, StandardDecodingIsStrict) {
  using enum Base64ErrorKind;
  const BadCase cases[] = {
      {"line break", "Zm9v\nYmFy", invalid_symbol, 4},
      // The length is wrong too, but the stray character is the real fault.
      {"line break in wrapped text", "Zm9vYmFy\nZm9v\n", invalid_symbol, 8},
      {"space", "Zm9v YmFy", invalid_symbol, 4},
      {"url-safe symbol", "Zm9v-_8=", invalid_symbol, 4},
      {"byte above ascii", "Zm9\xc3\xa9", invalid_symbol, 3},
      {"nul", std::string_view("Zm\0v", 4), invalid_symbol, 2},
      {"padding inside", "Zm=vYmFy", invalid_symbol, 2},
      {"padding then more groups", "Zg==Zm8=", invalid_symbol, 2},
      {"only padding counts from the end", "=Zm9", invalid_symbol, 0},
      {"missing padding", "Zm8", invalid_length, 3},
      {"one padding of two", "Zg=", invalid_length, 3},
      {"five symbols", "Zm9vY", invalid_length, 5},
      {"padding on a whole group", "Zm9v====", invalid_padding_length, 4},
      {"three padding", "Zm9vY===", invalid_padding_length, 5},
      {"two padding after three symbols", "Zm8==", invalid_length, 5},
      {"only padding", "====", invalid_padding_length, 0},
      {"padding before the last symbol", "Zm9vZg=A", invalid_symbol, 6},
      {"trailing bits after two symbols", "Zh==", non_zero_trailing_bits, 1},
      {"trailing bits after three symbols", "Zm9=", non_zero_trailing_bits, 2},
  };
  expect_errors(std::begin(cases), std::end(cases), base64_decode);
}

// The URL-safe decoder treats "=" as an invalid symbol. It rejects a single leftover symbol after
// whole groups (five symbols) as an invalid length.
TEST(Base64, UrlSafeDecodingIsStrict) {
  using enum Base64ErrorKind;
  const BadCase cases[] = {
      {"standard symbol", "+/8", invalid_symbol, 0},
      {"padding", "Zm8=", invalid_symbol, 3},
      {"line break", "Zm9v\nZg", invalid_symbol, 4},
      {"one symbol left over", "Zm9vY", invalid_length, 5},
      {"trailing bits after two symbols", "Zh", non_zero_trailing_bits, 1},
      {"trailing bits after three symbols", "Zm9", non_zero_trailing_bits, 2},
  };
  expect_errors(std::begin(cases), std::end(cases), base64url_decode);
}

// display() gives "<kind> at <offset>". to_error() turns the error into support's general error
// type, and context() adds a prefix joined by ": ".
TEST(Base64, ErrorTextNamesKindAndOffset) {
  auto result = base64_decode("Zm9v\nYmFy");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid symbol at 4");
  auto error = result.error().to_error();
  error.context("unusable attachment");
  EXPECT_EQ(error.full(), "unusable attachment: invalid symbol at 4");
  EXPECT_EQ(support::to_string(Base64ErrorKind::invalid_length), "invalid length");
  EXPECT_EQ(support::to_string(Base64ErrorKind::non_zero_trailing_bits), "non-zero trailing bits");
  EXPECT_EQ(support::to_string(Base64ErrorKind::invalid_padding_length), "invalid padding length");
}

}  // namespace
