#pragma once
// The hub's enrolment endpoint for tests: `POST /api/v1/enroll` on
// 127.0.0.1, over plain HTTP or over HTTPS with a certificate the test gives.
// It answers as a hub does: for the one code it was given, a device
// certificate issued by its CA for the posted public key, the CA itself, and
// where the hub's tunnel listens; for any other code a 410 with a JSON
// `error`. It serves one connection at a time on a thread of its own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fernhollow-tunnel/testing/test_ca.hpp"

namespace tunnel::testing {

struct EnrollmentOptions {
  std::string code{};           // the one code accepted
  std::string name = "laptop";  // the device name the hub gives
  std::string tunnel_endpoint{};// host:port of the hub's QUIC listener
  std::string tunnel_name{};    // the name the hub's tunnel certificate is valid for
  // Serve HTTPS with this certificate (empty: plain HTTP).
  IssuedServer tls{};
};

class TestEnrollment {
 public:
  // Listens on a free port of 127.0.0.1; `ca` issues the device
  // certificates, is the CA answered, and must outlive this object.
  TestEnrollment(const TestCa& ca, EnrollmentOptions options);
  ~TestEnrollment();
  TestEnrollment(const TestEnrollment&) = delete;
  TestEnrollment& operator=(const TestEnrollment&) = delete;

  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string base_url() const;
  // Connections accepted so far, and requests read from them.
  std::size_t connections() const { return connections_; }
  std::size_t requests() const { return requests_; }

 private:
  void serve();
  void serve_one(int socket);

  const TestCa& ca_;
  const EnrollmentOptions options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace tunnel::testing
