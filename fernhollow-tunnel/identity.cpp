/*
 * Reads, makes and writes the device's Ed25519 key, and derives its public forms and its id. A key
 * is read by parsing the PEM block's DER as a PKCS#8 document with a small DER reader, checking
 * the algorithm and the 32-byte seed, and recomputing the public key from the seed. A key made
 * here starts from random seed bytes and is stored as a version 2 document. The SPKI, the public
 * PEM and the id are all built from the 32-byte public key, and the id hashes the SPKI. A
 * `DeviceKeyPair` zeroes its secret bytes when it is destroyed.
 */
#include "fernhollow-tunnel/identity.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nettle/eddsa.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>

#include "fernhollow-tunnel/pem.hpp"
#include "support/base32.hpp"
#include "support/blake3.hpp"

namespace tunnel::identity {

namespace {

using Bytes = std::span<const std::uint8_t>;

// 1.3.101.112, id-Ed25519 (RFC 8410).
constexpr std::array<std::uint8_t, 3> kEd25519Oid = {0x2B, 0x65, 0x70};

// The 12 bytes `public_key_spki` puts before the 32-byte key; 12 + 32 fills the 44-byte `Spki`.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

// Version 2 document: version 1, the algorithm, the private key as a
// CurvePrivateKey, and the public key as [1] IMPLICIT BIT STRING.
constexpr std::array<std::uint8_t, 16> kPkcs8V2Head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30,
                                                       0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,
                                                       0x04, 0x22, 0x04, 0x20};
// Written by `pkcs8_v2` between the seed and the public key.
constexpr std::array<std::uint8_t, 3> kPkcs8V2PublicHead = {0x81, 0x21, 0x00};

// One DER element: its tag and contents.
struct Tlv {
  std::uint8_t tag;
  Bytes contents;
};

// Reads one element from the front of `in` (definite lengths only, as DER).
std::optional<Tlv> read_tlv(Bytes& in) {
  // Two bytes are the least an element can have: a tag and a short-form length.
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  std::size_t length = in[1];
  std::size_t header = 2;
  // Long form: the low bits give how many length bytes follow. For example 0x82 0x01 0x00 gives
  // count 2, length 256 and header 4. A count of 0 (indefinite length) or over 4 is refused.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  // `header` never exceeds `in.size()` here, so the subtraction cannot wrap. Contents running past
  // the input fail instead of being cut short.
  if (in.size() - header < length) return std::nullopt;
  Tlv tlv{tag, in.subspan(header, length)};
  in = in.subspan(header + length);
  return tlv;
}

// The PKCS#8 fields `decode_pkcs8` needs, as views into the DER it was read from, so that buffer
// must outlive them.
struct Pkcs8 {
  Bytes algorithm_oid;
  bool algorithm_has_parameters = false;
  Bytes private_key;
  std::optional<Bytes> public_key;  // the BIT STRING contents, unused-bits byte first
};

// The outer structure of a PKCS#8 document (RFC 5958), any algorithm.
support::Result<Pkcs8> read_pkcs8(Bytes der) {
  const auto fault = [] { return support::failure("not a PKCS#8 private key"); };
  auto outer = read_tlv(der);
  // The document must be exactly one SEQUENCE; trailing bytes after it are refused.
  if (!outer || outer->tag != 0x30 || !der.empty()) return fault();
  Bytes body = outer->contents;
  auto version = read_tlv(body);
  // Only versions 0 and 1 are accepted, each encoded as a single byte.
  if (!version || version->tag != 0x02 || version->contents.size() != 1 ||
      version->contents[0] > 1) {
    return fault();
  }
  auto algorithm = read_tlv(body);
  if (!algorithm || algorithm->tag != 0x30) return fault();
  Bytes algorithm_body = algorithm->contents;
  auto oid = read_tlv(algorithm_body);
  if (!oid || oid->tag != 0x06) return fault();
  Pkcs8 out;
  out.algorithm_oid = oid->contents;
  // Anything after the OID counts as parameters; Ed25519 refuses them later.
  out.algorithm_has_parameters = !algorithm_body.empty();
  auto private_key = read_tlv(body);
  if (!private_key || private_key->tag != 0x04) return fault();
  out.private_key = private_key->contents;
  // After the private key, attributes are skipped while no public key has been seen. A public key
  // is taken once, and only in a version 1 document. Anything else, including an element after the
  // public key, fails.
  while (!body.empty()) {
    auto extra = read_tlv(body);
    if (!extra) return fault();
    if (extra->tag == 0xA0 && !out.public_key) continue;  // attributes
    if (extra->tag == 0x81 && !out.public_key && version->contents[0] == 1) {
      out.public_key = extra->contents;
      continue;
    }
    return fault();
  }
  return out;
}

PublicKey public_of(const std::array<std::uint8_t, 32>& seed) {
  PublicKey out;
  ed25519_sha512_public_key(out.data(), seed.data());
  return out;
}

std::vector<std::uint8_t> pkcs8_v2(const std::array<std::uint8_t, 32>& seed, const PublicKey& pub) {
  std::vector<std::uint8_t> der(kPkcs8V2Head.begin(), kPkcs8V2Head.end());
  der.insert(der.end(), seed.begin(), seed.end());
  der.insert(der.end(), kPkcs8V2PublicHead.begin(), kPkcs8V2PublicHead.end());
  der.insert(der.end(), pub.begin(), pub.end());
  return der;
}

// Whether the TLS library reads `der` as an unencrypted PKCS#8 key of any kind.
bool is_other_private_key(Bytes der) {
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) return false;
  gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  const int rc =
      gnutls_x509_privkey_import_pkcs8(key, &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  gnutls_x509_privkey_deinit(key);
  return rc >= 0;
}

// The private key OCTET STRING must hold exactly one inner OCTET STRING of 32 bytes, the seed. The
// public key is always recomputed from the seed. A stored public key is only compared against it:
// 33 bytes, a zero unused-bits byte, then the same 32 bytes.
support::Result<DeviceKeyPair> decode_pkcs8(std::vector<std::uint8_t> der) {
  TRY(auto doc, read_pkcs8(der));
  if (!std::ranges::equal(doc.algorithm_oid, kEd25519Oid)) {
    // Asks the TLS library whether the document is some other valid key, so a well-formed
    // non-Ed25519 key gets its own message.
    if (is_other_private_key(der)) return support::failure("device key is not Ed25519");
    return support::failure("not a PKCS#8 private key");
  }
  Bytes inner = doc.private_key;
  auto seed_tlv = read_tlv(inner);
  if (doc.algorithm_has_parameters || !seed_tlv || seed_tlv->tag != 0x04 ||
      seed_tlv->contents.size() != 32 || !inner.empty()) {
    return support::failure("malformed Ed25519 private key");
  }
  std::array<std::uint8_t, 32> seed;
  std::ranges::copy(seed_tlv->contents, seed.begin());
  const PublicKey pub = public_of(seed);
  if (doc.public_key) {
    const Bytes given = *doc.public_key;
    if (given.size() != 33 || given[0] != 0 || !std::ranges::equal(given.subspan(1), pub)) {
      return support::failure("the public key does not match the private key");
    }
  }
  // The DER is kept as read, so `device_key_pem` writes back the same document, version 1 or 2.
  return DeviceKeyPair(std::move(der), seed, pub);
}

}  // namespace

