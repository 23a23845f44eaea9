// The router served by the local HTTP/1.1 server on 127.0.0.1, and offered to
// the hub through its adapter: one router, one idempotency guard.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "darezazivuv/api/body_decode.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/api/tests/serve_over_http.hpp"
#include "darezazivuv/http/hub_adapter.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "support/blocking.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using darezazivuv::http::testing::RawClient;

class OverServer : public RouterFixture {
 protected:
  // Runs `client` on a thread of its own (it blocks) against a server of a
  // router over a fresh engine; `router` is the same router, for the hub.
  void serve(std::function<void(std::uint16_t port, api::Router& router)> client) {
    run_engine(
        [&](session_engine::engine::Engine& engine) -> awaitable<void> {
          // The no-op deleter leaves the engine to run_engine, which owns it; the router only
          // borrows it.
          std::shared_ptr<session_engine::engine::Engine> shared(&engine, [](auto*) {});
          // The router is tied to the fixture's shutdown signal and clock.
          auto router = std::make_shared<api::Router>(shared, shutdown_.subscribe(), clock_);
          // The callback gets the bound port and runs the blocking client; the same router object
          // is handed along for the hub tests.
          auto serving =
              serve_over_http(router, [&client, &router](std::uint16_t port) { client(port, *router); });
          co_await std::move(serving);
        },
        {}, /*threads=*/2);
  }
};

TEST_F(OverServer, AnOversizedBodyIsAnsweredWhileTheClientStillSends) {
  serve([](std::uint16_t port, api::Router&) {
    RawClient client(port);
    // Content-Length announces kBodyLimit + 1 bytes, but only the start of the body is sent. The
    // 413 must arrive while the rest of the body is still owed.
    client.send(std::string("POST /api/v1/sessions/") + kUnknownSession +
                "/model HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(api::kBodyLimit + 1) + "\r\n\r\n{\"model\":\"");
    auto response = client.response();
    ASSERT_TRUE(response) << client.received();
    EXPECT_EQ(response->status, 413u);
    EXPECT_EQ(response->body, "Failed to buffer the request body: length limit exceeded");
  });
}

TEST_F(OverServer, MethodsAndHeadOverTheWire) {
  serve([](std::uint16_t port, api::Router&) {
    RawClient client(port);
    client.send("DELETE /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto refused = client.response();
    ASSERT_TRUE(refused) << client.received();
    EXPECT_EQ(refused->status, 405u);
    // A refused method lists the methods that are allowed in `allow`.
    EXPECT_EQ(refused->headers["allow"], "GET,HEAD,POST");
    client.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // head_request tells the client not to wait for a body, which a HEAD answer leaves out.
    auto head = client.response(darezazivuv::http::testing::kClientPatience, /*head_request=*/true);
    ASSERT_TRUE(head) << client.received();
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->body, "");
    client.send(darezazivuv::http::testing::get_request("/health"));
    auto get = client.response();
    ASSERT_TRUE(get) << client.received();
    EXPECT_EQ(get->body, R"({"status":"ok"})");
  });
}

// The local request and the hub request share one key; the hub request gets the stored 422 answer
// replayed.
TEST_F(OverServer, ACommandRepeatedThroughTheHubIsReplayedNotRunAgain) {
  serve([](std::uint16_t port, api::Router& router) {
    const std::string body = R"({"model":5})";
    RawClient client(port);
    client.send(std::string("POST /api/v1/sessions/") + kUnknownSession +
                "/model HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Idempotency-Key: through-both\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto local = client.response();
    ASSERT_TRUE(local) << client.received();
    EXPECT_EQ(local->status, 422u);
    // The counter is taken after the local request, so only the hub request can add to it.
    const std::uint64_t seen = router.requests_seen();

    // The same key through the hub, on another path with another body.
    std::shared_ptr<api::Router> unowned(&router, [](auto*) {});
    auto hub = darezazivuv::http::hub_router(unowned);
    // A different path and body under the same key. The answer must still be the stored one, so
    // the replay depends on the key alone.
    tunnel::Request repeat{
        "POST",
        "https",
        "device.example",
        "/api/v1/me/defaults",
        "HTTP/3",
        {{"content-type", "application/json"}, {"idempotency-key", "through-both"}},
        R"({"driver":"codex"})"};
    // A private io_context, run to completion on this client thread, drives the hub call.
    boost::asio::io_context io;
    std::optional<Answer> replayed;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto handling = hub->handle(std::move(repeat));
          auto response = co_await std::move(handling);
          auto reading = read_answer(std::move(response));
          replayed = co_await std::move(reading);
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(replayed);
    // The hub request raised the same router's counter by one.
    EXPECT_EQ(router.requests_seen(), seen + 1) << "one router saw both";
    EXPECT_EQ(replayed->status, 422u);
    EXPECT_EQ(replayed->body, local->body);
    // A replayed answer repeats the first answer's status and body and adds idempotency-replayed:
    // true.
    EXPECT_EQ(replayed->header("idempotency-replayed"), "true");
  });
}

}  // namespace
}  // namespace api_test
