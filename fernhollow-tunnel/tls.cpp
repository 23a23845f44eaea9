/*
 * Builds the GnuTLS side of the QUIC client link. client_config turns the device key, its
 * certificate chain and the hub CA into one shared State holding credentials and priorities, and
 * tries them on a throwaway session before returning them. new_client_session then makes each real
 * session from that ClientConfig, adding the ALPN, the SNI and the verification entries held by a
 * HubCheck, which GnuTLS reads by pointer and which must outlive the session.
 */
#include "fernhollow-tunnel/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <string>

namespace tunnel::tls {

// Owns the two GnuTLS handles and cannot be copied; ClientConfig copies share one instance through
// a shared_ptr, so the destructor runs once, after the last copy. Either handle may still be null
// when building stopped part-way, hence the checks.
struct ClientConfig::State {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  TransportSettings transport;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
  }
};

gnutls_certificate_credentials_st* ClientConfig::credentials() const { return state_->credentials; }
gnutls_priority_st* ClientConfig::priority() const { return state_->priority; }
const TransportSettings& ClientConfig::transport() const { return state_->transport; }

namespace {

support::Error tls_error(int rc) { return support::Error(gnutls_strerror(rc)); }

// GnuTLS takes a non-const pointer and an unsigned size, so the pointer is cast and the size
// narrowed; the datum only borrows `der`, which must outlive it.
gnutls_datum_t datum_of(const Der& der) {
  return {const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
}

// GnuTLS 3.7 reads only version 1 PKCS#8 documents, so the key goes to it in
// that form: the same private key, without the embedded public key.
Der pkcs8_v1(const identity::DeviceKeyPair& key) {
  // A fixed header followed by the key's seed bytes; the buffer holds secret material, which
  // client_config wipes with gnutls_memset once it is no longer needed.
  Der der = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
             0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), key.seed().begin(), key.seed().end());
  return der;
}

