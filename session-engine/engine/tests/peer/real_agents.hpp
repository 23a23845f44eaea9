#pragma once
// A test with the real claude and the real codex, offline: a temporary home
// (under /var/tmp, where codex agrees to make its helper programs) with a
// codex configuration pointing at a fake Responses server, a fake Anthropic
// server for claude's provider, and an engine on a store in that home. A
// missing program skips the test, or fails it where the test command
// requires the peers. The target defines DZ_BUILD_DIR and links
// codex_peer_fixtures and claude-agent-sdk's fake_anthropic.cpp.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "fake_responses.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "support/tests/run_bounded.hpp"

namespace session_engine::testing {

class RealAgentsTest : public ::testing::Test {
 protected:
  // The fake Responses server gives codex `answers`, one a model request.
  explicit RealAgentsTest(std::vector<codex_peer::Answer> answers = {})
      : responses_(std::move(answers)) {}

  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude =
        job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    const auto codex = codex_peer::find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    claude_ = claude.program;
    codex_ = codex.program;
    home_.emplace("/var/tmp");
    codex_peer::write_fake_config(home_->path(), responses_.port());
    for (const char* dir : {"claude-home", "claude-config", "claude-work", "codex-work"}) {
      std::filesystem::create_directories(home_->path() / dir);
    }
    // The codex child inherits the daemon's environment.
    variables_.emplace_back("HOME", home_->path().string());
    variables_.emplace_back("CODEX_HOME", (home_->path() / "codex").string());
    variables_.emplace_back("FAKE_OPENAI_API_KEY", "sk-fake");
    variables_.emplace_back("RUST_LOG", "warn");
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::filesystem::path claude_work() const { return home_->path() / "claude-work"; }
  std::filesystem::path codex_work() const { return home_->path() / "codex-work"; }
  std::filesystem::path claude_config_dir() const { return home_->path() / "claude-config"; }
  std::filesystem::path store() const { return home_->path() / "store"; }

  // The claude child's own home, so that it reads nothing of the machine's.
  claude::ClaudeOptions claude_options() const {
    claude::ClaudeOptions options;
    options.env = {{"HOME", (home_->path() / "claude-home").string()},
                   {"CLAUDE_CONFIG_DIR", claude_config_dir().string()},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    return options;
  }

  // Runs `body` beside an engine on the test's store, its provider "fake"
  // the fake Anthropic server; shuts the engine down after.
  void run_engine(std::function<boost::asio::awaitable<void>(engine::Engine&)> body) {
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto opening = engine::Engine::open(io_.get_executor(), store());
      auto opened = co_await std::move(opening);
      CO_ASSERT_TRUE(opened.has_value());
      auto engine = std::move(opened).value();
      auto registry = provider::parse(
          R"({"version":2,"providers":{"fake":{"driver":"claude","base_url":")" +
          anthropic_.base_url() + R"(","api_key":"sk-fake"}}})");
      CO_ASSERT_TRUE(registry.has_value());
      engine->with_providers(std::move(registry).value())
          .with_claude_bin(claude_)
          .with_codex_bin(codex_)
          .with_private_dir(home_->path() / "private");
      co_await body(*engine);
      co_await engine->shutdown();
    };
    support::testing::spawn_checked(io_, task());
    // Turns of real agents on a loaded machine take longer than unit tests.
    support::testing::run_bounded(io_, 2, 2 * codex_peer::kCodexPatience);
    io_.restart();
  }

  std::filesystem::path claude_;
  std::filesystem::path codex_;
  std::optional<codex_test::TempDir> home_;
  std::list<ScopedEnv> variables_;
  boost::asio::io_context io_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic anthropic_{server_io_};
  codex_peer::FakeResponsesServer responses_;
  std::thread server_thread_;
};

}  // namespace session_engine::testing
