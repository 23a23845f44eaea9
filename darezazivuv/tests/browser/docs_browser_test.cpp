// The /docs page of the real program in a real browser, offline: the built
// darezazivuv started on a temporary state directory with --listen on
// 127.0.0.1, Debian's chromium driven by playwright-core, every request to
// another origin blocked. The page must draw the operations with nothing
// refused by its policy and no error, having asked the daemon alone for
// anything.
//
// Needs node, playwright-core (in the peers folder) and chromium, which
// scripts/install-peers.sh installs; without them the test is skipped, or
// fails when DZ_REQUIRE_PEERS=1 asks for them. The screenshot it takes is
// left beside the test program.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "darezazivuv/http/testing/browser_peers.hpp"
#include "darezazivuv/testing/real_daemon.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

using darezazivuv::http::testing::output_of;
using darezazivuv::http::testing::peers_required;
using darezazivuv::http::testing::playwright_modules;
using darezazivuv::testing::free_port;
using darezazivuv::testing::RealDaemon;

TEST_F(RealDaemon, ItsDocsPageDrawsTheOperationsOfflineWithNothingRefused) {
  const auto modules = playwright_modules();
  if (!fs::exists(kChromium) || !modules) {
    const std::string missing = "chromium or playwright-core is missing: run scripts/install-peers.sh";
    if (peers_required()) FAIL() << missing << " (DZ_REQUIRE_PEERS=1 makes this a failure)";
    GTEST_SKIP() << missing;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(free_port());
  auto daemon = start({"--listen=" + origin.substr(std::string("http://").size())}, "docs");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.out) << text(daemon.err);

  const std::string screenshot = DZ_SCREENSHOT_DIR "/docs_browser.png";
  fs::remove(screenshot);
  // Two texts a reader looks for: a path, and an answer far down the page.
  const std::string command = "node '" DZ_BROWSER_SCRIPT "' '" + modules->string() + "' " + kChromium + " '" +
                              screenshot + "' " +
                              "'/api/v1/sessions/{id}/messages' 'Defaults applied to new sessions' " + origin;
  int status = 0;
  const std::string out = output_of(command, status);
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
  std::set<std::string> paths;
  for (const auto& url : seen["requests"]) {
    const std::string text = url.get<std::string>();
    ASSERT_TRUE(text.starts_with(origin + "/")) << text;
    paths.insert(text.substr(origin.size()));
  }
  EXPECT_TRUE(paths.contains("/docs"));
  EXPECT_TRUE(paths.contains("/docs/api-reference.js"));
  EXPECT_TRUE(fs::exists(screenshot));

  // The program served the page and stops cleanly, with nothing on its
  // standard error.
  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  EXPECT_EQ(text(daemon.err), "");

  std::cout << "first operation drawn " << seen["firstOperationMs"] << " ms after navigation; "
            << "screenshot " << screenshot << "\n";
  RecordProperty("first_operation_ms", seen["firstOperationMs"].get<int>());
}

}  // namespace
