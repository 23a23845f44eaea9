#pragma once
// The one QUIC client configuration of the hub link: whom the daemon trusts
// (the hub's own CA, never the system store), how it proves who it is (its
// device certificate and key), which protocol it speaks (ALPN
// "fernhollow-tunnel/1", nothing else) and how the connection stays alive.
// Built once at link start; every connect and reconnect reuses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fernhollow-tunnel/identity.hpp"
#include "support/error.hpp"

// GnuTLS's handles, declared so that this header need not include GnuTLS.
struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;
struct gnutls_session_int;
struct gnutls_x509_trust_list_st;

namespace tunnel::tls {

inline constexpr std::string_view kAlpn = "fernhollow-tunnel/1";

using Der = std::vector<std::uint8_t>;

struct TransportSettings {
  // A keep-alive goes out after this long without anything else sent.
  std::chrono::milliseconds keep_alive{15'000};
  // Announced as the maximum idle time-out transport parameter.
  std::chrono::milliseconds max_idle_timeout{60'000};
};

// Cheap to copy: copies share the credentials.
class ClientConfig {
 public:
  gnutls_certificate_credentials_st* credentials() const;
  gnutls_priority_st* priority() const;
  const TransportSettings& transport() const;

  struct State;
  explicit ClientConfig(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

// A root store holding `hub_ca` as its only trust anchor, or "failed to trust
// the hub CA". The caller owns the store (gnutls_x509_trust_list_deinit).
support::Result<gnutls_x509_trust_list_st*> hub_roots(const Der& hub_ca);

// Builds the configuration. Failures, in the order they are checked: "failed
// to select TLS versions", "failed to trust the hub CA", "failed to install the
// device certificate" (a key that does not match the first certificate
// included), "unusable QUIC client config: {reason}".
support::Result<ClientConfig> client_config(const identity::DeviceKeyPair& key,
                                            const std::vector<Der>& chain, const Der& hub_ca);

// What a client session checks the hub's certificate against: a chain to the
// hub CA, `server_name`, and the TLS web-server purpose, so that a certificate
// the CA issued for clients only cannot stand in for the hub. GnuTLS keeps
// pointers into it, so it must outlive the session and stay where it is.
class HubCheck {
 public:
  explicit HubCheck(std::string server_name);
  ~HubCheck();
  HubCheck(const HubCheck&) = delete;
  HubCheck& operator=(const HubCheck&) = delete;

  const std::string& server_name() const { return server_name_; }

  struct Data;  // GnuTLS's typed entries, defined where GnuTLS is included
  Data& data() { return *data_; }

 private:
  std::string server_name_;
  std::unique_ptr<Data> data_;
};

// A TLS client session for one QUIC connection: the configuration's
// credentials and priorities, the ALPN list, and `check` applied to the hub's
// certificate (the SNI is sent only for a DNS name). The caller owns the
// session (gnutls_deinit) and keeps `check` alive as long as the session.
support::Result<gnutls_session_int*> new_client_session(const ClientConfig& config, HubCheck& check);

// The priority text: TLS 1.3 then 1.2, the AEAD suites QUIC can use, no
// middlebox-compatibility mode (QUIC forbids it).
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace tunnel::tls
