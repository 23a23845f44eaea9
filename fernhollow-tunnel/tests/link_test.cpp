#include <gtest/gtest.h>

#include "fernhollow-tunnel/tests/link_fixture.hpp"
#include "support/tests/log_capture.hpp"

namespace tunnel::testing {
namespace {

HubRequest request(std::string method, std::string path, std::string body = {}) {
  HubRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// Moving 48 MiB takes seconds on a loaded machine; the bound only catches a hang.
constexpr std::chrono::seconds kBulkLimit{180};

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

TEST_F(LinkTest, GetReachesTheHandlerAndTheAnswerComesBackUnchanged) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    HubRequest get = request("GET", "/hello?x=1");
    get.headers = {{"accept", "text/plain"}};
    auto exchange = co_await link->fetch(get);
    EXPECT_TRUE(exchange->complete);
    EXPECT_EQ(exchange->status, 200u);
    EXPECT_EQ(exchange->body, "hello");
    EXPECT_EQ(exchange->headers, (HeaderFields{{"x-answer", "42"}, {"content-type", "text/plain"}}));

    auto missing = co_await link->fetch(request("DELETE", "/nowhere"));
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->body, "not found: DELETE /nowhere HTTP/3");
    // An empty request body reaches the handler empty.
    auto empty = co_await link->fetch(request("POST", "/size"));
    EXPECT_EQ(empty->body, "0");
  });
}

// The largest body the link takes, both ways: the handler gets all of it and
// the answer streams back whole. Needs the flow-control credit handed back as
// data is consumed; trailers of the answer are not forwarded.
TEST_F(LinkTest, BodyOfExactlyTheLimitGoesThroughBothWays) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    const std::string body = patterned(device::kBodyLimit);
    auto exchange = co_await link->fetch(request("POST", "/echo", body));
    EXPECT_TRUE(exchange->complete);
    EXPECT_EQ(exchange->status, 200u);
    EXPECT_EQ(exchange->body.size(), body.size());
    EXPECT_TRUE(exchange->body == body) << "echoed body differs";
    EXPECT_TRUE(exchange->headers.empty());
    EXPECT_TRUE(exchange->trailers.empty()) << "the handler's trailer must not be forwarded";
  }, kBulkLimit);
}

// One byte over the limit: the handler is not called, the stream is reset so
// the hub's request ends at once, and the connection serves on.
TEST_F(LinkTest, BodyOverTheLimitResetsTheStreamAndKeepsTheConnection) {
  support::testing::LogCapture log("warn");
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    auto exchange = co_await link->fetch(request("POST", "/size", patterned(device::kBodyLimit + 1)));
    EXPECT_FALSE(exchange->complete);
    EXPECT_EQ(exchange->reset, quic::kH3RequestRejected);
    EXPECT_EQ(exchange->status, 0u) << "no response head";
    EXPECT_EQ(router->calls, 0);

    auto after = co_await link->fetch(request("GET", "/hello"));
    EXPECT_EQ(after->body, "hello");
    EXPECT_FALSE(daemon_connection->is_ended());
  }, kBulkLimit);
  auto lines = log.matching("control channel request failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request body exceeds 50331648 bytes"), std::string::npos) << lines[0];
}

TEST_F(LinkTest, HundredConcurrentRequestsAreAllAnswered) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    std::vector<std::shared_ptr<HubExchange>> exchanges;
    for (int i = 0; i < 100; ++i) {
      exchanges.push_back(link->send(request("POST", "/echo", "request " + std::to_string(i))));
    }
    for (int i = 0; i < 100; ++i) {
      co_await exchanges[i]->done();
      EXPECT_TRUE(exchanges[i]->complete) << i;
      EXPECT_EQ(exchanges[i]->body, "request " + std::to_string(i));
    }
    EXPECT_EQ(router->calls, 100);
  });
}

// An event stream reaches the hub frame by frame while it is produced: each
// event arrives before the handler is let to produce the next.
TEST_F(LinkTest, StreamedResponseArrivesFrameByFrame) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    auto events = link->send(request("GET", "/events"));
    EXPECT_TRUE(co_await events->head());
    EXPECT_EQ(events->status, 200u);
    for (int n = 1; n <= 3; ++n) {
      std::string received;
      const std::string expected = "data: " + std::to_string(n) + "\n\n";
      while (received.size() < expected.size()) {
        auto chunk = co_await events->next_chunk();
        if (!chunk) break;
        received += *chunk;
      }
      EXPECT_EQ(received, expected);
      // Meanwhile another request is answered: a slow one holds up no other.
      auto other = co_await link->fetch(request("GET", "/hello"));
      EXPECT_EQ(other->body, "hello");
      router->gate.open();
    }
    co_await events->done();
    EXPECT_TRUE(events->complete);
  });
}

