/*
 * Builds a self-signed CA with GnuTLS and signs server and device certificates with its key,
 * handing each out as DER. Any failed GnuTLS call throws through check_gnutls. The CA's key and
 * certificate stay in Key for the TestCa's lifetime and sign every certificate issued. Servers get
 * a fresh ECDSA P-256 key, exported as unencrypted PKCS#8. Device certificates carry the device's
 * own Ed25519 public key and no private key. Serial numbers come from one counter shared by every
 * TestCa in the process.
 */
#include "fernhollow-tunnel/testing/test_ca.hpp"
#include "fernhollow-tunnel/testing/gnutls_check.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace tunnel::testing {

namespace {

// Copies the DER encoding into a tls::Der, then releases the buffer GnuTLS allocated for it.
tls::Der export_der(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check_gnutls(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "export certificate");
  tls::Der der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

// A fresh ECDSA key on the P-256 curve; the caller owns it and must deinit it.
gnutls_x509_privkey_t new_key() {
  gnutls_x509_privkey_t key = nullptr;
  check_gnutls(gnutls_x509_privkey_init(&key), "key init");
  check_gnutls(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

// Process-wide, so each certificate from any TestCa takes the next number, starting at 1.
unsigned g_serial = 1;

gnutls_x509_crt_t new_certificate(const std::string& dn) {
  gnutls_x509_crt_t crt = nullptr;
  check_gnutls(gnutls_x509_crt_init(&crt), "certificate init");
  check_gnutls(gnutls_x509_crt_set_version(crt, 3), "version");
  const unsigned serial = g_serial++;
  // The serial as four big-endian bytes, e.g. 258 gives 00 00 01 02.
  const unsigned char serial_bytes[4] = {static_cast<unsigned char>(serial >> 24),
                                         static_cast<unsigned char>(serial >> 16),
                                         static_cast<unsigned char>(serial >> 8),
                                         static_cast<unsigned char>(serial)};
  check_gnutls(gnutls_x509_crt_set_serial(crt, serial_bytes, sizeof serial_bytes), "serial");
  const std::time_t now = std::time(nullptr);
  // Valid from an hour back to a day ahead, so a clock slightly behind the issuer's still accepts
  // a fresh certificate.
  check_gnutls(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check_gnutls(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
  const char* error_at = nullptr;
  // error_at would point at where the DN string failed to parse; it is not reported.
  check_gnutls(gnutls_x509_crt_set_dn(crt, dn.c_str(), &error_at), "dn");
  return crt;
}

}  // namespace

// Owns the CA's GnuTLS key and certificate and frees whichever was created when the TestCa goes.
struct TestCa::Key {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~Key() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

TestCa::TestCa(const std::string& name) : key_(std::make_unique<Key>()) {
  key_->key = new_key();
  key_->crt = new_certificate("CN=" + name);
  check_gnutls(gnutls_x509_crt_set_key(key_->crt, key_->key), "ca key");
  // Marked as a CA with no path length given (-1), then allowed to sign certificates and CRLs, and
  // finally signed with its own key.
  check_gnutls(gnutls_x509_crt_set_basic_constraints(key_->crt, 1, -1), "ca constraints");
  check_gnutls(gnutls_x509_crt_set_key_usage(key_->crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
  check_gnutls(gnutls_x509_crt_sign2(key_->crt, key_->crt, key_->key, GNUTLS_DIG_SHA256, 0), "ca sign");
  certificate_ = export_der(key_->crt);
}

TestCa::~TestCa() = default;

IssuedServer TestCa::issue_server(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses, Purpose purpose) const {
  gnutls_x509_privkey_t key = new_key();
  // The common name is the first DNS name, or "hub" when none is given.
  gnutls_x509_crt_t crt = new_certificate("CN=" + (dns_names.empty() ? std::string("hub") : dns_names[0]));
  check_gnutls(gnutls_x509_crt_set_key(crt, key), "server key");
  check_gnutls(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "server constraints");
  check_gnutls(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "server usage");
  // client_only sets only the TLS client purpose, so a client checking for server authentication
  // refuses the certificate.
  check_gnutls(gnutls_x509_crt_set_key_purpose_oid(
                   crt, purpose == Purpose::server ? GNUTLS_KP_TLS_WWW_SERVER : GNUTLS_KP_TLS_WWW_CLIENT, 0),
               "server purpose");
  for (const auto& name : dns_names) {
    check_gnutls(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(),
                                               GNUTLS_FSAN_APPEND),
          "dns name");
  }
  for (const auto& ip : ip_addresses) {
    unsigned char bytes[16];
    // A colon marks IPv6: inet_pton then writes 16 bytes, else 4, and that many go into the IP
    // address name. A string that does not parse throws.
    const bool v6 = ip.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), bytes) != 1) throw std::runtime_error("bad ip " + ip);
    check_gnutls(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes, v6 ? 16 : 4,
                                               GNUTLS_FSAN_APPEND),
          "ip address");
  }
  // Signed by the CA's key, with the CA's certificate as issuer.
  check_gnutls(gnutls_x509_crt_sign2(crt, key_->crt, key_->key, GNUTLS_DIG_SHA256, 0), "server sign");
  IssuedServer out{export_der(crt), {}};
  gnutls_datum_t pkcs8{};
  // Plain PKCS#8 with no password.
  check_gnutls(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8),
        "export key");
  out.private_key.assign(pkcs8.data, pkcs8.data + pkcs8.size);
  gnutls_free(pkcs8.data);
  // The key and certificate are freed only after both exports.
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

tls::Der TestCa::issue_device(const identity::DeviceKeyPair& device) const {
  return issue_device(device.public_key());
}

tls::Der TestCa::issue_device(const identity::PublicKey& device) const {
  gnutls_pubkey_t pub = nullptr;
  check_gnutls(gnutls_pubkey_init(&pub), "pubkey init");
  // The public key bytes are taken as the raw Ed25519 point; the datum type needs a non-const
  // pointer.
  gnutls_datum_t x{const_cast<unsigned char*>(device.data()), static_cast<unsigned>(device.size())};
  check_gnutls(gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), "pubkey import");
  // The common name is the device id derived from the public key.
  gnutls_x509_crt_t crt = new_certificate("CN=" + identity::device_id(device).text());
  check_gnutls(gnutls_x509_crt_set_pubkey(crt, pub), "device key");
  check_gnutls(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "device constraints");
  check_gnutls(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "device usage");
  // Client authentication only, as a device presents it.
  check_gnutls(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "device purpose");
  check_gnutls(gnutls_x509_crt_sign2(crt, key_->crt, key_->key, GNUTLS_DIG_SHA256, 0), "device sign");
  tls::Der der = export_der(crt);
  gnutls_x509_crt_deinit(crt);
  gnutls_pubkey_deinit(pub);
  return der;
}

}  // namespace tunnel::testing
