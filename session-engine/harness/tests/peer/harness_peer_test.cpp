// The real claude started and stopped by the session actor, offline against a
// fake model server: the command line and `initialize` are accepted (with the
// in-process servers answered meanwhile), and nothing is left running after
// the actor stops.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "job/tests/helpers.hpp"
#include "job/tests/peer_program.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

class HarnessPeer : public HarnessFixture {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    program_ = claude.program.string();
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  harness::HarnessConfig real_claude_config() {
    ScriptedAgent unused(root(), "unused", json::array());
    auto config = claude_config(unused);
    std::filesystem::create_directories(root() / "home");
    std::filesystem::create_directories(root() / "config");
    config.launch.program = *program_;
    config.launch.anthropic_env.clear_inherited = true;
    config.launch.anthropic_env.base_url = server_.base_url();
    config.launch.anthropic_env.api_key = "sk-fake";
    config.launch.env = {{"HOME", (root() / "home").string()},
                         {"CLAUDE_CONFIG_DIR", (root() / "config").string()},
                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    return config;
  }

  std::optional<std::string> program_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic server_{server_io_};
  std::thread server_thread_;
};

TEST_F(HarnessPeer, ClaudeAnswersTheStartAndNothingOutlivesTheActor) {
  auto actor_object = std::make_unique<harness::HarnessActor>(real_claude_config(), ioc_.get_executor());
  auto live = actor_object->subscribe_live();
  auto actor = support::spawn_actor(ioc_.get_executor(), std::move(actor_object));
  std::set<int> running;
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor, 60s);
    CO_ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(cells_->process_running.load());
    // claude's answer to `initialize` reaches the live listeners.
    bool initialized = false;
    const bool answered = co_await eventually(
        [&] {
          for (auto update = live.try_recv(); update.has_value(); update = live.try_recv()) {
            const auto* response = std::get_if<claude::ControlResponseEvent>(&update->event);
            if (response != nullptr && response->response.value("request_id", "") == "init-1") {
              initialized = response->response.value("subtype", "") == "success";
              return true;
            }
          }
          return false;
        },
        60s);
    EXPECT_TRUE(answered) << "claude never answered initialize";
    EXPECT_TRUE(initialized) << "claude refused initialize";
    running = processes_in(work_dir());
    actor.stop();
    co_await actor.wait_stopped();
  });
  EXPECT_FALSE(running.empty()) << "no agent process was seen running";
  EXPECT_FALSE(cells_->process_running.load());
  // The group is killed when the actor stops.
  expect_all_gone(running);
}

}  // namespace
}  // namespace harness_test
