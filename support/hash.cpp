#include "support/hash.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <new>
#include <utility>

namespace support {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// GnuTLS fails these calls only when it cannot allocate (both algorithms are
// always available), so a failure is reported the way C++ reports that.
template <std::size_t N>
std::array<std::uint8_t, N> hash_fast(gnutls_digest_algorithm_t algorithm,
                                      std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> digest;
  if (gnutls_hash_fast(algorithm, bytes.data(), bytes.size(), digest.data()) < 0) {
    throw std::bad_alloc();
  }
  return digest;
}

}  // namespace

Sha256::Sha256() {
  if (gnutls_hash_init(&handle_, GNUTLS_DIG_SHA256) < 0) throw std::bad_alloc();
}

Sha256::Sha256(const Sha256& other) : handle_(gnutls_hash_copy(other.handle_)) {
  // GnuTLS 3.7 copies both its own and its CPU-accelerated SHA-256 states; it
  // refuses only digests that applications register themselves, which we never do.
  if (handle_ == nullptr) throw std::bad_alloc();
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    Sha256 copy(other);
    std::swap(handle_, copy.handle_);
  }
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

Sha256::~Sha256() {
  if (handle_ != nullptr) gnutls_hash_deinit(handle_, nullptr);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // gnutls_hash fails only for a handle that was never initialised.
  gnutls_hash(handle_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  // Writing the digest also resets the state to that of no input.
  gnutls_hash_output(handle_, digest.data());
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return hash_fast<32>(GNUTLS_DIG_SHA256, bytes);
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

Sha384Digest sha384(std::span<const std::uint8_t> bytes) {
  return hash_fast<48>(GNUTLS_DIG_SHA384, bytes);
}

Sha384Digest sha384(std::string_view bytes) { return sha384(as_bytes(bytes)); }

}  // namespace support
