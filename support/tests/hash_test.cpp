/*
 * Checks the SHA-256 and SHA-384 functions and the incremental Sha256 hasher against known
 * digests. It also checks that feeding the same bytes in any split, through copies, moves or
 * repeated finish calls, gives the same result. The vector table drives the one-shot and chunked
 * checks, and later tests reuse its entries by index.
 */
#include "support/hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using support::Sha256;
using support::sha256;
using support::sha384;
using support::to_hex;

// FIPS 180-2 example messages and the lengths around SHA-256's padding
// boundary; every digest agrees with sha256sum / sha384sum.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The 896-bit message, split over two adjacent literals that the compiler joins.
const std::string kLong =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";

// One known-answer case: the input and its expected lowercase hex digests.
struct Vector {
  const char* name;
  std::string input;
  const char* sha256;
  const char* sha384;  // empty when not checked
};

// Entry order matters: kVectors[0] is the empty input, and kVectors[1] and kVectors[2] are "abc"
// and the 448-bit message, which later tests index directly.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b"
     "95b"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {"448-bit message", kTwoBlock,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c84"
     "52b"},
    {"896-bit message", kLong, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746"
     "039"},
    {"one million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8"
     "985"},
    // 55 bytes still fit the length in one block; 56 need a second; 64 fill one exactly.
    {"55 a", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318", ""},
    {"56 a", std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a", ""},
    {"64 a", std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb", ""},
};

// Feeds the input to one Sha256 in pieces of chunk bytes, the last piece possibly shorter, and
// returns the hex of the digest. With empty input the loop never runs and the empty-message digest
// results.
std::string digest_of_chunks(const std::string& input, std::size_t chunk) {
  Sha256 hash;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    hash.update(std::string_view(input).substr(at, chunk));
  }
  return to_hex(hash.finish());
}

TEST(Hash, KnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(to_hex(sha256(v.input)), v.sha256);
    // An empty sha384 string marks a case whose SHA-384 digest is not checked.
    if (*v.sha384 != '\0') {
      EXPECT_EQ(to_hex(sha384(v.input)), v.sha384);
    }
    // Incrementally, in pieces that do and do not divide the 64-byte block.
    EXPECT_EQ(digest_of_chunks(v.input, 1 + v.input.size() / 3), v.sha256);
    // Pieces of exactly one block.
    EXPECT_EQ(digest_of_chunks(v.input, 64), v.sha256);
  }
}

TEST(Hash, ByteSpansAndTextAgree) {
  const std::vector<std::uint8_t> bytes(kTwoBlock.begin(), kTwoBlock.end());
  EXPECT_EQ(sha256(bytes), sha256(kTwoBlock));
  EXPECT_EQ(sha384(bytes), sha384(kTwoBlock));
  Sha256 hash;
  // The first 10 bytes go in as a byte span and the rest as text, so both update overloads must
  // feed one buffered state.
  hash.update(std::span(bytes).first(10));
  hash.update(kTwoBlock.substr(10));
  EXPECT_EQ(hash.finish(), sha256(kTwoBlock));
}

TEST(Sha256, EverySplitPointGivesTheSameDigest) {
  // A split point at every offset crosses each block boundary and each place
  // where a buffered partial block meets new input.
  const auto expected = sha256(kLong);
  for (std::size_t split = 0; split <= kLong.size(); ++split) {
    SCOPED_TRACE(split);
    Sha256 hash;
    hash.update(kLong.substr(0, split));
    // An empty update between the halves must change nothing.
    hash.update(std::string_view());
    hash.update(kLong.substr(split));
    EXPECT_EQ(hash.finish(), expected);
  }
}

TEST(Sha256, RandomChunksOfALargeInput) {
  // A fixed seed makes both the input and the chunk sizes the same on every run.
  std::mt19937 random(7);
  std::string input(200'000, '\0');
  for (auto& c : input) c = static_cast<char>(random());
  const auto expected = sha256(input);
  Sha256 hash;
  std::size_t at = 0;
  while (at < input.size()) {
    // Zero-length chunks can be drawn and must be harmless; substr clips the last chunk at the end
    // of the input.
    const std::size_t chunk = std::uniform_int_distribution<std::size_t>(0, 9000)(random);
    hash.update(std::string_view(input).substr(at, chunk));
    at += chunk;
  }
  EXPECT_EQ(hash.finish(), expected);
}

TEST(Sha256, CopyForksTheState) {
  Sha256 hash;
  hash.update("ab");
  // The copy takes the state after "ab". The original then finishes "abc" and the copy finishes
  // the 448-bit message, which also begins with "ab".
  Sha256 fork(hash);
  hash.update("c");
  fork.update("cdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(to_hex(hash.finish()), kVectors[1].sha256);
  EXPECT_EQ(to_hex(fork.finish()), kVectors[2].sha256);

  Sha256 assigned;
  assigned.update("unrelated bytes that must be dropped");
  Sha256 source;
  source.update("a");
  // Assignment discards assigned's earlier bytes, and later updates to source do not reach it, so
  // assigned hashes "a" then "bc".
  assigned = source;
  source.update("xyz");
  assigned.update("bc");
  EXPECT_EQ(to_hex(assigned.finish()), kVectors[1].sha256);

  const auto& self = assigned;
  assigned.update("abc");
  // Self-assignment must keep the state, which after "abc" gives the "abc" digest.
  assigned = self;
  EXPECT_EQ(to_hex(assigned.finish()), kVectors[1].sha256);
}

TEST(Sha256, MoveKeepsTheState) {
  Sha256 hash;
  hash.update("a");
  Sha256 moved(std::move(hash));
  moved.update("b");
  Sha256 target;
  target.update("dropped");
  target = std::move(moved);
  target.update("c");
  EXPECT_EQ(to_hex(target.finish()), kVectors[1].sha256);
  // Assigning a fresh hasher to the moved-from object must make it usable again.
  hash = Sha256();  // a moved-from state can be given a new one
  hash.update("abc");
  EXPECT_EQ(to_hex(hash.finish()), kVectors[1].sha256);
}

TEST(Sha256, FinishStartsOver) {
  Sha256 hash;
  hash.update("abc");
  EXPECT_EQ(to_hex(hash.finish()), kVectors[1].sha256);
  // finish resets the state, so a second finish with no updates gives the empty-input digest.
  EXPECT_EQ(to_hex(hash.finish()), kVectors[0].sha256);
  hash.update("abc");
  EXPECT_EQ(to_hex(hash.finish()), kVectors[1].sha256);
}

}  // namespace
