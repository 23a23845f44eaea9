#pragma once
// A router served by the HTTP/1.1 server on 127.0.0.1 for a test whose client
// talks to it over real sockets.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "darezazivuv/api/router.hpp"
#include "darezazivuv/http/server.hpp"
#include "support/blocking.hpp"
#include "support/tests/run_bounded.hpp"

namespace api_test {

// Serves `router` at a free port of 127.0.0.1, runs `client` with that port on
// a thread of the blocking pool (it blocks; an exception it throws fails the
// test), then closes every connection and waits for the server to end.
inline boost::asio::awaitable<void> serve_over_http(std::shared_ptr<darezazivuv::api::Router> router,
                                                    std::function<void(std::uint16_t port)> client) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto started =
      darezazivuv::http::Server::start(executor, {boost::asio::ip::address_v4::loopback(), 0}, router);
  CO_ASSERT_TRUE(started.has_value());
  auto server = std::move(started).value();
  const std::uint16_t port = server->local_endpoint().port();
  auto running = support::blocking([&client, port] {
    try {
      client(port);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the client failed: " << error.what();
    }
    return 0;
  });
  co_await std::move(running);
  server->close_all();
  co_await server->finished();
}

}  // namespace api_test
