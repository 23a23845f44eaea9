/*
 * Tests device enrollment with a hub. darezazivuv::enroll posts an enrollment code and the
 * device's public key, and on a valid reply writes the issued certificate, the hub CA and the hub
 * settings into the state directory. The Enrolment fixture makes a fresh temporary root per test
 * and generates the device key in it before anything else. It keeps the parsed key pair and its
 * id, so each fake hub can issue a certificate for that exact key through the fixture's TestCa.
 * The fake hubs are either HttpTestServer handlers returning canned replies or TestEnrollment,
 * which serves the hub's own enroll endpoint.
 */
#include "darezazivuv/enroll.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "darezazivuv/state.hpp"
#include "fernhollow-tunnel/identity.hpp"
#include "fernhollow-tunnel/pem.hpp"
#include "fernhollow-tunnel/testing/test_ca.hpp"
#include "fernhollow-tunnel/testing/test_enrollment.hpp"
#include "support/json/reader.hpp"
#include "support/read_file.hpp"
#include "support/tests/http_test_server.hpp"

namespace {

namespace fs = std::filesystem;
using support_test::http_reply;
using support_test::HttpTestServer;
using support_test::SeenRequest;

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dz-enroll-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the created directory's path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    state_ = root_ / "state";
    // The key exists first, so the hub can be made to answer for it.
    ASSERT_TRUE(darezazivuv::device_key_command(state_).has_value());
    key_.emplace(tunnel::identity::parse_device_key(support::read_text_file(state_ / "device.key.pem").value()).value());
    id_ = tunnel::identity::device_id(*key_).text();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The reply of a hub that accepts the key, naming `device_id`.
  std::string accepted(const std::string& device_id) const {
    // The leaf certificate is signed by the fixture's CA for this fixture's key, so enroll's
    // checks pass unless device_id is made to differ.
    const auto certificate = tunnel::pem::encode("CERTIFICATE", ca_.issue_device(*key_));
    const auto ca = tunnel::pem::encode("CERTIFICATE", ca_.certificate());
    nlohmann::json reply = {{"device_id", device_id}, {"name", "laptop"},     {"certificate", certificate},
                            {"ca", ca},               {"tunnel_endpoint", "127.0.0.1:4433"},
                            {"tunnel_name", "hub.test"}};
    return reply.dump();
  }

  fs::path root_;
  fs::path state_;
  std::optional<tunnel::identity::DeviceKeyPair> key_;
  std::string id_;
  // There is one CA per test, shared by accepted() and the TestEnrollment hubs, so the saved
  // hub-ca.pem can be compared with ca_.certificate().
  tunnel::testing::TestCa ca_{"enrolment test hub"};
};

TEST_F(Enrolment, SavesTheCertificatesAndTheHubKeepingOtherSettings) {
  // The config has an unknown top-level key and an older hub, to show that enroll replaces hub and
  // keeps zeta.
  std::ofstream(state_ / "config.json") << R"({"zeta":1,"hub":{"url":"old","address":"old:1","server_name":"old"}})";
  HttpTestServer hub([&](const SeenRequest&) { return http_reply(200, accepted(id_)); });
  // Trailing slashes on the URL are dropped: the saved hub url is base_url() without them, and the
  // request target has no doubled slash.
  const std::string base = hub.base_url() + "//";
  // The leading escaped bytes, the space and the trailing newline around the code are all trimmed,
  // so the posted body carries just "code 42".
  auto line = darezazivuv::enroll(state_, base, "\xC2\xA0 code 42\n");
  ASSERT_TRUE(line.has_value()) << line.error().full();
  EXPECT_EQ(line.value(), "enrolled as laptop (" + id_ + "); saved to " + (state_ / "config.json").string() + "\n");

  const auto requests = hub.seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/enroll");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "darezazivuv/2026.10.6 (linux; x86_64)");
  const std::string pem = tunnel::identity::public_key_pem(*key_);
  nlohmann::json expected_body = {{"code", "code 42"}, {"public_key", pem}};
  // The body is compared byte for byte, so compact JSON with code before public_key is part of
  // what the hub sees.
  EXPECT_EQ(requests[0].body, "{\"code\":\"code 42\",\"public_key\":" + nlohmann::json(pem).dump() + "}");

  EXPECT_EQ(support::read_text_file(state_ / "hub-ca.pem").value(), tunnel::pem::encode("CERTIFICATE", ca_.certificate()));
  EXPECT_TRUE(fs::exists(state_ / "device.crt.pem"));
  auto config = darezazivuv::state::load_config(state_).value();
  ASSERT_TRUE(config.hub.has_value());
  EXPECT_EQ(*config.hub, (darezazivuv::state::HubConfig{hub.base_url(), "127.0.0.1:4433", "hub.test"}));
  // Only zeta survives as an extra. The find/rfind pair shows the saved file holds zeta once,
  // written with a space after the colon.
  EXPECT_EQ(config.extra.size(), 1u);
  EXPECT_EQ(support::read_text_file(state_ / "config.json").value().find("\"zeta\": 1"),
            support::read_text_file(state_ / "config.json").value().rfind("\"zeta\""));
}

