// A real browser against the local listener: a page loaded through a name
// that resolves to 127.0.0.1 is refused, a page on another local port cannot
// get a single request through to the service, and the listener's own page
// gets each event of a stream as it is made.
//
// Needs node, playwright-core (in the peers folder) and Debian's chromium,
// which scripts/install-peers.sh installs; without them the test is skipped,
// or fails when DZ_REQUIRE_PEERS=1 asks for them.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "darezazivuv/http/testing/browser_peers.hpp"
#include "darezazivuv/http/tests/test_service.hpp"
#include "support/tests/log_capture.hpp"

namespace darezazivuv::http::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";


TEST_F(ServerTest, ABrowserIsRefusedThroughAReboundNameOrFromAnotherPortAndGetsEventsAsMade) {
  const auto modules = playwright_modules();
  const bool have_browser = fs::exists(kChromium) && modules;
  if (!have_browser) {
    const std::string missing = "chromium or playwright-core is missing: run scripts/install-peers.sh";
    if (peers_required()) FAIL() << missing << " (DZ_REQUIRE_PEERS=1 makes this a failure)";
    GTEST_SKIP() << missing;
  }
  support::testing::LogCapture log("darezazivuv::http::connection=debug");
  start();

  int status = 0;
  const std::string out = output_of("node '" DZ_BROWSER_SCRIPT "' " + std::to_string(port()) + " '" +
                                        modules->string() + "' " + kChromium,
                                    status);
  ASSERT_EQ(status, 0) << out;
  const auto seen = nlohmann::json::parse(out);
  SCOPED_TRACE(seen.dump(2));

  EXPECT_EQ(seen["rebound"]["status"], 403);
  EXPECT_EQ(seen["rebound"]["body"], "Host must be an IP address or localhost");
  // The control: the browser does reach the listener, and an address the
  // user typed is served.
  EXPECT_EQ(seen["direct"]["status"], 200);
  EXPECT_EQ(seen["direct"]["body"], "ok");
  // (The browser also asks the listener for /favicon.ico, as the same origin.)
  for (const auto& request : service->requests()) {
    EXPECT_EQ(request.find("/echo"), std::string::npos) << "a request from another page reached the service: " << request;
  }
  EXPECT_GE(service->calls, 1);
  // An event stream reaches the browser event by event: the first event
  // arrived while the second was still held back.
  EXPECT_EQ(seen["event_source"], "got 1");

  // Each page's requests did arrive, and were refused before the service.
  ASSERT_EQ(seen["pages"].size(), 2u);
  const std::size_t attempts = seen["pages"][0]["attempts"].size() + seen["pages"][1]["attempts"].size();
  EXPECT_GE(log.lines_with("request refused by the listener"), attempts + 1) << log.text();
}

}  // namespace
}  // namespace darezazivuv::http::testing
