#pragma once
// A codex home for peer tests: where the installed codex is, a configuration
// that points it at the fake Responses server, and its start with an
// environment of its own. Shared by the peer tests that run real codex.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "codex-agent-sdk/app_server.hpp"
#include "job/tests/peer_program.hpp"

namespace codex_peer {

// A reply from codex may take a while on a loaded two-core machine.
inline constexpr auto kCodexPatience = std::chrono::seconds(60);

// The answer that approves a command or a file change.
inline nlohmann::json accept_decision() { return {{"decision", "accept"}}; }

// The installed `codex`, or why there is none: a skip when the tests are run
// by hand, a failure under the test command, which requires the peers.
inline job_test::PeerLookup find_codex(const std::filesystem::path& build_dir) {
  return job_test::find_peer(job_test::PeerSearch::from_environment(build_dir), "codex");
}

// Writes `<home>/codex/config.toml` for the fake provider at `port` and makes
// `<home>/work`, the threads' working directory. Codex tries a failed model
// request again `retries` times of its own.
inline void write_fake_config(const std::filesystem::path& home, unsigned short port,
                              int retries = 0) {
  std::filesystem::create_directories(home / "codex");
  std::filesystem::create_directories(home / "work");
  std::ofstream(home / "codex/config.toml") << R"(model = "gpt-fake"
model_provider = "fake"
approval_policy = "on-request"
sandbox_mode = "workspace-write"
check_for_update_on_startup = false

[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:)" << port << R"(/v1"
env_key = "FAKE_OPENAI_API_KEY"
wire_api = "responses"
request_max_retries = )" << retries << R"(
stream_max_retries = )" << retries << R"(

[features]
plugins = false
remote_plugin = false
apps = false

[analytics]
enabled = false
)";
}

// Starts `program` as an app server living in `home` (HOME and CODEX_HOME),
// working in `<home>/work`.
inline codex::AppServer spawn_in_home(boost::asio::io_context& io,
                                      const std::filesystem::path& program,
                                      const std::filesystem::path& home) {
  codex::AppServerOptions options;
  options.program = program;
  options.env = {{"HOME", home.string()},
                 {"CODEX_HOME", (home / "codex").string()},
                 {"FAKE_OPENAI_API_KEY", "sk-fake"},
                 {"RUST_LOG", "warn"}};
  options.cwd = home / "work";
  auto server = codex::AppServer::spawn(io.get_executor(), std::move(options));
  if (!server) throw std::runtime_error(server.error().full());
  return std::move(server).value();
}

}  // namespace codex_peer