DeviceKeyPair::DeviceKeyPair(std::vector<std::uint8_t> pkcs8,
                             const std::array<std::uint8_t, 32>& seed, const PublicKey& public_key)
    : pkcs8_(std::move(pkcs8)), seed_(seed), public_key_(public_key) {}

DeviceKeyPair::~DeviceKeyPair() {
  // Wipes the secret bytes, so a destroyed key pair leaves no copy of the seed or the document in
  // its own storage.
  gnutls_memset(seed_.data(), 0, seed_.size());
  if (!pkcs8_.empty()) gnutls_memset(pkcs8_.data(), 0, pkcs8_.size());
}

std::string DeviceId::text() const { return support::base32_encode(bytes, support::Base32Case::lower); }

std::ostream& operator<<(std::ostream& out, const DeviceId& id) { return out << id.text(); }

support::Result<DeviceKeyPair> generate_device_key() {
  std::array<std::uint8_t, 32> seed;
  // The key-level random source is used because these bytes become the private seed.
  const int rc = gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size());
  if (rc < 0) {
    return support::failure(support::Error(gnutls_strerror(rc)).context("failed to generate device key"));
  }
  const PublicKey pub = public_of(seed);
  DeviceKeyPair key(pkcs8_v2(seed, pub), seed, pub);
  // The local seed has been copied into `key`, so this stack copy is wiped before returning.
  gnutls_memset(seed.data(), 0, seed.size());
  return key;
}

support::Result<DeviceKeyPair> parse_device_key(std::string_view pem_text) {
  auto block = pem::first_block(pem_text);
  if (!block) return support::failure(std::move(block).assume_error().context("failed to parse device key PEM"));
  auto key = decode_pkcs8(std::move(block.value().der));
  // This message is passed through without the PEM context. The match is by exact text, so it must
  // stay equal to the text `decode_pkcs8` returns.
  if (!key && key.error().message() != "device key is not Ed25519") {
    return support::failure(std::move(key).assume_error().context("failed to parse device key PEM"));
  }
  return key;
}

std::string device_key_pem(const DeviceKeyPair& key) {
  return pem::encode(pem::kPrivateKeyLabel, key.pkcs8_der());
}

Spki public_key_spki(const PublicKey& key) {
  Spki out;
  std::ranges::copy(kSpkiPrefix, out.begin());
  std::ranges::copy(key, out.begin() + kSpkiPrefix.size());
  return out;
}

Spki public_key_spki(const DeviceKeyPair& key) { return public_key_spki(key.public_key()); }

std::string public_key_pem(const DeviceKeyPair& key) {
  return pem::encode(pem::kPublicKeyLabel, public_key_spki(key));
}

DeviceId device_id(const DeviceKeyPair& key) { return device_id(key.public_key()); }

DeviceId device_id(const PublicKey& key) {
  // A keyed derivation with the shared context, fed the 44-byte SPKI rather than the bare key, so
  // the hub gets the same id from the same key.
  auto hasher = support::Blake3::derive_key(kDeviceIdContext);
  hasher.update(public_key_spki(key));
  const auto derived = hasher.finalize();
  DeviceId id;
  // Only the first 16 bytes of the hash output become the id.
  std::copy_n(derived.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

}  // namespace tunnel::identity
