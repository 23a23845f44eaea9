// The content routes over the local HTTP/1.1 server on 127.0.0.1, byte for
// byte: an upload refused while its client is still sending, a blob sent
// with its length, and an older transcript page revalidated to a bodyless 304.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "session-engine/blob_store.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/session_db.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using darezazivuv::http::testing::RawClient;

class ContentOverHttp : public RouterFixture {
 protected:
  // Runs `client` on a thread of its own against a server of a router over
  // a fresh engine whose one claude session `setup` prepared.
  void run_client(
      std::function<void(session_engine::engine::Engine&, const engine_test::HandlePtr&)> setup,
      std::function<void(std::uint16_t port, const std::string& session)> client) {
    run_engine([&](session_engine::engine::Engine& engine) -> awaitable<void> {
      std::shared_ptr<session_engine::engine::Engine> shared(&engine, [](auto*) {});
      auto router = std::make_shared<api::Router>(shared, shutdown_.subscribe(), clock_);
      auto executor = co_await boost::asio::this_coro::executor;
      auto started =
          http::Server::start(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, router);
      CO_ASSERT_TRUE(started.has_value());
      auto server = started.value();
      AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), {}, std::nullopt,
                                             engine_test::Driver::claude));
      CO_ASSERT_TRUE(opened.has_value());
      setup(engine, opened.value());
      std::atomic<bool> done{false};
      std::thread thread([&] {
        client(server->local_endpoint().port(), opened.value()->id().to_string());
        done = true;
      });
      boost::asio::steady_timer timer(executor);
      while (!done) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      thread.join();
      server->close_all();
      co_await server->finished();
    });
  }
};

TEST_F(ContentOverHttp, AnOversizedUploadIsAnsweredWhileItsClientStillSends) {
  run_client([](auto&, auto&) {},
             [](std::uint16_t port, const std::string& session) {
               RawClient client(port);
               const std::uint64_t declared = 64ull << 20;
               client.send("POST /api/v1/sessions/" + session +
                           "/uploads?filename=big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Length: " +
                           std::to_string(declared) + "\r\n\r\n");
               // The client sends a little more than the limit and then holds the rest back: an answer
               // can only come if the server answers before the declared body is complete. (Timing how
               // much had been sent when the answer was read races with the server draining the rest.)
               const std::size_t pushed = (32u << 20) + (1u << 20);
               std::atomic<std::size_t> sent{0};
               std::thread pusher([&] { client.send_counting(std::string(pushed, 'x'), sent); });
               auto answer = client.response();
               // The pusher ends when its bytes are taken or the server closes the connection.
               pusher.join();
               ASSERT_TRUE(answer.has_value());
               EXPECT_EQ(answer->status, 413u);
               EXPECT_EQ(answer->body, "larger than the 33554432 byte limit");
               EXPECT_LT(sent.load(), declared);
             });
}

TEST_F(ContentOverHttp, ABlobAndARevalidatedPage) {
  std::string blob;
  const std::string content(700 * 1024, 'p');
  run_client(
      [&](session_engine::engine::Engine& engine, const engine_test::HandlePtr& handle) {
        auto stored = session_engine::blobs::put_bytes(engine.blobs_dir(), content, "png");
        ASSERT_TRUE(stored.has_value());
        blob = stored.value();
        for (int i = 0; i < 30; ++i) {
          session_log::payload::UserMessage message;
          message.content = "m" + std::to_string(i);
          ASSERT_TRUE(handle->log()->append(std::nullopt, message).has_value());
        }
      },
      [&](std::uint16_t port, const std::string& session) {
        RawClient client(port);
        client.send(darezazivuv::http::testing::get_request("/api/v1/blobs/" + blob));
        auto download = client.response();
        ASSERT_TRUE(download.has_value());
        EXPECT_EQ(download->status, 200u);
        EXPECT_EQ(download->headers["content-length"], std::to_string(content.size()));
        EXPECT_EQ(download->body, content);

        const std::string older = "/api/v1/sessions/" + session + "/transcript?before=10";
        client.send(darezazivuv::http::testing::get_request(older));
        auto page = client.response();
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->status, 200u);
        const std::string tag = page->headers["etag"];
        EXPECT_EQ(tag, "W/\"t2-10-40-0-0\"");
        client.send(
            darezazivuv::http::testing::get_request(older, "If-None-Match: " + tag + "\r\n"));
        auto revalidated = client.response();
        ASSERT_TRUE(revalidated.has_value());
        EXPECT_EQ(revalidated->status, 304u);
        EXPECT_EQ(revalidated->headers["etag"], tag);
        EXPECT_EQ(revalidated->headers["cache-control"], "private, no-cache");
        EXPECT_TRUE(revalidated->body.empty());
      });
}

}  // namespace
}  // namespace api_test
