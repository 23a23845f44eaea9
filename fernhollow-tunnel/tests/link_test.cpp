#include <gtest/gtest.h>

#include "fernhollow-tunnel/tests/link_fixture.hpp"
#include "fernhollow-tunnel/tests/log_capture.hpp"

namespace tunnel::testing {
namespace {

TEST_F(LinkTest, GetReachesTheHandlerAndTheAnswerComesBackUnchanged) {
  run([&]() -> asio::awaitable<void> {
    auto link = co_await link_up();
    EXPECT_TRUE(link);
    HubRequest request;
    request.path = "/hello?x=1";
    request.headers = {{"accept", "text/plain"}};
    auto exchange = co_await link->fetch(request);
    EXPECT_TRUE(exchange->complete);
    EXPECT_EQ(exchange->status, 200u);
    EXPECT_EQ(exchange->body, "hello");
    EXPECT_EQ(exchange->headers, (HeaderFields{{"x-answer", "42"}, {"content-type", "text/plain"}}));
  });
}

}  // namespace
}  // namespace tunnel::testing