// A hub that stops taking data does not hold a response for ever: within the
// write bound the stream ends and its body is released, well before the
// connection's idle time-out would end it. The reset comes while the hub has
// not acknowledged what it was sent: the transport still holds that data in
// place and reads it again for the packets it sends afterwards (probes to the
// silent hub), so the connection goes on for a while to show it stays sound.
TEST_F(LinkTest, AResponseTheHubStopsTakingEndsWithinTheWriteBound) {
  limits.write_bound = std::chrono::milliseconds(300);
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    auto flood = link->send(request("GET", "/flood"));
    EXPECT_TRUE(co_await flood->head());
    EXPECT_TRUE(co_await flood->next_chunk());
    hub->stop();
    for (int i = 0; i < 600 && !router->flood_released; ++i) co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(router->flood_released) << "the response still waits on a hub that went silent";
    // Time for the transport's probes after the reset; the idle time-out is 60 s.
    co_await sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(serve_result.has_value()) << "the connection ended; only the stream should have";
  });
}

TEST_F(LinkTest, FailuresCutTheirOwnStreamOnly) {
  support::testing::LogCapture log("warn");
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    auto broken = co_await link->fetch(request("GET", "/broken-body"));
    EXPECT_EQ(broken->status, 200u);
    EXPECT_EQ(broken->body, "partial");
    EXPECT_FALSE(broken->complete) << "a body that failed must not look whole";
    EXPECT_EQ(broken->reset, quic::kH3InternalError);

    auto thrown = co_await link->fetch(request("GET", "/throw"));
    EXPECT_EQ(thrown->status, 0u);
    EXPECT_EQ(thrown->reset, quic::kH3InternalError);

    auto after = co_await link->fetch(request("GET", "/hello"));
    EXPECT_EQ(after->body, "hello");
  });
  auto lines = log.matching("control channel request failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("err=\"failed to read response body: the session went away\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("handler blew up"), std::string::npos) << lines[1];
}

TEST_F(LinkTest, HubClosingInOrderEndsServingWithSuccess) {
  support::testing::LogCapture log("debug");
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    auto pending = link->send(request("GET", "/events"));
    co_await pending->head();
    link->close();
    while (!serve_result) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(*serve_result);
    // The request still running ends with its stream.
    router->gate.open();
    router->gate.open();
    while (log.matching("control channel request failed").empty()) co_await sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(log.matching("fernhollow_tunnel::device: hub closed the control channel").size(), 1u);
  EXPECT_EQ(log.matching("control channel request failed").size(), 1u);
}

// A hub that ends the connection with an error code: serving fails and
// says how the connection ended.
TEST_F(LinkTest, HubClosingWithAnErrorEndsServingWithThatError) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    link->close(quic::kH3InternalError);
    while (!serve_result) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(*serve_result);
    if (!*serve_result) {
      EXPECT_EQ(serve_result->error().message(),
                "control channel ended: closed by the peer with application error 258 (hub closing)");
    }
  });
}

// A connection closed here goes through its closing period: the hub learns
// the code and reason, a packet the hub sends after the close is answered
// with the close again, and only then is the daemon's socket given up.
TEST_F(LinkTest, AClosedConnectionAnswersLatePacketsUntilItIsIdle) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    const auto daemon_at = link->connection().remote_endpoint();
    daemon_connection->close(0, "shutting down");
    // Reaches the daemon before its closing period can be over: the period
    // lasts three probe timeouts, and the datagram is already on its way.
    hub->send_raw(daemon_at, "late");
    auto end = co_await link->ended();
    EXPECT_EQ(end.reason, "closed by the peer with application error 0 (shutting down)");
    co_await daemon_connection->idle();
    EXPECT_FALSE(udp_port_taken(daemon_at));
    // The close came a second time, to a hub connection already ended.
    while (hub->late_datagrams() == 0) co_await sleep_for(std::chrono::milliseconds(5));
  });
}

// The daemon announces its idle time-out of 60 s to the hub.
TEST_F(LinkTest, DaemonAnnouncesItsIdleTimeout) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    EXPECT_EQ(link->connection().peer_idle_timeout(), std::chrono::seconds(60));
  });
}

}  // namespace
}  // namespace tunnel::testing
