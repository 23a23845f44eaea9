#pragma once
// A certificate authority for tests and benchmarks: issues the hub's
// certificate and device certificates, as a hub's own CA would.

#include <memory>
#include <string>
#include <vector>

#include "fernhollow-tunnel/identity.hpp"
#include "fernhollow-tunnel/tls.hpp"

namespace tunnel::testing {

struct IssuedServer {
  tls::Der certificate;
  tls::Der private_key;  // PKCS#8, unencrypted
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const tls::Der& certificate() const { return certificate_; }

  // What a server certificate may be used for: server authentication as a
  // hub's is, or (to show a client refuses it) client authentication only.
  enum class Purpose { server, client_only };

  // A server certificate valid for the DNS names and IP addresses given.
  IssuedServer issue_server(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses,
                            Purpose purpose = Purpose::server) const;

  // A client certificate for the device's public key, naming its id.
  tls::Der issue_device(const identity::DeviceKeyPair& key) const;
  // The same for a bare public key, as a hub issues one for a posted key.
  tls::Der issue_device(const identity::PublicKey& key) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  tls::Der certificate_;
};

}  // namespace tunnel::testing
