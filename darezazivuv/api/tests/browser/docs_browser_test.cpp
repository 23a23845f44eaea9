// The /docs page in a real browser, offline: the router on a test listener,
// Debian's chromium driven by playwright-core, every request to another
// origin blocked. The page must draw the operations with nothing refused by
// its policy and no error, having asked the daemon alone for anything.
//
// Needs node, playwright-core (in the peers folder) and chromium, which
// scripts/install-peers.sh installs; without them the test is skipped, or
// fails when DZ_REQUIRE_PEERS=1 asks for them. The screenshot it takes is
// left beside the test program.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/browser_peers.hpp"
#include "support/blocking.hpp"

namespace api_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

using darezazivuv::http::testing::output_of;
using darezazivuv::http::testing::peers_required;
using darezazivuv::http::testing::playwright_modules;

class DocsBrowserTest : public RouterFixture {
 protected:
  // Serves a router over a fresh engine on 127.0.0.1 and runs `command`
  // (with the origin appended) against it; the browser needs longer than
  // the default bound of a test's I/O.
  std::string run_against_listener(const std::string& command, int& status) {
    std::string out;
    auto task = [&]() -> boost::asio::awaitable<void> {
      AWAIT_INTO(opened, session_engine::engine::Engine::open(ioc_.get_executor(), store()));
      CO_ASSERT_TRUE(opened.has_value());
      auto engine = std::move(opened).value();
      engine->with_claude_bin(agent_.program());
      {
        // The engine outlives the router, which shares it without owning it.
        std::shared_ptr<session_engine::engine::Engine> shared(engine.get(), [](auto*) {});
        auto router = std::make_shared<api::Router>(shared, shutdown_.subscribe(), clock_);
        auto started = http::Server::start(
            ioc_.get_executor(), {boost::asio::ip::address_v4::loopback(), 0}, router);
        CO_ASSERT_TRUE(started.has_value());
        auto server = std::move(started).value();
        const std::string origin =
            "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());
        auto running = support::blocking([&] { return output_of(command + " " + origin, status); });
        out = co_await std::move(running);
        server->close_all();
        co_await server->finished();
      }
      co_await engine->shutdown();
    };
    support::testing::spawn_checked(ioc_, task());
    support::testing::run_bounded(ioc_, 2, std::chrono::seconds(180));
    ioc_.restart();
    return out;
  }
};

TEST_F(DocsBrowserTest, ThePageDrawsTheOperationsOfflineWithNothingRefused) {
  const auto modules = playwright_modules();
  if (!fs::exists(kChromium) || !modules) {
    const std::string missing = "chromium or playwright-core is missing: run scripts/install-peers.sh";
    if (peers_required()) FAIL() << missing << " (DZ_REQUIRE_PEERS=1 makes this a failure)";
    GTEST_SKIP() << missing;
  }
  const std::string screenshot = DZ_SCREENSHOT_DIR "/docs_browser.png";
  fs::remove(screenshot);
  // Two texts a reader looks for: a path, and an answer far down the page.
  const std::string command = "node '" DZ_BROWSER_SCRIPT "' '" + modules->string() + "' " +
                              kChromium + " '" + screenshot + "' " +
                              "'/api/v1/sessions/{id}/messages' 'Defaults applied to new sessions'";
  int status = 0;
  const std::string out = run_against_listener(command, status);
  ASSERT_EQ(status, 0) << out;
  const auto seen = nlohmann::json::parse(out);
  SCOPED_TRACE(seen.dump(2));

  EXPECT_TRUE(seen["visible"]["/api/v1/sessions/{id}/messages"].get<bool>());
  EXPECT_TRUE(seen["visible"]["Defaults applied to new sessions"].get<bool>());
  EXPECT_EQ(seen["consoleErrors"], nlohmann::json::array());
  // The viewer's schema library asks once whether it may compile code with
  // `Function` and, refused, goes on without: that probe is the one report
  // the policy may make. Anything else refused (a font, a style, a script,
  // another origin) is a fault of the page or of the policy.
  for (const auto& violation : seen["violations"]) {
    EXPECT_EQ(violation, "script-src eval");
  }
  EXPECT_EQ(seen["foreign"], nlohmann::json::array()) << "requests to another origin";
  const std::string origin_prefix = "http://127.0.0.1:";
  std::set<std::string> paths;
  for (const auto& url : seen["requests"]) {
    const std::string text = url.get<std::string>();
    ASSERT_TRUE(text.starts_with(origin_prefix)) << text;
    paths.insert(text.substr(text.find('/', origin_prefix.size())));
  }
  EXPECT_TRUE(paths.contains("/docs"));
  EXPECT_TRUE(paths.contains("/docs/api-reference.js"));
  EXPECT_TRUE(fs::exists(screenshot));
  std::cout << "first operation drawn " << seen["firstOperationMs"] << " ms after navigation; "
            << "screenshot " << screenshot << "\n";
  RecordProperty("first_operation_ms", seen["firstOperationMs"].get<int>());
}

}  // namespace
}  // namespace api_test