bool is_ip_literal(std::string_view name) {
  const std::string text(name);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

// add_trust_mem returns how many certificates it added, so 0 becomes its own error; on failure the
// list is freed together with its certificates (second argument 1).
support::Result<gnutls_x509_trust_list_st*> hub_roots(const Der& hub_ca) {
  gnutls_x509_trust_list_t list = nullptr;
  int rc = gnutls_x509_trust_list_init(&list, 0);
  if (rc < 0) return support::failure(tls_error(rc).context("failed to trust the hub CA"));
  gnutls_datum_t ca = datum_of(hub_ca);
  rc = gnutls_x509_trust_list_add_trust_mem(list, &ca, nullptr, GNUTLS_X509_FMT_DER, 0, 0);
  if (rc <= 0) {
    gnutls_x509_trust_list_deinit(list, 1);
    return support::failure((rc < 0 ? tls_error(rc) : support::Error("no certificate in the hub CA"))
                                .context("failed to trust the hub CA"));
  }
  return list;
}

support::Result<ClientConfig> client_config(const identity::DeviceKeyPair& key,
                                            const std::vector<Der>& chain, const Der& hub_ca) {
  auto state = std::make_shared<ClientConfig::State>();
  Der private_key = pkcs8_v1(key);

  const char* error_at = nullptr;
  int rc = gnutls_priority_init(&state->priority, kPriority, &error_at);
  if (rc < 0) {
    gnutls_memset(private_key.data(), 0, private_key.size());
    return support::failure(tls_error(rc).context("failed to select TLS versions"));
  }

  rc = gnutls_certificate_allocate_credentials(&state->credentials);
  if (rc < 0) return support::failure(tls_error(rc).context("failed to trust the hub CA"));
  auto roots = hub_roots(hub_ca);
  if (!roots) {
    gnutls_memset(private_key.data(), 0, private_key.size());
    return support::failure(std::move(roots).assume_error());
  }
  // The credentials own the list from here on.
  gnutls_certificate_set_trust_list(state->credentials, roots.value(), 0);

  std::vector<gnutls_datum_t> certs;
  for (const auto& cert : chain) certs.push_back(datum_of(cert));
  gnutls_x509_crt_t* crts = nullptr;
  unsigned crt_count = 0;
  gnutls_x509_privkey_t x509_key = nullptr;
  gnutls_datum_t key_datum = datum_of(private_key);
  // The allocating steps run in this lambda so the cleanup after it runs once, whichever step
  // fails. crt_count grows only after an init succeeds, so the cleanup deinitialises exactly the
  // handles that were created.
  auto install = [&]() -> int {
    if (certs.empty()) return GNUTLS_E_NO_CERTIFICATE_FOUND;
    crts = new gnutls_x509_crt_t[certs.size()]();
    for (const auto& cert : certs) {
      int r = gnutls_x509_crt_init(&crts[crt_count]);
      if (r < 0) return r;
      ++crt_count;
      r = gnutls_x509_crt_import(crts[crt_count - 1], &cert, GNUTLS_X509_FMT_DER);
      if (r < 0) return r;
    }
    int r = gnutls_x509_privkey_init(&x509_key);
    if (r < 0) return r;
    r = gnutls_x509_privkey_import_pkcs8(x509_key, &key_datum, GNUTLS_X509_FMT_DER, nullptr,
                                         GNUTLS_PKCS_PLAIN);
    if (r < 0) return r;
    // The key must be the one the first certificate was issued for.
    unsigned char cert_id[64], key_id[64];
    std::size_t cert_id_size = sizeof cert_id, key_id_size = sizeof key_id;
    // Both ids are SHA-256 hashes of a public key, so equal sizes and bytes mean the private key
    // pairs with the leaf, crts[0].
    r = gnutls_x509_crt_get_key_id(crts[0], GNUTLS_KEYID_USE_SHA256, cert_id, &cert_id_size);
    if (r < 0) return r;
    r = gnutls_x509_privkey_get_key_id(x509_key, GNUTLS_KEYID_USE_SHA256, key_id, &key_id_size);
    if (r < 0) return r;
    if (cert_id_size != key_id_size || std::memcmp(cert_id, key_id, key_id_size) != 0) {
      return GNUTLS_E_CERTIFICATE_KEY_MISMATCH;
    }
    return gnutls_certificate_set_x509_key(state->credentials, crts, crt_count, x509_key);
  };
  rc = install();
  for (unsigned i = 0; i < crt_count; ++i) gnutls_x509_crt_deinit(crts[i]);
  delete[] crts;
  if (x509_key) gnutls_x509_privkey_deinit(x509_key);
  gnutls_memset(private_key.data(), 0, private_key.size());
  if (rc < 0) return support::failure(tls_error(rc).context("failed to install the device certificate"));

  // A trial session shows whether these settings can carry QUIC.
  ClientConfig config(state);
  gnutls_session_t trial = nullptr;
  rc = gnutls_init(&trial, GNUTLS_CLIENT);
  if (rc >= 0) rc = gnutls_priority_set(trial, state->priority);
  if (rc >= 0) rc = ngtcp2_crypto_gnutls_configure_client_session(trial) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR;
  if (trial) gnutls_deinit(trial);
  if (rc < 0) {
    return support::failure("unusable QUIC client config: " + std::string(gnutls_strerror(rc)));
  }
  return config;
}

struct HubCheck::Data {
  gnutls_typed_vdata_st entries[2]{};
};

// entries[0] points into server_name_'s buffer and the entries live on the heap behind data_;
// HubCheck can be neither copied nor moved, so both addresses stay fixed for its lifetime.
HubCheck::HubCheck(std::string server_name) : server_name_(std::move(server_name)), data_(std::make_unique<Data>()) {
  data_->entries[0].type = GNUTLS_DT_DNS_HOSTNAME;
  data_->entries[0].data = reinterpret_cast<unsigned char*>(server_name_.data());
  data_->entries[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  data_->entries[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
}

HubCheck::~HubCheck() = default;

support::Result<gnutls_session_int*> new_client_session(const ClientConfig& config, HubCheck& check) {
  gnutls_session_t session = nullptr;
  // QUIC carries no EndOfEarlyData message (RFC 9001); no 0-RTT is used.
  int rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  // Releases the half-configured session on every failure after gnutls_init; session stays null if
  // gnutls_init itself failed.
  const auto fail = [&](int code) {
    if (session) gnutls_deinit(session);
    return support::failure(tls_error(code));
  };
  if (rc < 0) return fail(rc);
  if ((rc = gnutls_priority_set(session, config.priority())) < 0) return fail(rc);
  if ((rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials())) < 0) return fail(rc);
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory: the handshake fails unless the hub selects kAlpn, the only protocol offered.
  if ((rc = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail(rc);
  const std::string& name = check.server_name();
  // SNI may carry only DNS host names, so an IP literal is not sent.
  if (!is_ip_literal(name)) {
    if ((rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size())) < 0) return fail(rc);
  }
  gnutls_session_set_verify_cert2(session, check.data().entries, 2, 0);
  return session;
}

}  // namespace tunnel::tls
