// What a hub can make the daemon hold, and for how long: the header section
// of a request, the request bodies in flight, and a request that stalls.

#include <gtest/gtest.h>

#include "fernhollow-tunnel/tests/link_fixture.hpp"
#include "support/tests/log_capture.hpp"

namespace tunnel::testing {
namespace {

HubRequest plain_request(std::string method, std::string path) {
  HubRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// A request to `path` whose header section, as HTTP/3 counts it (name and
// value of every field, pseudo-fields too, plus 32 bytes each), is exactly
// `size` bytes.
HubRequest with_header_section(const std::string& path, std::size_t size) {
  HubRequest r;
  r.method = "GET";
  r.path = path;
  std::size_t total = 0;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {":method", r.method}, {":scheme", "https"}, {":authority", "hub.test"}, {":path", path}}) {
    total += name.size() + value.size() + 32;
  }
  for (int i = 0; total < size; ++i) {
    std::string name = "x-fill-" + std::to_string(100 + i);
    const std::size_t room = size - total - name.size() - 32;
    std::string value(std::min<std::size_t>(room, 4000), 'v');
    // Leave no remainder too small for a field of its own.
    if (room > 4000 && room - 4000 < 64) value.resize(room - 64);
    total += name.size() + value.size() + 32;
    r.headers.push_back({std::move(name), std::move(value)});
  }
  return r;
}

TEST_F(LinkTest, AHeaderSectionPastTheLimitResetsTheStreamBeforeTheRouterAndKeepsTheConnection) {
  support::testing::LogCapture log("warn");
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    auto at_limit = co_await link->fetch(with_header_section("/hello", device::kHeaderSectionLimit));
    EXPECT_EQ(at_limit->status, 200u) << "a section of exactly the limit is taken";
    EXPECT_EQ(router->calls, 1);

    for (const std::size_t size : {device::kHeaderSectionLimit + 1, std::size_t{4} << 20}) {
      SCOPED_TRACE(size);
      auto over = co_await link->fetch(with_header_section("/hello", size));
      EXPECT_FALSE(over->complete);
      EXPECT_EQ(over->reset, quic::kH3RequestRejected);
      EXPECT_EQ(over->status, 0u) << "no response head";
      EXPECT_EQ(router->calls, 1) << "the router saw an oversized request";
    }
    auto after = co_await link->fetch(plain_request("GET", "/hello"));
    EXPECT_EQ(after->body, "hello");
    EXPECT_FALSE(daemon_connection->is_ended());
  });
  auto lines = log.matching("control channel request failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("request header section exceeds 65536 bytes"), std::string::npos) << lines[0];
}

// Requests whose handlers hold their bodies, sent one after another: once
// the bodies held pass the budget, the connection's credit stops going back
// and the hub's next request waits (it can still send about one connection
// window, 16 MiB, more). Let go, every request is answered whole.
TEST_F(LinkTest, BodiesPastTheBudgetMakeTheHubWaitUntilTheyAreLetGo) {
  constexpr std::size_t kMiB = 1 << 20;
  constexpr int kRequests = 40;
  limits.body_budget = kMiB;
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    std::vector<std::shared_ptr<HubExchange>> exchanges;
    int arrived = 0;
    for (int i = 0; i < kRequests; ++i) {
      HubRequest held = plain_request("POST", "/hold");
      held.body = std::string(kMiB, static_cast<char>('a' + i % 26));
      exchanges.push_back(link->send(held));
      for (int wait = 0; wait < 40 && router->calls == arrived; ++wait) {
        co_await sleep_for(std::chrono::milliseconds(50));
      }
      if (router->calls == arrived) break;  // the hub waits
      arrived = router->calls;
    }
    EXPECT_LT(arrived, kRequests) << "every body was taken in: the budget held nothing back";
    EXPECT_LE(arrived, 18) << "more than the budget and one window were held";
    router->holds_released = true;
    for (auto& exchange : exchanges) {
      co_await exchange->done();
      EXPECT_TRUE(exchange->complete);
      EXPECT_EQ(exchange->body, std::to_string(kMiB));
    }
  }, std::chrono::seconds(120));
}

// A request whose body stops coming ends at the deadline, with a reset the
// hub sees, and without reaching the router; one that keeps sending, however
// slowly, is served.
TEST_F(LinkTest, ARequestThatMakesNoProgressEndsAtItsDeadline) {
  support::testing::LogCapture log("warn");
  limits.request_deadline = std::chrono::milliseconds(300);
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    HubRequest open = plain_request("POST", "/size");
    open.body = "start";
    open.finish = false;
    auto stalled = link->send(open);
    auto slow = link->send(open);
    for (int i = 0; i < 8; ++i) {
      co_await sleep_for(std::chrono::milliseconds(100));
      link->send_body(*slow, "more", i == 7);
    }
    co_await stalled->done();
    EXPECT_EQ(stalled->reset, quic::kH3RequestRejected);
    EXPECT_EQ(stalled->status, 0u);
    co_await slow->done();
    EXPECT_TRUE(slow->complete);
    EXPECT_EQ(slow->body, std::to_string(5 + 8 * 4));
    EXPECT_EQ(router->calls, 1);
    auto after = co_await link->fetch(plain_request("GET", "/hello"));
    EXPECT_EQ(after->body, "hello");
    EXPECT_FALSE(daemon_connection->is_ended());
  });
  auto lines = log.matching("control channel request failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the request made no progress within 300 ms"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tunnel::testing
