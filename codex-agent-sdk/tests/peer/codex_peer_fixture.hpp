#pragma once
// Running the real `codex app-server` offline in a test: a temporary home
// with a config.toml that points codex at a fake Responses server on
// 127.0.0.1, the child started with that environment, and requests bounded
// by a patience fit for a loaded two-core machine. Tests derive from
// `CodexPeerFixture`; a missing codex skips them, or fails them where the
// test command requires the peers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "job/tests/peer_program.hpp"

namespace codex_peer {

using namespace codex_test;

// A reply from codex may take a while on a loaded two-core machine.
inline constexpr auto kCodexPatience = 60s;

class CodexPeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto codex = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "codex");
    DZ_STOP_WITHOUT_PEER(codex);
    codex_program = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home.emplace("/var/tmp");
    fs::create_directories(home->path() / "codex");
    fs::create_directories(home->path() / "work");
  }

  void TearDown() override { drain(io); }

  void write_config(unsigned short port) {
    std::ofstream(home->path() / "codex/config.toml") << R"(model = "gpt-fake"
model_provider = "fake"
approval_policy = "on-request"
sandbox_mode = "workspace-write"
check_for_update_on_startup = false

[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:)" << port << R"(/v1"
env_key = "FAKE_OPENAI_API_KEY"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0

[features]
plugins = false
remote_plugin = false
apps = false

[analytics]
enabled = false
)";
  }

  codex::AppServer spawn_codex() {
    codex::AppServerOptions options;
    options.program = codex_program;
    options.env = {{"HOME", home->path().string()},
                   {"CODEX_HOME", (home->path() / "codex").string()},
                   {"FAKE_OPENAI_API_KEY", "sk-fake"},
                   {"RUST_LOG", "warn"}};
    options.cwd = home->path() / "work";
    auto server = codex::AppServer::spawn(io.get_executor(), std::move(options));
    if (!server) throw std::runtime_error(server.error().full());
    return std::move(server).value();
  }

  json request(const codex::AppServerClient& client, std::string method, json params) {
    auto reply = run(
        io, [&] { return bounded_request(client, method, params, kCodexPatience); },
        kCodexPatience + 5s);
    if (!reply) throw std::runtime_error("codex did not answer " + method + " in time");
    if (!*reply) throw std::runtime_error(reply->error().full());
    return std::move(*reply).value();
  }

  fs::path codex_program;
  std::optional<TempDir> home;
  asio::io_context io;
};

}  // namespace codex_peer
