// The agent MCP configuration stores against the real claude and codex:
// every store's add, replace, listing and removal through the programs' own
// commands and files, and a server added to a codex project loaded by a real
// `codex app-server` working in that project. (This codex marks a project it
// has no entry for trusted by itself when a thread starts there, under the
// canonical path, and honours an entry under the path as given; an entry
// other than "trusted" keeps the project's servers from loading.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "darezazivuv/mcp_config/stores.hpp"
#include "job/tests/peer_program.hpp"

namespace mcp_config_peer {
namespace {

namespace fs = std::filesystem;
using darezazivuv::mcp_config::Agent;
using darezazivuv::mcp_config::AgentConfigPaths;
using darezazivuv::mcp_config::ListedServer;
using darezazivuv::mcp_config::Project;
using darezazivuv::mcp_config::Scope;
using darezazivuv::mcp_config::Server;
using darezazivuv::mcp_config::Stores;
using namespace std::chrono_literals;

// A stdio MCP server in a few lines: it answers `initialize` and the
// listings, which is all a client needs to call it ready.
constexpr const char* kMiniServer = R"(import sys, json
for line in sys.stdin:
    try:
        msg = json.loads(line)
    except Exception:
        continue
    if "id" not in msg:
        continue
    method = msg.get("method")
    if method == "initialize":
        result = {"protocolVersion": msg["params"].get("protocolVersion", "2025-06-18"),
                  "capabilities": {"tools": {}}, "serverInfo": {"name": "mini", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": []}
    else:
        out = {"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no"}}
        print(json.dumps(out), flush=True)
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}), flush=True)
)";

class McpConfigPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto search = job_test::PeerSearch::from_environment(DZ_BUILD_DIR);
    const auto claude = job_test::find_peer(search, "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    const auto codex = job_test::find_peer(search, "codex");
    DZ_STOP_WITHOUT_PEER(codex);
    // codex refuses to make its helper programs under /tmp.
    home_.emplace("/var/tmp");
    codex_peer::write_fake_config(home_->path(), 9);  // no model is asked here
    fs::create_directories(project());
    // The programs run with the daemon's environment, which is this one's.
    for (auto [name, value] :
         {std::pair<const char*, std::string>{"HOME", home_->path().string()},
          {"CLAUDE_CONFIG_DIR", (home_->path() / "claude").string()},
          {"CODEX_HOME", (home_->path() / "codex").string()},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"ANTHROPIC_API_KEY", "sk-fake"},
          {"FAKE_OPENAI_API_KEY", "sk-fake"},
          {"RUST_LOG", "warn"}}) {
      ::setenv(name, value.c_str(), 1);
    }
    paths_ = darezazivuv::mcp_config::agent_config_paths(claude.program.string(),
                                                         codex.program.string());
  }
  void TearDown() override { codex_test::drain(io_); }

  fs::path project() const { return home_->path() / "proj"; }

  void put(Agent agent, Scope scope, const std::string& name, const Server& server) {
    auto done = codex_test::run(
        io_, [&] { return stores_.put(agent, scope, name, server, project(), paths_); }, 60s);
    ASSERT_TRUE(done) << done.error().full();
  }
  std::vector<ListedServer> list(Agent agent, Scope scope) {
    auto listed = codex_test::run(
        io_, [&] { return stores_.list(agent, scope, project(), paths_); }, 60s);
    EXPECT_TRUE(listed) << listed.error().full();
    return listed ? listed.value() : std::vector<ListedServer>{};
  }
  void remove(Agent agent, Scope scope, const std::string& name) {
    auto done = codex_test::run(
        io_, [&] { return stores_.remove(agent, scope, name, project(), paths_); }, 60s);
    ASSERT_TRUE(done) << done.error().full();
  }

  std::optional<codex_test::TempDir> home_;
  AgentConfigPaths paths_;
  boost::asio::io_context io_;
  Stores stores_;
};

TEST_F(McpConfigPeer, EveryStoreAddsReplacesListsAndRemoves) {
  const Server command{.command = "/usr/bin/env", .args = {"srv", "--flag"},
                       .env = {{"API_KEY", "secret"}}};
  const Server url{.url = "https://example.com/mcp", .bearer_token_env_var = "TOKEN_VAR"};
  for (Agent agent : {Agent::claude, Agent::codex}) {
    for (Scope scope : {Scope::global, Scope::project}) {
      SCOPED_TRACE(std::string(agent == Agent::claude ? "claude " : "codex ") +
                   (scope == Scope::global ? "global" : "project"));
      put(agent, scope, "other", url);
      put(agent, scope, "peer_srv", command);
      auto listed = list(agent, scope);
      auto find = [&](const std::vector<ListedServer>& servers) -> const ListedServer* {
        for (const auto& s : servers) {
          if (s.name == "peer_srv") return &s;
        }
        return nullptr;
      };
      const ListedServer* found = find(listed);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->transport, "stdio");
      EXPECT_EQ(found->server, command.masked());
      // A replacement of another shape.
      put(agent, scope, "peer_srv", url);
      listed = list(agent, scope);
      found = find(listed);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->server, url);
      EXPECT_NE(found->transport, "stdio");
      remove(agent, scope, "peer_srv");
      listed = list(agent, scope);
      EXPECT_EQ(find(listed), nullptr);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].name, "other");
    }
  }
}

TEST_F(McpConfigPeer, ACodexProjectServerIsLoadedByCodexWorkingThere) {
  const fs::path script = home_->path() / "mini_mcp.py";
  std::ofstream(script) << kMiniServer;
  put(Agent::codex, Scope::project, "projsrv",
      Server{.command = "/usr/bin/python3", .args = {script.string()}});

  codex::AppServerOptions options;
  options.program = paths_.codex_bin;
  options.env = {{"HOME", home_->path().string()},
                 {"CODEX_HOME", (home_->path() / "codex").string()},
                 {"FAKE_OPENAI_API_KEY", "sk-fake"},
                 {"RUST_LOG", "warn"}};
  options.cwd = project();
  auto spawned = codex::AppServer::spawn(io_.get_executor(), std::move(options));
  ASSERT_TRUE(spawned) << spawned.error().full();
  auto server = std::move(spawned).value();
  auto ask = [&](std::string method, nlohmann::json params) {
    auto reply = codex_test::run(
        io_, [&] { return codex_test::bounded_request(server.client, method, params, 60s); }, 65s);
    EXPECT_TRUE(reply && *reply) << method;
  };
  ask("initialize", {{"clientInfo", {{"name", "peer-test"}, {"version", "1"}}}});
  ask("thread/start", {{"cwd", project().string()}});
  // codex reports the project's server starting, then ready, for the thread.
  bool ready = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ready && std::chrono::steady_clock::now() < until) {
    auto next = codex_test::run(io_, [&] { return server.incoming.next(); }, 60s);
    if (!next) break;
    if (auto* note = std::get_if<codex::ServerNotification>(&*next)) {
      ready = note->method == "mcpServer/startupStatus/updated" &&
              note->params.value("name", "") == "projsrv" &&
              note->params.value("status", "") == "ready";
    }
  }
  EXPECT_TRUE(ready) << "codex never started the project's server";
}

}  // namespace
}  // namespace mcp_config_peer
