// Stopping the server: in flight requests finish, idle connections close, and
// close_all ends whatever is left.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "darezazivuv/http/testing/raw_client.hpp"
#include "darezazivuv/http/tests/test_service.hpp"

namespace darezazivuv::http::testing {
namespace {

// stop_accepting closes the idle connection and the listening socket, but finished() stays pending
// while the stream is in flight. The two gate opens release frames 2 and 3, after which the stream
// ends, its connection closes and finished() resolves.
TEST_F(ServerTest, StoppingLetsARequestInFlightFinishAndClosesTheRest) {
  start();
  const auto listen_port = port();
  RawClient streaming(listen_port);
  streaming.send(get_request("/stream"));
  ASSERT_TRUE(streaming.read_until_text("frame 1\n"));
  RawClient idle(listen_port);
  idle.send(get_request("/health"));
  ASSERT_TRUE(idle.response());

  server->stop_accepting();
  EXPECT_TRUE(idle.closed_within()) << "an idle connection stayed open";
  // The listening socket closes on the acceptor's own strand, a moment later.
  EXPECT_TRUE(holds_within([&] { return !RawClient::can_connect(listen_port); })) << "still accepting";
  // Waits 200 ms to show that finished() is still pending.
  EXPECT_FALSE(finishes_within(std::chrono::milliseconds(200))) << "finished with a request in flight";

  service->gate.open();
  service->gate.open();
  ASSERT_TRUE(streaming.read_until_text("frame 3\n\r\n0\r\n\r\n")) << streaming.received();
  EXPECT_TRUE(streaming.closed_within());
  EXPECT_TRUE(finishes_within());
}

TEST_F(ServerTest, StoppingWithNoConnectionFinishesAtOnce) {
  start();
  server->stop_accepting();
  EXPECT_TRUE(finishes_within());
}

// close_all cuts the stream after frame 1. The scripted body is released exactly once, and frame 2
// is never sent.
TEST_F(ServerTest, CloseAllEndsARequestInFlight) {
  start();
  RawClient streaming(port());
  streaming.send(get_request("/stream"));
  ASSERT_TRUE(streaming.read_until_text("frame 1\n"));
  server->stop_accepting();
  EXPECT_FALSE(finishes_within(std::chrono::milliseconds(100)));

  server->close_all();
  EXPECT_TRUE(streaming.closed_within());
  EXPECT_TRUE(finishes_within());
  EXPECT_EQ(service->released, 1);
  EXPECT_EQ(streaming.received().find("frame 2"), std::string::npos);
}

}  // namespace
}  // namespace darezazivuv::http::testing
