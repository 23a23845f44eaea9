#pragma once
// A daemon side and a test hub on one io_context, with a handler that the
// tests drive: the pieces every end-to-end test of the link needs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "fernhollow-tunnel/device.hpp"
#include "fernhollow-tunnel/identity.hpp"
#include "fernhollow-tunnel/router.hpp"
#include "fernhollow-tunnel/testing/test_ca.hpp"
#include "fernhollow-tunnel/testing/test_hub.hpp"
#include "fernhollow-tunnel/tls.hpp"
#include "fernhollow-tunnel/wakeup.hpp"

namespace tunnel::testing {

namespace asio = boost::asio;

// A gate that a handler waits at until the test opens it, one pass at a time.
class Gate {
 public:
  void open() {
    ++passes_;
    wakeup_.notify();
  }
  asio::awaitable<void> pass() {
    while (passes_ == 0) co_await wakeup_.wait();
    --passes_;
  }

 private:
  int passes_ = 0;
  Wakeup wakeup_;
};

// Paths the handler serves:
//   /hello         200, header x-answer: 42, body "hello"
//   /echo          200, the request body back in frames of 1 MiB, then a trailer
//   /size          200, the request body's size in decimal
//   /events        200, "data: 1\n\n", then after each pass of `gate` the next
//                  event, up to 3
//   /broken-body   200, one frame "partial", then a failure
//   /flood         200, 256 frames of 1 MiB; `flood_released` once the body is dropped
//   /throw         the handler throws before any response
//   /hold          200, the request body's size, once `holds_released` is
//                  set (the body is held meanwhile; any number may wait)
class TestRouter final : public Router {
 public:
  int calls = 0;
  bool flood_released = false;
  bool holds_released = false;
  Gate gate;

  asio::awaitable<Response> handle(Request request) override;
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest();
  // Ends what is still open and lets the tasks waiting on it finish.
  ~LinkTest() override;

  // Runs `body` on the io_context until it returns; fails the test when it
  // throws or takes longer than `limit`.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(60));

  // Dials the hub as the daemon does and serves it with `router`; returns
  // the hub's side of the connection.
  asio::awaitable<std::shared_ptr<HubSide>> link_up();

  HubOptions hub_options() const;

  asio::io_context io;
  asio::any_io_executor daemon_strand = asio::make_strand(io);
  asio::any_io_executor hub_strand = asio::make_strand(io);
  TestCa ca{"test hub ca"};
  identity::DeviceKeyPair key;
  IssuedServer hub_certificate;
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
  // What `link_up` serves with.
  device::ServeLimits limits;
  std::shared_ptr<TestHub> hub;
  std::shared_ptr<quic::Connection> daemon_connection;
  std::optional<support::Result<void>> serve_result;
};

// Sleeps on the io_context.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Whether a UDP socket is bound to `at`'s port on its address (or on any).
bool udp_port_taken(const asio::ip::udp::endpoint& at);

}  // namespace tunnel::testing
