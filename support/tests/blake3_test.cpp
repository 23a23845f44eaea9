#include "support/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace {

// The reference vectors: input i % 251 for each length, 131 bytes of output in
// each mode, with the key and context texts the reference set fixes.
constexpr std::string_view kVectorKey = "whats the Elvish word for friend";
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

struct Vector {
  std::size_t length;
  std::string hash;
  std::string keyed;
  std::string derive;
};

std::vector<Vector> read_vectors() {
  std::ifstream in("data/blake3_vectors.txt");
  std::vector<Vector> out;
  for (Vector v; in >> v.length >> v.hash >> v.keyed >> v.derive;) out.push_back(v);
  return out;
}

std::vector<std::uint8_t> input_of(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

std::string output_hex(const support::Blake3& hasher, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  hasher.finalize(out);
  return support::to_hex(out);
}

support::Blake3Key vector_key() {
  support::Blake3Key key;
  std::copy(kVectorKey.begin(), kVectorKey.end(), key.begin());
  return key;
}

TEST(Blake3, ReferenceVectorsInAllModes) {
  const auto vectors = read_vectors();
  ASSERT_EQ(vectors.size(), 35u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.length);
    const auto input = input_of(v.length);
    support::Blake3 plain;
    plain.update(input);
    EXPECT_EQ(output_hex(plain, 131), v.hash);
    // The default-length digest is the first 32 bytes of the extended output.
    EXPECT_EQ(support::to_hex(plain.finalize()), v.hash.substr(0, 64));

    auto keyed = support::Blake3::keyed(vector_key());
    keyed.update(input);
    EXPECT_EQ(output_hex(keyed, 131), v.keyed);

    auto derive = support::Blake3::derive_key(kVectorContext);
    derive.update(input);
    EXPECT_EQ(output_hex(derive, 131), v.derive);
  }
}

// Feeding the input in odd pieces must give the output of one whole update,
// whichever block and chunk boundaries the pieces straddle.
TEST(Blake3, PiecewiseInputMatchesWholeInput) {
  const auto vectors = read_vectors();
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025};
  for (const auto& v : vectors) {
    if (v.length < 1025) continue;
    const auto input = input_of(v.length);
    for (std::size_t piece : pieces) {
      SCOPED_TRACE(testing::Message() << v.length << " in pieces of " << piece);
      support::Blake3 hasher;
      for (std::size_t at = 0; at < input.size(); at += piece) {
        hasher.update(std::span(input).subspan(at, std::min(piece, input.size() - at)));
      }
      EXPECT_EQ(output_hex(hasher, 131), v.hash);
    }
  }
}

// An independent implementation, where one is installed, agrees on inputs the
// fixture does not hold.
TEST(Blake3, AgreesWithB3sumWhenPresent) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  const std::string path = testing::TempDir() + "blake3_b3sum_input";
  const std::size_t lengths[] = {44, 3000, 70000};
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> input(length);
    for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(length));
    }
    const std::string command =
        "b3sum --no-names -l 40 --derive-key 'odd context' " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    auto hasher = support::Blake3::derive_key("odd context");
    hasher.update(input);
    EXPECT_EQ(output_hex(hasher, 40), std::string(line).substr(0, 80));
  }
}

}  // namespace
