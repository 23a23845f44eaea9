// What the daemon refuses, and what refuses it: each fails with a clear error
// before any request is served.

#include <gtest/gtest.h>

#include "fernhollow-tunnel/tests/link_fixture.hpp"
#include "support/deadline.hpp"

namespace tunnel::testing {
namespace {

TEST(ClientConfig, RefusesUnusableInputsBeforeAnyConnection) {
  TestCa ca("hub ca");
  auto key = identity::generate_device_key().value();
  auto other_key = identity::generate_device_key().value();
  const tls::Der good_cert = ca.issue_device(key);
  struct Case {
    const char* name;
    std::vector<tls::Der> chain;
    tls::Der hub_ca;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"matching certificate and key", {good_cert}, ca.certificate(), ""},
      {"certificate issued for another key", {ca.issue_device(other_key)}, ca.certificate(),
       "failed to install the device certificate"},
      {"no certificate", {}, ca.certificate(), "failed to install the device certificate"},
      {"hub CA that is no certificate", {good_cert}, {0x30, 0x03, 0x02, 0x01, 0x01}, "failed to trust the hub CA"},
      {"empty hub CA", {good_cert}, {}, "failed to trust the hub CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = tls::client_config(key, c.chain, c.hub_ca);
    if (c.message.empty()) {
      EXPECT_TRUE(config) << config.error().full();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.message);
    }
  }
}

class RefusalTest : public LinkTest {
 protected:
  // Dials the hub with `server_name` and returns how the handshake ended.
  asio::awaitable<support::Result<void>> dial(const tls::ClientConfig& config, const std::string& server_name) {
    auto connection = quic::Connection::dial(daemon_strand, config, hub->endpoint(), server_name);
    if (!connection) co_return support::failure(std::move(connection).assume_error());
    auto result = co_await device::connect(connection.value(), hub->endpoint());
    if (!result) {
      connection.value()->close(0, "unreachable");
      co_return result;
    }
    // TLS 1.3 lets the client finish before the hub has checked its
    // certificate; a refusal then ends the connection right away.
    auto end = co_await support::within(std::chrono::seconds(60), connection.value()->ended());
    connection.value()->close(0, "shutting down");
    if (!end) co_return support::success();
    co_return support::failure("ended at once: " + end->reason);
  }
};

TEST_F(RefusalTest, HandshakeFailuresNameTheirReason) {
  TestCa stranger("another ca");
  struct Case {
    const char* name;
    std::function<void(HubOptions&)> hub_change;
    std::string server_name;
    bool stranger_device_certificate;
    std::string reason;  // found in the error's full text
  };
  const Case cases[] = {
      {"hub certificate from another CA",
       [&](HubOptions& o) {
         auto issued = stranger.issue_server({"hub.test"}, {"127.0.0.1"});
         o.certificate = issued.certificate;
         o.private_key = issued.private_key;
       },
       "hub.test", false, "the hub's certificate was refused: The certificate is NOT trusted. The certificate issuer is unknown."},
      {"hub certificate for client authentication only",
       [&](HubOptions& o) {
         auto issued = ca.issue_server({"hub.test"}, {"127.0.0.1"}, TestCa::Purpose::client_only);
         o.certificate = issued.certificate;
         o.private_key = issued.private_key;
       },
       "hub.test", false,
       "the hub's certificate was refused: The certificate is NOT trusted. The certificate chain does not match the intended purpose."},
      {"wrong server name", [](HubOptions&) {}, "other.test", false,
       "the hub's certificate was refused: The certificate is NOT trusted. The name in the certificate does not match the expected."},
      {"hub speaks another protocol", [](HubOptions& o) { o.alpn = "h3"; }, "hub.test", false,
       "refused by the peer with TLS alert No supported application protocol could be negotiated"},
      // GnuTLS's own mandatory flag lets a hub that sends no ALPN at all
      // through; the daemon's check after the handshake refuses it.
      {"hub offers no application protocol at all", [](HubOptions& o) { o.alpn.clear(); }, "hub.test", false,
       "the hub did not agree on the application protocol fernhollow-tunnel/1"},
      {"hub refuses a device certificate of another CA", [](HubOptions&) {}, "hub.test", true,
       "ended at once: refused by the peer with TLS alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.restart();
    HubOptions options = hub_options();
    c.hub_change(options);
    hub = TestHub::start(hub_strand, options);
    const tls::Der device_cert = c.stranger_device_certificate ? stranger.issue_device(key) : ca.issue_device(key);
    auto config = tls::client_config(key, {device_cert}, ca.certificate());
    ASSERT_TRUE(config);
    run([&]() -> asio::awaitable<void> {
      auto result = co_await dial(config.value(), c.server_name);
      EXPECT_FALSE(result);
      if (!result) {
        if (!c.stranger_device_certificate) {
          EXPECT_TRUE(result.error().message().starts_with("failed to reach the hub at 127.0.0.1:"))
              << result.error().full();
        }
        EXPECT_NE(result.error().full().find(c.reason), std::string::npos) << result.error().full();
      }
      co_await sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(hub->connections_seen(), 1u);
      hub->stop();
    }, std::chrono::seconds(120));
  }
}

}  // namespace
}  // namespace tunnel::testing
