/*
 * Runs a loopback HTTP or HTTPS enrolment endpoint for tests. A background thread polls the
 * listener every 50 ms and serves one accepted connection at a time through serve_one. serve_one
 * wraps the socket in EnrollTransport, which uses TLS only when a certificate was given, reads one
 * request with read_enroll_request, and writes exactly one reply built by enroll_reply. Only `POST
 * /api/v1/enroll` with the configured code and a valid Ed25519 key gets 200 and a CA-issued device
 * certificate; other requests get 404, 410 or 400. The destructor sets stopping_ and joins the
 * thread before closing the listener.
 */
#include "fernhollow-tunnel/testing/test_enrollment.hpp"
#include "fernhollow-tunnel/testing/gnutls_check.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "fernhollow-tunnel/identity.hpp"
#include "fernhollow-tunnel/pem.hpp"
#include "support/tests/loopback_listener.hpp"

namespace tunnel::testing {

namespace {

// A whole answer: status line, length, body; the connection closes after it.
std::string enroll_reply(int status, const std::string& reason, const std::string& body) {
  // Content-Length is the body's byte count, so the 404 body `{"error":"no such endpoint"}` goes
  // out with Content-Length: 28.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Reads and writes one connection's bytes, in clear or through TLS.
class EnrollTransport {
 public:
  EnrollTransport(int socket, const IssuedServer& tls) : socket_(socket) {
    // An empty certificate means plain HTTP: session_ and credentials_ stay null, and every method
    // below falls through to the raw socket.
    if (tls.certificate.empty()) return;
    check_gnutls(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    const gnutls_datum_t certificate{const_cast<unsigned char*>(tls.certificate.data()),
                                     static_cast<unsigned>(tls.certificate.size())};
    const gnutls_datum_t key{const_cast<unsigned char*>(tls.private_key.data()),
                             static_cast<unsigned>(tls.private_key.size())};
    check_gnutls(gnutls_certificate_set_x509_key_mem2(credentials_, &certificate, &key, GNUTLS_X509_FMT_DER,
                                                      nullptr, GNUTLS_PKCS_PLAIN),
                 "server key");
    check_gnutls(gnutls_init(&session_, GNUTLS_SERVER), "session");
    check_gnutls(gnutls_set_default_priority(session_), "priority");
    check_gnutls(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_), "set credentials");
    // The handshake and records run over the accepted socket's descriptor; the 5000 ms handshake
    // limit keeps a silent client from stalling it.
    gnutls_transport_set_int(session_, socket_);
    gnutls_handshake_set_timeout(session_, 5000);
  }
  ~EnrollTransport() {
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }
  EnrollTransport(const EnrollTransport&) = delete;
  EnrollTransport& operator=(const EnrollTransport&) = delete;

  // False when the client gave up on the handshake (an untrusted certificate).
  bool handshake() {
    if (!session_) return true;
    int rc = 0;
    // Non-fatal codes such as again or interrupted are retried; a fatal code, including the
    // handshake timeout, ends the loop.
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc >= 0;
  }

  // Returns bytes read, 0 on orderly close, negative on error; read_enroll_request treats anything
  // not positive as the end.
  long read(char* into, std::size_t size) {
    if (!session_) return ::recv(socket_, into, size, 0);
    long n = 0;
    do {
      n = gnutls_record_recv(session_, into, size);
    } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    return n;
  }

  void write(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const long n = session_ ? gnutls_record_send(session_, text.data() + at, text.size() - at)
                              : ::send(socket_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      // The first failed or zero-length send abandons the rest silently. MSG_NOSIGNAL keeps a
      // client that already closed from raising SIGPIPE.
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    // close_notify goes out only after the whole reply was sent, so the client sees the TLS stream
    // end cleanly.
    if (session_) gnutls_bye(session_, GNUTLS_SHUT_WR);
  }

 private:
  int socket_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

// The head and body of one request, or nothing when the client hung up first.
struct EnrollRequest {
  std::string head;
  std::string body;
};

// Returns once head plus body have arrived. With the head ending at index 100 and `Content-Length:
// 12`, it needs 116 bytes and the body is bytes 104 to 115. Without the field, the body is empty,
// and any extra bytes are ignored.
std::optional<EnrollRequest> read_enroll_request(EnrollTransport& transport) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string lower = data.substr(0, head_end);
        // The field is matched case-insensitively; the leading "\r\n" in the search means the name
        // must start a line after the request line.
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::size_t field = lower.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:"; stoul skips the spaces after the colon.
        if (field != std::string::npos) length = std::stoul(lower.substr(field + 17));
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
      return EnrollRequest{data.substr(0, head_end), data.substr(head_end + 4, length)};
    }
    const long n = transport.read(buffer, sizeof buffer);
    // A hang-up or error before the request is complete yields nullopt, and serve_one then writes
    // nothing.
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

TestEnrollment::TestEnrollment(const TestCa& ca, EnrollmentOptions options)
    : ca_(ca), options_(std::move(options)) {
  const auto listener = support::testing::listen_on_loopback(16);
  if (listener.fd < 0) throw std::runtime_error("test enrolment endpoint could not listen");
  listener_ = listener.fd;
  port_ = listener.port;
  // The thread starts last, so serve() sees listener_ and port_ already set.
  thread_ = std::thread([this] { serve(); });
}

TestEnrollment::~TestEnrollment() {
  stopping_ = true;
  // The flag is noticed within one 50 ms poll, and joining before close keeps serve() from polling
  // a closed descriptor.
  thread_.join();
  ::close(listener_);
}

std::string TestEnrollment::base_url() const {
  return std::string(options_.tls.certificate.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void TestEnrollment::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // Timeouts and poll errors simply loop again; the short timeout is what lets stopping_ be
    // checked.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    // Counted before any handshake, so a TLS client that refuses the certificate shows here but
    // never in requests_.
    ++connections_;
    // A client that stops talking cannot hold the endpoint for ever.
    const timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    serve_one(socket);
    ::close(socket);
  }
}

void TestEnrollment::serve_one(int socket) {
  // The transport, and its GnuTLS session, is destroyed before serve() closes the socket.
  EnrollTransport transport(socket, options_.tls);
  if (!transport.handshake()) return;
  const auto request = read_enroll_request(transport);
  if (!request) return;
  // Any fully read request counts, including ones answered with 404, 410 or 400.
  ++requests_;
  // The method, path and version must match exactly, so a query string or HTTP/1.0 gets 404.
  if (!request->head.starts_with("POST /api/v1/enroll HTTP/1.1\r\n")) {
    transport.write(enroll_reply(404, "Not Found", R"({"error":"no such endpoint"})"));
    return;
  }
  // Invalid JSON yields a non-object value instead of throwing, and is answered 410 like a wrong
  // code.
  const auto body = nlohmann::json::parse(request->body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("code") || body["code"] != options_.code) {
    transport.write(enroll_reply(410, "Gone", R"({"error":"unknown or expired enrollment code"})"));
    return;
  }
  // The posted key is an Ed25519 SubjectPublicKeyInfo: a fixed prefix, then
  // the 32 bytes of the key.
  const auto spki = body.contains("public_key") && body["public_key"].is_string()
                        ? pem::first_block_labelled(body["public_key"].get<std::string>(), pem::kPublicKeyLabel)
                        : support::Result<std::vector<std::uint8_t>>(support::failure("no public key"));
  identity::PublicKey key{};
  // The size is checked against an empty Spki before the copy, so the subtraction below stays
  // inside the vector.
  if (!spki || spki.value().size() != identity::Spki{}.size()) {
    transport.write(enroll_reply(400, "Bad EnrollRequest", R"({"error":"bad public key"})"));
    return;
  }
  // The last key.size() bytes are taken as the raw key. Re-encoding it and comparing the whole
  // SPKI then rejects any other prefix of the same length.
  std::copy(spki.value().end() - static_cast<long>(key.size()), spki.value().end(), key.begin());
  if (!std::ranges::equal(identity::public_key_spki(key), spki.value())) {
    transport.write(enroll_reply(400, "Bad EnrollRequest", R"({"error":"not an Ed25519 key"})"));
    return;
  }
  const nlohmann::json answer = {
      {"device_id", identity::device_id(key).text()},
      {"name", options_.name},
      {"certificate", pem::encode(pem::kCertificateLabel, ca_.issue_device(key))},
      {"ca", pem::encode(pem::kCertificateLabel, ca_.certificate())},
      {"tunnel_endpoint", options_.tunnel_endpoint},
      {"tunnel_name", options_.tunnel_name},
  };
  transport.write(enroll_reply(200, "OK", answer.dump()));
}

}  // namespace tunnel::testing
