// The real program reached only through a hub: enrolled with the test hub's
// enrolment endpoint by its own `enroll` command, started with no listener,
// asked over the QUIC tunnel, and stopped by a signal.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "darezazivuv/testing/daemon_hub.hpp"
#include "darezazivuv/testing/real_daemon.hpp"
#include "support/http_client.hpp"
#include "support/version.hpp"
#include "support/tests/file_modes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using darezazivuv::testing::free_port;
using darezazivuv::testing::RealDaemon;
using tunnel::testing::HubRequest;
using tunnel::testing::HubSide;

using ThroughTheHub = darezazivuv::testing::WithDaemonHub<RealDaemon>;

TEST_F(ThroughTheHub, AnEnrolledDaemonServesTheHubAndSaysGoodbyeOnAStop) {
  ASSERT_NO_FATAL_FAILURE(enroll());

  auto daemon = start({}, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv running, reachable through the hub only"))
      << text(daemon.out) << text(daemon.err);
  EXPECT_NE(text(daemon.out).find("calling home"), std::string::npos) << text(daemon.out);

  auto side = hub_.accepted();
  ASSERT_NE(side, nullptr) << text(daemon.out);
  EXPECT_TRUE(wait_for_text(state() / "status.json", "\"connected\": true")) << text(state() / "status.json");

  HubRequest get_health;
  get_health.path = "/health";
  const auto health = hub_.ask(side, get_health);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  // A session made through the tunnel is then listed through it, and a
  // replayed creation answers the first one's result.
  HubRequest create{.method = "POST",
                    .path = "/api/v1/sessions",
                    .headers = {{"content-type", "application/json"}, {"idempotency-key", "through-the-hub-1"}},
                    .body = R"({"cwd":"/tmp","model":"opus"})"};
  const auto created = hub_.ask(side, create);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200u) << created->body;
  const std::string id = created->body.substr(created->body.find("\":\"") + 3, 36);
  const auto replayed = hub_.ask(side, create);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->body, created->body);
  EXPECT_EQ(replayed->header("idempotency-replayed"), "true");
  HubRequest list;
  list.path = "/api/v1/sessions";
  const auto listed = hub_.ask(side, list);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200u);
  EXPECT_NE(listed->body.find(id), std::string::npos) << listed->body;

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  const auto end = hub_.ended(side);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "closed by the peer with application error 0 (shutting down)");
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  EXPECT_EQ(text(daemon.err), "");
}

using support::testing::mode_of;
using support::testing::UmaskFor;

// The state directory holds the device key and, in its store, every
// conversation: whichever command makes it on a fresh machine makes it, and
// the store, its owner's alone, while the data directory above it is made
// as any other.
TEST_F(ThroughTheHub, EveryCommandMakesAFreshStateDirectoryAndStoreItsOwnersAlone) {
  UmaskFor umask(022);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool serves;  // the daemon itself, stopped once it listens
  };
  const Case cases[] = {
      {"device-key", {"device-key"}, false},
      {"enroll",
       {"enroll", "--hub", hub_.enrollment_url(), darezazivuv::testing::DaemonHub::kCode},
       false},
      {"the daemon", {"--listen=127.0.0.1:" + std::to_string(free_port())}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "fresh-" + std::to_string(&c - cases);
    const fs::path data = root_ / name / "data";
    extra_env_ = {"XDG_DATA_HOME=" + data.string()};
    auto run = start(c.args, name);
    if (c.serves) {
      ASSERT_TRUE(wait_for_text(run.out, "darezazivuv listening", 60s))
          << text(run.out) << text(run.err);
      ::kill(run.pid, SIGTERM);
    }
    EXPECT_EQ(wait_exit(run.pid), 0) << text(run.err);
    const fs::path state = data / "fernhollow";
    EXPECT_EQ(mode_of(data), 0755u) << std::oct << mode_of(data);
    EXPECT_EQ(mode_of(state), 0700u) << std::oct << mode_of(state);
    if (c.serves) {
      EXPECT_EQ(mode_of(state / "sessions"), 0700u) << std::oct << mode_of(state / "sessions");
    }
  }
}

// A daemon serving both the hub and a local listener answers both with the
// one router: the same /docs page and viewer, and one claude updater, which a
// POST through the hub starts and the same POST on the listener then finds
// running. The updater is a stand-in `claude` on PATH whose `update` waits
// for the test.
TEST_F(ThroughTheHub, TheHubAndTheListenerAreServedByOneRouter) {
  const fs::path bin = root_ / "bin";
  const fs::path release = root_ / "release-update";
  fs::create_directories(bin);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  {
    std::ofstream claude(bin / "claude");
    claude << "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  --version) echo '2.0.1 (Claude Code)' ;;\n"
              "  update) read line < '" << release.string() << "'; echo updated ;;\n"
              "esac\n";
  }
  fs::permissions(bin / "claude", fs::perms::owner_all);
  extra_env_ = {"PATH=" + bin.string() + ":/usr/bin:/bin"};
  ASSERT_NO_FATAL_FAILURE(enroll());

  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto daemon = start({"--listen=" + listen}, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.out) << text(daemon.err);
  auto side = hub_.accepted();
  ASSERT_NE(side, nullptr) << text(daemon.out);

  auto local = [&](const std::string& method, const std::string& path) {
    support::HttpRequest request;
    request.method = method;
    request.url = "http://" + listen + path;
    request.total_timeout = 30s;
    auto answer = support::http_send_blocking(request);
    EXPECT_TRUE(answer.has_value()) << method << " " << path << ": " << answer.error().full();
    return answer ? std::move(answer).value() : support::HttpResponse{};
  };

  for (const char* path : {"/docs", "/docs/api-reference.js"}) {
    SCOPED_TRACE(path);
    HubRequest get;
    get.path = path;
    const auto through_hub = hub_.ask(side, get);
    ASSERT_TRUE(through_hub.has_value());
    EXPECT_EQ(through_hub->status, 200u);
    const auto here = local("GET", path);
    EXPECT_EQ(here.status, 200);
    EXPECT_FALSE(here.body.empty());
    EXPECT_TRUE(through_hub->body == here.body) << "the hub got " << through_hub->body.size()
                                                << " bytes, the listener gave " << here.body.size();
  }

  HubRequest about;
  about.path = "/api/v1/about";
  const auto about_answer = hub_.ask(side, about, 60s);
  ASSERT_TRUE(about_answer.has_value());
  ASSERT_EQ(about_answer->status, 200u) << about_answer->body;
  const auto about_body = nlohmann::json::parse(about_answer->body, nullptr, false);
  EXPECT_EQ(about_body.value("user_agent", ""), support::user_agent()) << about_answer->body;
  EXPECT_TRUE(support::user_agent().starts_with("darezazivuv/")) << support::user_agent();

  HubRequest update;
  update.method = "POST";
  update.path = "/api/v1/harnesses/claude/update";
  const auto started = hub_.ask(side, update);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->status, 200u) << started->body;
  EXPECT_EQ(started->body, R"({"state":"running"})");
  const auto refused = local("POST", "/api/v1/harnesses/claude/update");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("claude is already being updated"), std::string::npos) << refused.body;

  // The updater finishes; the run is over for both.
  std::ofstream(release) << "go\n";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = local("GET", "/api/v1/harnesses/claude/update").body;
    if (state.find("\"state\":\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(state.find("\"state\":\"done\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"output\":\"updated\""), std::string::npos) << state;

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  EXPECT_EQ(text(daemon.err), "");
}

}  // namespace