TEST_F(Enrolment, RefusalsAndBadRepliesWriteNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    // The body breaks off: the head promises this many bytes more than it has.
    std::size_t missing = 0;
  };
  // Every case uses the same state_, and the check after the mismatch shows that no case wrote any
  // of the three files. A refusal reports the status, a reason phrase and the body. The body's
  // error field is shown when the body is a JSON object whose error is a string; otherwise the raw
  // body is shown. Statuses 432, 599 and 418 print <unknown status code>, while 422, 413 and 510
  // print the phrases given here.
  const Case cases[] = {
      {"410 with a JSON error", 410, R"({"error":"code expired"})", "enrollment refused (410 Gone): code expired"},
      {"plain text", 403, "no such code", "enrollment refused (403 Forbidden): no such code"},
      {"empty body", 404, "", "enrollment refused (404 Not Found): "},
      {"a JSON array", 400, R"(["error"])", "enrollment refused (400 Bad Request): [\"error\"]"},
      {"error not a string", 400, R"({"error":7})", "enrollment refused (400 Bad Request): {\"error\":7}"},
      {"an unknown status", 432, "x", "enrollment refused (432 <unknown status code>): x"},
      {"a status outside the registry's", 599, "x", "enrollment refused (599 <unknown status code>): x"},
      {"a code the registry lists as unused", 418, "x", "enrollment refused (418 <unknown status code>): x"},
      {"a phrase the registry renamed", 422, "x", "enrollment refused (422 Unprocessable Content): x"},
      {"another renamed one", 413, "x", "enrollment refused (413 Content Too Large): x"},
      {"an obsoleted code keeps its phrase", 510, "x", "enrollment refused (510 Not Extended): x"},
      {"not JSON", 200, "ok", "unparseable enrollment response"},
      {"a field missing", 200, R"({"device_id":"x"})", "unparseable enrollment response"},
      {"a success whose body breaks off", 200, R"({"device_id")", "unreadable enrollment response", 100},
      {"a refusal whose body breaks off", 403, "no such", "unreadable enrollment response", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference, which holds because each server lives only for its own
    // iteration.
    HttpTestServer hub([&](const SeenRequest&) {
      std::string reply = http_reply(c.status, c.body);
      if (c.missing == 0) return reply;
      const std::string length = "Content-Length: " + std::to_string(c.body.size());
      // Raising Content-Length by missing (here 100 more than the body) makes the client wait for
      // bytes that never arrive. The result is a read failure rather than a parsed reply.
      return reply.replace(reply.find(length), length.size(),
                           "Content-Length: " + std::to_string(c.body.size() + c.missing));
    });
    auto enrolled = darezazivuv::enroll(state_, hub.base_url(), "code");
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_EQ(enrolled.error().message(), c.message);
    // The client's error is the cause.
    if (c.missing != 0) {
      // The full error chains the message, the request method and URL, and the HTTP client's own
      // cause.
      EXPECT_TRUE(enrolled.error().full().starts_with(c.message + ": POST " + hub.base_url() + "/api/v1/enroll failed: "))
          << enrolled.error().full();
    }
  }
  // The id must match byte for byte: in upper case it does not.
  std::string upper = id_;
  // toupper takes unsigned char values; casting first keeps bytes above 127 from becoming negative
  // ints.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  HttpTestServer hub([&](const SeenRequest&) { return http_reply(200, accepted(upper)); });
  auto mismatch = darezazivuv::enroll(state_, hub.base_url(), "code");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "hub issued a certificate for " + upper + ", but this key is " + id_);
  // Even with a well-formed reply and a valid certificate, an id mismatch must leave no file
  // behind.
  for (const char* name : {"device.crt.pem", "hub-ca.pem", "config.json"}) {
    EXPECT_FALSE(fs::exists(state_ / name)) << name;
  }
}

