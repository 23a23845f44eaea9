#pragma once
// The device's identity: an Ed25519 key pair made on this machine, and the
// short id a hub knows the device by.
//
// The id is the first 16 bytes of a BLAKE3 key derivation over the public
// key's DER SubjectPublicKeyInfo, with a fixed context text that the hub uses
// too; it is written as 26 lower-case base32 characters. The private key is
// kept as an unencrypted PKCS#8 document; a key made here is of version 2
// (it carries the public key too).

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tunnel::identity {

// Shared with the hub: changing it changes every device id.
inline constexpr std::string_view kDeviceIdContext = "fernhollow device id v1";

using PublicKey = std::array<std::uint8_t, 32>;
using Spki = std::array<std::uint8_t, 44>;

class DeviceKeyPair {
 public:
  DeviceKeyPair(std::vector<std::uint8_t> pkcs8, const std::array<std::uint8_t, 32>& seed,
                const PublicKey& public_key);
  DeviceKeyPair(const DeviceKeyPair&) = default;
  DeviceKeyPair& operator=(const DeviceKeyPair&) = default;
  DeviceKeyPair(DeviceKeyPair&&) noexcept = default;
  DeviceKeyPair& operator=(DeviceKeyPair&&) noexcept = default;
  ~DeviceKeyPair();

  // The PKCS#8 DER document as it was read or made.
  const std::vector<std::uint8_t>& pkcs8_der() const { return pkcs8_; }
  // The 32-byte private seed (RFC 8032).
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_key_; }

 private:
  std::vector<std::uint8_t> pkcs8_;
  std::array<std::uint8_t, 32> seed_;
  PublicKey public_key_;
};

struct DeviceId {
  std::array<std::uint8_t, 16> bytes{};

  // The 26 characters of `a`-`z` and `2`-`7`.
  std::string text() const;

  // Ids compare by their text form, which is one-to-one with the bytes.
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceId& id);

// A new key from the system's secure random source, or "failed to generate
// device key".
support::Result<DeviceKeyPair> generate_device_key();

// The key held in PEM text: the first block, whatever its label. Fails with
// "failed to parse device key PEM" over the PEM reader's or the key decoder's
// reason, or with "device key is not Ed25519" for a well-formed key of another
// kind. Version 1 documents (without the public key) are read too.
support::Result<DeviceKeyPair> parse_device_key(std::string_view pem_text);

// The PEM text of the private key: one "PRIVATE KEY" block, 64 characters a
// line, every line ending in CR LF.
std::string device_key_pem(const DeviceKeyPair& key);

// The 44-byte DER SubjectPublicKeyInfo of the public key (RFC 8410).
Spki public_key_spki(const DeviceKeyPair& key);
Spki public_key_spki(const PublicKey& key);

// The SubjectPublicKeyInfo as one "PUBLIC KEY" PEM block.
std::string public_key_pem(const DeviceKeyPair& key);

DeviceId device_id(const DeviceKeyPair& key);
// The id of a bare public key, as the hub derives it from a posted key.
DeviceId device_id(const PublicKey& key);

}  // namespace tunnel::identity
