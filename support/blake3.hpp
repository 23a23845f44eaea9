#pragma once
// BLAKE3, in its three modes: plain hash, keyed hash and key derivation, with
// output of any length (the extendable output).
//
// The device id is the start of a key derivation over the device's public key,
// and a hub derives the same id, so this must agree bit for bit with every
// other BLAKE3; its tests run the reference vectors of all three modes.
// Portable code only: inputs here are a few dozen bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::size_t kBlake3KeyLength = 32;
inline constexpr std::size_t kBlake3OutLength = 32;

using Blake3Key = std::array<std::uint8_t, kBlake3KeyLength>;

// A running BLAKE3 over input fed in pieces.
class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  // Keyed hashing with a 32-byte key.
  static Blake3 keyed(const Blake3Key& key);
  // Key derivation: `context` names the purpose (a fixed, application-chosen
  // text); the key material is then fed with `update`.
  static Blake3 derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  // Fills `out` with the output of everything fed so far; any length, the
  // first 32 bytes being the default-length digest. The state is unchanged,
  // so more input may follow.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, kBlake3OutLength> finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
  };

  Blake3(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  ChunkState chunk_;
  // Chaining values of completed subtrees; at most one per bit of the chunk count.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

}  // namespace support
