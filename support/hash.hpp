#pragma once
// SHA-256 and SHA-384 digests, computed by GnuTLS.
//
// The blob store names files by the SHA-256 of their bytes and hashes uploads
// chunk by chunk as they arrive, hence the incremental `Sha256`; the database
// layer checksums migration texts with `sha384`. Digests are fixed-size byte
// arrays; `to_hex` (from hex.hpp) gives their text form.

#include "support/hex.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// GnuTLS's digest handle (`gnutls_hash_hd_t` is a pointer to it), declared here
// so that this header need not include GnuTLS.
struct hash_hd_st;

namespace support {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;

// A running SHA-256 over bytes fed in pieces. Copying it forks the state, so a
// caller can take the digest of a prefix and keep going. Allocation failure in
// GnuTLS is reported as std::bad_alloc, like any other allocation.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  // A moved-from state may only be assigned to or destroyed.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();

  // Feeds `bytes` after everything fed so far.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far; the state then starts over empty.
  Sha256Digest finish();

 private:
  hash_hd_st* handle_;
};

// The SHA-256 of `bytes` in one call.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The SHA-384 of `bytes` in one call.
Sha384Digest sha384(std::span<const std::uint8_t> bytes);
Sha384Digest sha384(std::string_view bytes);

}  // namespace support
