#include "fernhollow-tunnel/link_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fernhollow-tunnel/key_file.hpp"
#include "fernhollow-tunnel/pem.hpp"
#include "fernhollow-tunnel/tests/link_fixture.hpp"
#include "support/tests/log_capture.hpp"
#include "support/write_file.hpp"

namespace tunnel::testing {
namespace {

namespace fs = std::filesystem;

class LinkStartTest : public LinkTest {
 protected:
  LinkStartTest() {
    dir = fs::path(::testing::TempDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
    link = {"127.0.0.1:1", "hub.test", dir / "device.key.pem", dir / "device.crt.pem", dir / "hub-ca.pem"};
  }

  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(support::replace_file(path, text)); }

  // What enrolment leaves behind: the key, its certificate, the hub CA.
  identity::DeviceKeyPair enrol() {
    auto saved = identity::load_or_generate_device_key(link.key_path).value();
    write(link.cert_path, pem::encode(pem::kCertificateLabel, ca.issue_device(saved)));
    write(link.ca_path, pem::encode(pem::kCertificateLabel, ca.certificate()));
    return saved;
  }

  support::Result<void> start() {
    return start_link(daemon_strand, link, router, [](bool) {}, shutdown.subscribe());
  }

  fs::path dir;
  HubLink link;
  support::WatchSender<bool> shutdown{false};
};

TEST_F(LinkStartTest, FilesThatCannotServeFailTheStart) {
  support::testing::LogCapture log("info");
  // Never enrolled: the key is made, then the missing certificate stops the start.
  auto never = start();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "failed to read " + link.cert_path.string());
  EXPECT_TRUE(fs::exists(link.key_path));
  EXPECT_EQ(log.matching("generated a device key").size(), 1u);

  const auto key_now = enrol();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"certificate file holding only a key",
       [&] { write(link.cert_path, identity::device_key_pem(key_now)); },
       "failed to parse the device certificate: no items found"},
      {"hub CA missing", [&] { fs::remove(link.ca_path); }, "failed to read " + link.ca_path.string()},
      {"hub CA with a broken begin line", [&] { write(link.ca_path, "-----BEGIN CERTIFICATE\nAAAA\n"); },
       "failed to parse the hub CA: illegal section start: -----BEGIN CERTIFICATE"},
      {"key made again after enrolment", [&] { fs::remove(link.key_path); },
       "failed to install the device certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enrol();
    c.change();
    auto result = start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(log.matching("calling home").empty());
}

// Only the first certificate of each file counts: the leaf of a chain is
// presented, the first of two CAs trusted.
TEST_F(LinkStartTest, CallsHomeOnceAndTheChannelReachesTheHub) {
  support::testing::LogCapture log("info");
  hub = TestHub::start(hub_strand, hub_options());
  link.address = "127.0.0.1:" + std::to_string(hub->endpoint().port());
  const auto saved = enrol();
  TestCa stranger("another ca");
  write(link.cert_path, pem::encode(pem::kCertificateLabel, ca.issue_device(saved)) +
                            pem::encode(pem::kCertificateLabel, stranger.certificate()));
  write(link.ca_path, pem::encode(pem::kCertificateLabel, ca.certificate()) +
                          pem::encode(pem::kCertificateLabel, stranger.certificate()));
  auto started = start();
  ASSERT_TRUE(started) << started.error().full();
  const auto lines = log.matching("calling home");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("device=" + identity::device_id(saved).text()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("hub=" + link.address), std::string::npos) << lines[0];
  run([&]() -> asio::awaitable<void> {
    auto hub_side = co_await hub->accepted();
    HubRequest hello;
    hello.path = "/hello";
    auto answer = co_await hub_side->fetch(hello);
    EXPECT_EQ(answer->body, "hello");
    shutdown.send(true);
    co_await hub_side->ended();
  });
}

// The hub at an IPv6 address and no server name given: the host part of the
// address without its brackets is the name, here the address its
// certificate names.
TEST_F(LinkStartTest, AnIpv6HubAddressIsCheckedWithoutItsBrackets) {
  {
    asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback address on this machine: " << ec.message();
  }
  support::testing::LogCapture log("info");
  HubOptions options = hub_options();
  const auto issued = ca.issue_server({}, {"::1"});
  options.certificate = issued.certificate;
  options.private_key = issued.private_key;
  options.address = "::1";
  hub = TestHub::start(hub_strand, options);
  link = hub_link("[::1]:" + std::to_string(hub->endpoint().port()), std::nullopt, dir);
  EXPECT_EQ(link.server_name, "::1");
  EXPECT_EQ(link.cert_path, dir / "device.crt.pem");
  // A name given wins.
  EXPECT_EQ(hub_link("[::1]:1", std::string("hub.test"), dir).server_name, "hub.test");
  enrol();
  auto started = start();
  ASSERT_TRUE(started) << started.error().full();
  run([&]() -> asio::awaitable<void> {
    while (log.matching("control channel up").empty() && log.matching("control channel down").empty()) {
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    if (const auto down = log.matching("control channel down"); !down.empty()) {
      ADD_FAILURE() << down[0];
      co_return;
    }
    auto hub_side = co_await hub->accepted();
    HubRequest hello;
    hello.path = "/hello";
    auto answer = co_await hub_side->fetch(hello);
    EXPECT_EQ(answer->body, "hello");
    shutdown.send(true);
    co_await hub_side->ended();
  });
  const auto up = log.matching("control channel up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].find("hub=[::1]:"), std::string::npos) << up[0];
}

}  // namespace
}  // namespace tunnel::testing
