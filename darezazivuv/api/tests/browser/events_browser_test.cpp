// A session followed by a real browser: a page of the daemon's own origin
// opens an EventSource on the session's events while the log grows; midway
// the server ends every open stream (the router's shutdown flag raised and
// lowered again, the seam that ends streams) and the browser reconnects by
// itself with Last-Event-ID. The seqs it collected are the log's rows, each
// once and in order.
//
// Needs node, playwright-core (in the peers folder) and chromium, which
// scripts/install-peers.sh installs; without them the test is skipped, or
// fails when DZ_REQUIRE_PEERS=1 asks for them.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/browser_peers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

namespace fs = std::filesystem;
using darezazivuv::http::testing::output_of;
using darezazivuv::http::testing::peers_required;
using darezazivuv::http::testing::playwright_modules;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kEvents = 60;

class EventsBrowserTest : public RouterFixture {};

TEST_F(EventsBrowserTest, TheBrowserReconnectsWithLastEventIdAndMissesNothing) {
  const auto modules = playwright_modules();
  if (!fs::exists(kChromium) || !modules) {
    const std::string missing = "chromium or playwright-core is missing: run scripts/install-peers.sh";
    if (peers_required()) FAIL() << missing;
    GTEST_SKIP() << missing;
  }
  support::testing::LogCapture log("info");
  std::string out;
  int status = -1;
  auto task = [&]() -> boost::asio::awaitable<void> {
    AWAIT_INTO(opened, session_engine::engine::Engine::open(ioc_.get_executor(), store()));
    CO_ASSERT_TRUE(opened.has_value());
    auto engine = std::move(opened).value();
    engine->with_claude_bin(agent_.program());
    {
      std::shared_ptr<session_engine::engine::Engine> shared(engine.get(), [](auto*) {});
      auto router = std::make_shared<api::Router>(shared, shutdown_.subscribe(), clock_);
      auto started = http::Server::start(ioc_.get_executor(),
                                         {boost::asio::ip::address_v4::loopback(), 0}, router);
      CO_ASSERT_TRUE(started.has_value());
      auto server = std::move(started).value();
      const std::string origin = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());

      nlohmann::json body{{"cwd", work_dir().string()}, {"model", "m"}};
      AWAIT_INTO(created, send_text(*router, request("POST", "/api/v1/sessions", json_headers()), body.dump()));
      CO_ASSERT_TRUE(created.status == 200u);
      const std::string id = nlohmann::json::parse(created.body).value("session_id", "");
      AWAIT_INTO(found, engine->lookup_open(support::Uuid::parse(id).value()));
      CO_ASSERT_TRUE(found.has_value());
      auto session_log = (*found)->log();

      // The log grows while the browser follows it; the streams are ended
      // halfway, once the browser is attached, and it must come back alone.
      std::thread writer([&] {
        auto attached = [&](std::size_t times) {
          for (int i = 0; i < 600 && log.lines_with("sse attach") < times; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          return log.lines_with("sse attach") >= times;
        };
        EXPECT_TRUE(attached(1)) << "the browser never attached";
        for (int i = 0; i < kEvents; ++i) {
          if (i == kEvents / 2) {
            shutdown_.send(true);
            shutdown_.send(false);
            EXPECT_TRUE(attached(2)) << "the browser did not reconnect";
          }
          EXPECT_TRUE(session_log->append(std::nullopt, session_log::payload::Interrupted{}).has_value());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      const std::string command = "node '" DZ_BROWSER_SCRIPT "' '" + modules->string() + "' '" +
                                  kChromium + "' '" + origin + "' '/api/v1/sessions/" + id +
                                  "/events?from_seq=1' " + std::to_string(kEvents);
      auto running = support::blocking([&] { return output_of(command, status); });
      out = co_await std::move(running);
      writer.join();
      server->close_all();
      co_await server->finished();
    }
    co_await engine->shutdown();
  };
  support::testing::spawn_checked(ioc_, task());
  support::testing::run_bounded(ioc_, 2, std::chrono::seconds(180));
  ioc_.restart();

  ASSERT_EQ(status, 0) << out;
  const auto seen = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  std::vector<int> expected;
  for (int seq = 1; seq <= kEvents; ++seq) expected.push_back(seq);
  EXPECT_EQ(seen["seqs"].get<std::vector<int>>(), expected) << out;
  EXPECT_GE(seen["opens"].get<int>(), 2) << "the stream was never ended and reopened: " << out;
  EXPECT_FALSE(seen["timedOut"].get<bool>()) << out;
  EXPECT_EQ(log.lines_with("sse stream ended"), 1u) << log.text();
}

}  // namespace
}  // namespace api_test
