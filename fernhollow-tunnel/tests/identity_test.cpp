#include "fernhollow-tunnel/identity.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fernhollow-tunnel/pem.hpp"
#include "support/hex.hpp"

namespace {

namespace identity = tunnel::identity;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string write_temp(const std::string& name, std::string_view contents) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// The fixture key was made once; its id was computed with this code and with
// b3sum, and must never change: hubs hold it.
constexpr std::string_view kFixtureId = "v7t523wbxvhxlyv2fm25gnznue";

TEST(DeviceIdentity, FixedKeyHasItsKnownSpkiAndId) {
  auto key = identity::parse_device_key(slurp("data/device_key.pem"));
  ASSERT_TRUE(key) << key.error().full();
  const auto spki = identity::public_key_spki(key.value());
  const std::string expected_spki = slurp("data/device_spki.der");
  EXPECT_EQ(std::string(spki.begin(), spki.end()), expected_spki);
  EXPECT_EQ(support::to_hex(std::span(spki).first(12)), "302a300506032b6570032100");
  EXPECT_EQ(identity::device_id(key.value()).text(), kFixtureId);
}

// The id recomputed by an independent BLAKE3 (b3sum) and base32 (coreutils)
// over the SPKI bytes.
TEST(DeviceIdentity, IdAgreesWithIndependentTools) {
  if (!have("b3sum") || !have("base32")) GTEST_SKIP() << "tools missing";
  for (int i = 0; i < 3; ++i) {
    auto key = identity::generate_device_key();
    ASSERT_TRUE(key);
    const auto spki = identity::public_key_spki(key.value());
    const std::string spki_path = write_temp("identity_tools.spki", std::string(spki.begin(), spki.end()));
    const std::string id = run("b3sum --derive-key '" + std::string(identity::kDeviceIdContext) +
                               "' --raw -l 16 " + spki_path + " | base32 | tr -d '=\\n' | tr A-Z a-z");
    EXPECT_EQ(identity::device_id(key.value()).text(), id);
  }
}

TEST(DeviceIdentity, GeneratedKeyRoundTripsThroughItsPem) {
  auto key = identity::generate_device_key();
  ASSERT_TRUE(key);
  const std::string pem = identity::device_key_pem(key.value());

  // Lines of at most 64 characters, each ending in CR LF, the last included.
  ASSERT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\r\n"));
  std::size_t at = 0;
  int lines = 0;
  while (at < pem.size()) {
    const auto crlf = pem.find("\r\n", at);
    ASSERT_NE(crlf, std::string::npos);
    const std::string line = pem.substr(at, crlf - at);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!line.starts_with("-----")) {
      EXPECT_LE(line.size(), 64u);
    }
    at = crlf + 2;
    ++lines;
  }
  EXPECT_EQ(lines, 4);  // 83 DER bytes: two body lines, 64 and 48 characters

  // Version 2: the document carries the public key after the private key.
  const auto& der = key.value().pkcs8_der();
  ASSERT_EQ(der.size(), 83u);
  EXPECT_EQ(der[4], 1) << "version";
  EXPECT_EQ(std::vector<std::uint8_t>(der.end() - 32, der.end()),
            std::vector<std::uint8_t>(key.value().public_key().begin(), key.value().public_key().end()));

  auto back = identity::parse_device_key(pem);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back.value().pkcs8_der(), der);
  EXPECT_EQ(identity::device_id(back.value()), identity::device_id(key.value()));
  const std::string id = identity::device_id(key.value()).text();
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);

  // Two keys, two ids.
  auto other = identity::generate_device_key();
  ASSERT_TRUE(other);
  EXPECT_NE(identity::device_id(other.value()), identity::device_id(key.value()));
}

// Neither openssl 3.0 nor certtool 3.7 reads version 2 documents, so the
// written file is checked in two halves by openssl: its DER structure, and the
// public key it derives from the same private key, which must be the one we
// wrote into the document.
TEST(DeviceIdentity, OpensslAgreesWithTheWrittenKey) {
  if (!have("openssl")) GTEST_SKIP() << "openssl missing";
  auto key = identity::generate_device_key();
  ASSERT_TRUE(key);
  const std::string path = write_temp("identity_openssl.pem", identity::device_key_pem(key.value()));
  const std::string structure = run("openssl asn1parse -in " + path + " 2>&1");
  for (const char* part : {"INTEGER           :01", "OBJECT            :ED25519", "OCTET STRING",
                           "cont [ 1 ]"}) {
    EXPECT_NE(structure.find(part), std::string::npos) << part << " in\n" << structure;
  }

  std::vector<std::uint8_t> v1 = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                  0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  v1.insert(v1.end(), key.value().seed().begin(), key.value().seed().end());
  const std::string v1_path = write_temp("identity_openssl_v1.pem", tunnel::pem::encode("PRIVATE KEY", v1));
  std::string expected;
  for (char c : identity::public_key_pem(key.value())) {
    if (c != '\r') expected.push_back(c);
  }
  EXPECT_EQ(run("openssl pkey -in " + v1_path + " -pubout 2>&1"), expected);
}

TEST(DeviceIdentity, VersionOneDocumentsAreRead) {
  const std::string v1 = slurp("data/ed25519_v1.pem");
  auto key = identity::parse_device_key(v1);
  ASSERT_TRUE(key) << key.error().full();
  auto v2 = identity::parse_device_key(slurp("data/device_key.pem"));
  ASSERT_TRUE(v2);
  EXPECT_EQ(identity::device_id(key.value()), identity::device_id(v2.value()));
}

TEST(DeviceIdentity, ParseFailuresCarryTheirFixedMessages) {
  const std::string v2 = slurp("data/device_key.pem");
  std::string mismatched = v2;
  {
    // The same document with the last public-key byte changed.
    auto block = tunnel::pem::first_block(v2).value();
    block.der.back() ^= 1;
    mismatched = tunnel::pem::encode("PRIVATE KEY", block.der);
  }
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    std::string cause;  // empty: not checked
  };
  const Case cases[] = {
      {"empty", "", "failed to parse device key PEM", "no items found"},
      {"no block", "just some text\n", "failed to parse device key PEM", "no items found"},
      {"no end line", "-----BEGIN PRIVATE KEY-----\r\nMFECAQ==\r\n", "failed to parse device key PEM",
       "missing section end marker: -----END PRIVATE KEY-----"},
      {"end names another label",
       "-----BEGIN PRIVATE KEY-----\nMFECAQ==\n-----END PUBLIC KEY-----\n",
       "failed to parse device key PEM", "missing section end marker: -----END PRIVATE KEY-----"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nMF*CAQ==\n-----END PRIVATE KEY-----\n",
       "failed to parse device key PEM", "base64 decode error: invalid symbol at 2"},
      {"not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "failed to parse device key PEM", "not a PKCS#8 private key"},
      {"public key does not match", mismatched, "failed to parse device key PEM",
       "the public key does not match the private key"},
      {"rsa", slurp("data/rsa.pem"), "device key is not Ed25519", ""},
      {"ecdsa", slurp("data/ecdsa.pem"), "device key is not Ed25519", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = identity::parse_device_key(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_EQ(result.error().chain().size(), 2u);
      EXPECT_EQ(result.error().chain()[1], c.cause);
    }
  }
}

}  // namespace
