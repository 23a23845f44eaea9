/*
 * Implements BLAKE3 in portable code. A compression function mixes a 64-byte block into an
 * eight-word chaining value, each chunk of 16 blocks is chained block by block, and finished
 * chunks merge pairwise into a binary tree kept on a stack. `update` compresses a block or closes
 * a chunk only once more input arrives, so the last block and the pending subtrees remain for
 * `finalize`. `finalize` folds them into a root and expands it with an output counter.
 */
#include "support/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace support {

namespace {

using Words = std::array<std::uint32_t, 8>;

constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Flag bits are OR'ed into the last state word, so chunks, parents, the root and each mode
// compress differently even on equal inputs.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13,
                                                      1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes two message words into four state words; the two halves use rotations 16 and 12, then 8
// and 7.
void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t mx,
       std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round(std::array<std::uint32_t, 16>& s, const std::array<std::uint32_t, 16>& m) {
  // Four column mixes come first, then four diagonal ones (0, 5, 10, 15 and so on).
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The full 16-word state after compressing one block.
std::array<std::uint32_t, 16> compress(const Words& cv, const std::array<std::uint32_t, 16>& block,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
  // The state layout is the chaining value, four constant words, the counter low then high, the
  // block length and the flags.
  std::array<std::uint32_t, 16> s = {cv[0],
                                     cv[1],
                                     cv[2],
                                     cv[3],
                                     cv[4],
                                     cv[5],
                                     cv[6],
                                     cv[7],
                                     kIv[0],
                                     kIv[1],
                                     kIv[2],
                                     kIv[3],
                                     static_cast<std::uint32_t>(counter),
                                     static_cast<std::uint32_t>(counter >> 32),
                                     block_len,
                                     flags};
  std::array<std::uint32_t, 16> m = block;
  for (int r = 0; r < 7; ++r) {
    round(s, m);
    // There are seven rounds with six permutations between them; a permutation after the last
    // round would go unused.
    if (r == 6) break;
    std::array<std::uint32_t, 16> permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  // Feed-forward: words 0 to 7 become the new chaining value, and words 8 to 15 mix in the input
  // value so they serve as extra output for root_bytes.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words first_eight(const std::array<std::uint32_t, 16>& s) {
  Words out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

std::array<std::uint32_t, 16> block_words(const std::uint8_t* bytes) {
  std::array<std::uint32_t, 16> words;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    words[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
  }
  return words;
}

Words key_words_of(const std::uint8_t* key) {
  Words words;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t* p = key + 4 * i;
    words[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
  }
  return words;
}

// What is needed to produce output from the last compression: its inputs,
// so that the root can be recompressed with any counter.
struct Output {
  Words cv;
  std::array<std::uint32_t, 16> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }

  // Each compression with a fresh counter yields 64 bytes, so 100 bytes take counters 0 and 1,
  // with the second supplying 36.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_counter = 0;
    std::size_t written = 0;
    while (written < out.size()) {
      auto words = compress(cv, block, output_counter, block_len, flags | kRoot);
      for (std::uint32_t word : words) {
        for (int b = 0; b < 4 && written < out.size(); ++b) {
          out[written++] = static_cast<std::uint8_t>(word >> (8 * b));
        }
      }
      ++output_counter;
    }
  }
};

// The left and right chaining values fill the block; a parent always uses counter 0, a full block
// length, and the key words as its chaining value.
Output parent_output(const Words& left, const Words& right, const Words& key, std::uint32_t flags) {
  std::array<std::uint32_t, 16> block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return {key, block, 0, kBlockLen, kParent | flags};
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key_words, std::uint32_t flags) : key_words_(key_words), flags_(flags) {
  chunk_.cv = key_words;
  chunk_.flags = flags;
}

Blake3 Blake3::keyed(const Blake3Key& key) { return Blake3(key_words_of(key.data()), kKeyedHash); }

// Works in two stages: the context is hashed under its own flag into 32 bytes, and these key a
// second hasher that marks the material with another flag.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  std::array<std::uint8_t, kBlake3KeyLength> context_key;
  context_hasher.finalize(context_key);
  return Blake3(key_words_of(context_key.data()), kDeriveKeyMaterial);
}

// Each trailing zero bit of the count closes a subtree. At 4 chunks the stack holds the 1-2 pair
// and chunk 3; chunk 4 merges with 3, then that result merges with 1-2. The stack length thus
// equals the count's one bits.
void Blake3::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv, key_words_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::string_view input) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // Counts the bytes of the current chunk so far; a chunk is closed only here, when more input
    // arrives.
    const std::size_t chunk_fill = chunk_.blocks_compressed * kBlockLen + chunk_.block_len;
    if (chunk_fill == kChunkLen) {
      // The chunk is full and more input follows, so it is not the root.
      Output out{chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter,
                 chunk_.block_len, chunk_.flags | kChunkEnd |
                                       (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
      // The number of chunks finished so far, which is also the counter of the next chunk.
      const std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(out.chaining_value(), total);
      chunk_ = ChunkState{};
      chunk_.cv = key_words_;
      chunk_.chunk_counter = total;
      chunk_.flags = flags_;
    }
    if (chunk_.block_len == kBlockLen) {
      // A full block with more input behind it: compress it now.
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first_eight(compress(chunk_.cv, block_words(chunk_.block.data()),
                                       chunk_.chunk_counter, kBlockLen, chunk_.flags | start));
      ++chunk_.blocks_compressed;
      // Zeroing pads a short final block, since block_words always reads all 64 bytes.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    // Takes at most what fits the block: with 60 bytes held and 10 offered it takes 4, and the
    // next pass compresses the full block before taking the other 6.
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  // The chunk-start flag is set only when this block is the chunk's first, so empty input
  // compresses one zero block flagged start, end and root.
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  Output output{chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter,
                chunk_.block_len, chunk_.flags | start | kChunkEnd};
  // Folds the stack newest first, each result becoming the right child of the next entry. The
  // outermost parent stays uncompressed so root_bytes can flag it as root. With an empty stack the
  // chunk itself is the root.
  for (std::size_t i = stack_len_; i > 0; --i) {
    output = parent_output(stack_[i - 1], output.chaining_value(), key_words_, flags_);
  }
  output.root_bytes(out);
}

std::array<std::uint8_t, kBlake3OutLength> Blake3::finalize() const {
  std::array<std::uint8_t, kBlake3OutLength> out;
  finalize(out);
  return out;
}

}  // namespace support