TEST_F(Enrolment, RefusesPlainHttpBeyondLoopbackAndBoundsTheWait) {
  // Returning an empty optional makes the server take the request but never reply, which the
  // bounded wait below relies on.
  HttpTestServer hub([](const SeenRequest&) { return std::optional<std::string>(); });  // never answers
  struct Case {
    std::string base;
    std::string message;
  };
  // Only http to a loopback host is allowed through; another scheme, a missing scheme, or http to
  // a non-loopback address is refused. The echoed URL drops its trailing slash.
  const std::string refused = "the hub URL must use https (plain http only to a loopback address): ";
  const Case cases[] = {
      {"http://example.com", refused + "http://example.com"},
      {"http://10.0.0.1:" + std::to_string(hub.port()) + "/", refused + "http://10.0.0.1:" + std::to_string(hub.port())},
      {"ftp://127.0.0.1:" + std::to_string(hub.port()), refused + "ftp://127.0.0.1:" + std::to_string(hub.port())},
      {"127.0.0.1:" + std::to_string(hub.port()), refused + "127.0.0.1:" + std::to_string(hub.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto enrolled = darezazivuv::enroll(state_, c.base, "code");
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_EQ(enrolled.error().full(), c.message);
  }
  // The refusal comes before any connection, so the silent hub saw nothing even in the cases that
  // name its port.
  EXPECT_TRUE(hub.seen().empty());

  darezazivuv::EnrollLimits limits;
  // total bounds the whole attempt. With a hub that never answers, enroll gives up after about 300
  // ms and names the URL it could not reach, well under the 5 s ceiling checked below.
  limits.total = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto silent = darezazivuv::enroll(state_, hub.base_url(), "code", limits);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "failed to reach " + hub.base_url() + "/api/v1/enroll");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The test hub's own endpoint issues a certificate for the key posted, which
// the hub's CA vouches for; another code is refused.
TEST_F(Enrolment, TheTestHubIssuesACertificateForThePostedKey) {
  // TestEnrollment accepts only the configured code and names the device laptop, as the success
  // line below shows.
  tunnel::testing::TestEnrollment hub(ca_, {.code = "code 42", .tunnel_endpoint = "127.0.0.1:4433",
                                            .tunnel_name = "hub.test"});
  auto refused = darezazivuv::enroll(state_, hub.base_url(), "code 41");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "enrollment refused (410 Gone): unknown or expired enrollment code");
  // A refusal writes no config, so the next attempt starts from a state directory holding only the
  // key.
  EXPECT_FALSE(fs::exists(state_ / "config.json"));

  // Both the trailing slash on the URL and the spaces around the code are trimmed, so this matches
  // the hub's code 42.
  auto line = darezazivuv::enroll(state_, hub.base_url() + "/", " code 42 ");
  ASSERT_TRUE(line.has_value()) << line.error().full();
  EXPECT_EQ(line.value(), "enrolled as laptop (" + id_ + "); saved to " + (state_ / "config.json").string() + "\n");
  auto certificate = tunnel::pem::first_block_labelled(support::read_text_file(state_ / "device.crt.pem").value(),
                                                       tunnel::pem::kCertificateLabel);
  ASSERT_TRUE(certificate.has_value());
  auto hub_ca = tunnel::pem::first_block_labelled(support::read_text_file(state_ / "hub-ca.pem").value(),
                                                  tunnel::pem::kCertificateLabel);
  ASSERT_TRUE(hub_ca.has_value());
  // The stored CA must be exactly ca_'s certificate, decoded from the PEM file.
  EXPECT_EQ(hub_ca.value(), ca_.certificate());
  // Both attempts, the refused one and the accepted one, reached the endpoint.
  EXPECT_EQ(hub.requests(), 2u);
}

// The system's trust decides: a hub whose certificate no system CA vouches
// for is not reached, and the code never leaves this machine.
TEST_F(Enrolment, AnHttpsHubTheSystemDoesNotTrustIsNotReached) {
  // The hub serves TLS with a certificate from the test CA for localhost and 127.0.0.1. enroll
  // checks it against the system trust, which does not hold that CA.
  tunnel::testing::TestEnrollment hub(ca_, {.code = "code", .tls = ca_.issue_server({"localhost"}, {"127.0.0.1"})});
  ASSERT_TRUE(hub.base_url().starts_with("https://"));
  auto enrolled = darezazivuv::enroll(state_, hub.base_url(), "code");
  ASSERT_FALSE(enrolled.has_value());
  EXPECT_EQ(enrolled.error().message(), "failed to reach " + hub.base_url() + "/api/v1/enroll");
  // There is one TCP connection but no HTTP request: the handshake fails before the code is sent.
  EXPECT_EQ(hub.connections(), 1u);
  EXPECT_EQ(hub.requests(), 0u);
  for (const char* name : {"device.crt.pem", "hub-ca.pem", "config.json"}) {
    EXPECT_FALSE(fs::exists(state_ / name)) << name;
  }
}

TEST_F(Enrolment, DeviceKeyGivesTheSameIdAndKeyEachTime) {
  // Running the command twice on a directory that already holds a key must reuse that key, not
  // replace it.
  auto first = darezazivuv::device_key_command(state_).value();
  auto second = darezazivuv::device_key_command(state_).value();
  EXPECT_EQ(first.err, "device id: " + id_ + "\n");
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(first.out, tunnel::identity::public_key_pem(*key_));
  // The printed PEM ends with a carriage return and a newline.
  EXPECT_EQ(first.out.substr(first.out.size() - 2), "\r\n");
}

}  // namespace
