// Every wait on a client is bounded: the head, a body that makes no progress,
// and a response the client does not take, with the bounds shortened here.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "darezazivuv/http/testing/raw_client.hpp"
#include "darezazivuv/http/tests/test_service.hpp"

namespace darezazivuv::http::testing {
namespace {

constexpr auto kShort = std::chrono::milliseconds(200);

ServerLimits short_limits() {
  ServerLimits limits;
  limits.head_deadline = kShort;
  limits.body_deadline = kShort;
  limits.write_deadline = kShort;
  limits.linger = kShort;
  return limits;
}

TEST_F(ServerTest, AClientThatStopsSendingItsHeadIsClosed) {
  start(short_limits());
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET /health HTTP/1.1\r\nHo"},
      {"idle after an answered request", get_request("/health")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    if (!c.sent.empty()) client.send(c.sent);
    EXPECT_TRUE(client.closed_within());
  }
}

TEST_F(ServerTest, ABodyThatMakesNoProgressFailsItsReadAndEndsTheConnection) {
  start(short_limits());
  RawClient client(port());
  client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(client.closed_within());
  // The close can reach the client before the service has its answer.
  holds_within([&] { return !service->body_failure().empty(); });
  EXPECT_EQ(service->body_failure(), "the request body made no progress within 200 ms");
}

TEST_F(ServerTest, AResponseTheClientDoesNotTakeEndsTheConnection) {
  start(short_limits());
  RawClient client(port());
  client.send(get_request("/flood"));
  // The client reads nothing; the socket buffers fill and a write waits.
  EXPECT_TRUE(holds_within([&] { return service->released != 0; })) << "the stalled write was never given up";
  EXPECT_EQ(service->released, 1);
  EXPECT_TRUE(holds_within([&] { return server->open_connections() == 0; }));
}

TEST_F(ServerTest, ASlowButSteadyBodyIsNotCutByTheProgressBound) {
  start(short_limits());
  RawClient client(port());
  client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n");
  for (char c : std::string("0123456789")) {
    std::this_thread::sleep_for(kShort / 4);
    client.send(std::string(1, c));
  }
  auto response = client.response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "0123456789");
}

}  // namespace
}  // namespace darezazivuv::http::testing
