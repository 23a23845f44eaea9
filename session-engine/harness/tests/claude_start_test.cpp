/*
 * Tests how a harness actor starts the claude process: the argv and environment it builds, the
 * control lines it writes to stdin, where MCP configuration goes, and what is left behind when a
 * start is refused or fails. Each case spawns the actor over a ScriptedAgent that records its runs
 * and awaits ensure_started. It then waits until the agent has read the expected number of stdin
 * lines, stops the actor, and checks the recorded runs. The io_context is restarted between cases
 * so it can run again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "session-engine/harness/claude_start.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/mcp.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

// Returns the value of the first argument written as flag=value, or an empty string if none has
// that prefix. A flag passed as a separate argument is therefore not found.
std::string arg_value(const AgentRecord& run, const std::string& flag) {
  for (const auto& arg : run.argv) {
    if (arg.rfind(flag + "=", 0) == 0) return arg.substr(flag.size() + 1);
  }
  return {};
}

// The first stdin line of every start: an initialize control request that names the SDK server and
// registers a Stop hook.
const json kExpectedInitialize = {
    {"type", "control_request"},
    {"request_id", "init-1"},
    {"request",
     {{"subtype", "initialize"},
      {"sdkMcpServers", {"fernhollow"}},
      {"perTaskStopAffordance", true},
      {"hooks", {{"Stop", {{{"hookCallbackIds", {"liveness"}}}}}}}}}};

class ClaudeStart : public HarnessFixture {};

TEST_F(ClaudeStart, WritesInitializeThenTheStoredServersWithTheSdkEntry) {
  struct Case {
    const char* name;
    session_log::McpServers stored;
    std::vector<json> expected_lines;
  };
  const json docs = {{"command", "docs-server"}, {"args", {"--fast"}}};
  // Stored servers are sent in a second control request after initialize. A stored entry under the
  // SDK server's name is replaced by an sdk-type entry, so its stored command never reaches the
  // agent.
  const std::vector<Case> cases = {
      {"no stored servers: initialize alone", {}, {kExpectedInitialize}},
      {"stored servers, one named like the sdk server",
       {{"docs", docs}, {"fernhollow", json{{"command", "impostor"}}}},
       {kExpectedInitialize,
        {{"type", "control_request"},
         {"request_id", "mcp-servers-1"},
         {"request",
          {{"subtype", "mcp_set_servers"},
           {"servers",
            {{"docs", docs}, {"fernhollow", {{"type", "sdk"}, {"name", "fernhollow"}}}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_log::catalog::set_mcp_servers(*catalog_, session_id_, c.stored));
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()),
                        json::array());
    auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await ensure_started(actor);
      EXPECT_TRUE(started) << started.error();
      EXPECT_TRUE(cells_->process_running.load());
      const auto want = c.expected_lines.size();
      EXPECT_TRUE(co_await agent_read(agent, want));
      actor.stop();
    });
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].stdin_values(), c.expected_lines);
    // Stopping the actor must end the agent's whole process group and clear the running flag.
    EXPECT_FALSE(group_alive(runs[0].pid)) << "the agent outlived its actor";
    EXPECT_FALSE(cells_->process_running.load());
    ioc_.restart();
  }
}

TEST_F(ClaudeStart, StartsANewConversationOrResumesTheKnownOne) {
  struct Case {
    const char* name;
    std::optional<std::string> upstream;
    std::string flag;
    std::string value;  // empty: the session's own id
  };
  // Without an upstream id the session's own id names a new conversation; with one, that
  // conversation is resumed.
  const std::vector<Case> cases = {
      {"no upstream id: a new conversation under the session id", std::nullopt, "--session-id", ""},
      {"known upstream id: resumed", "4bd1c9a0-upstream", "--resume", "4bd1c9a0-upstream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), std::string("claude-mode-") + std::to_string(&c - cases.data()),
                        json::array());
    auto config = claude_config(agent);
    config.upstream_session_id = c.upstream;
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await ensure_started(actor);
      EXPECT_TRUE(started);
      EXPECT_TRUE(co_await agent_read(agent, 1));
      actor.stop();
    });
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::string want = c.value.empty() ? session_id_.to_string() : c.value;
    EXPECT_EQ(arg_value(runs[0], c.flag), want);
    // The agent runs in the canonical work directory, and the permission prompt flag appears
    // exactly once.
    EXPECT_EQ(runs[0].cwd, std::filesystem::canonical(work_dir()).string());
    EXPECT_EQ(std::count(runs[0].argv.begin(), runs[0].argv.end(), "--permission-prompt-tool=stdio"),
              1);
    ioc_.restart();
  }
}

TEST_F(ClaudeStart, TurnsSubagentForkingOnUnlessTheDaemonSaysOtherwise) {
  struct Case {
    const char* name;
    std::optional<std::string> daemon_value;
    std::string child_value;
  };
  // The variable is set to 1 only when the daemon lacks it. An empty or 0 value in the daemon
  // passes through unchanged.
  const std::vector<Case> cases = {
      {"unset in the daemon: set to 1", std::nullopt, "1"},
      {"set empty in the daemon: inherited as it is", "", ""},
      {"set to 0 in the daemon: inherited as it is", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(harness::kForkSubagentVariable, c.daemon_value);
    ScriptedAgent agent(root(), std::string("claude-env-") + std::to_string(&c - cases.data()),
                        json::array());
    auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await ensure_started(actor));
      EXPECT_TRUE(co_await agent_read(agent, 1));
      actor.stop();
    });
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(runs[0].env.contains(harness::kForkSubagentVariable));
    EXPECT_EQ(runs[0].env[harness::kForkSubagentVariable], c.child_value);
    ioc_.restart();
  }
}

TEST_F(ClaudeStart, McpConfigurationGoesByPathToAPrivateFile) {
  // The configuration carries a token in an env entry; no command-line argument may contain it.
  const std::string config_text =
      R"({"mcpServers":{"tickets":{"command":"t","env":{"TOKEN":"s3cr3t-token"}}}})";
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  config.launch.mcp_config = config_text;
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  std::filesystem::path path;
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await ensure_started(actor));
    EXPECT_TRUE(co_await agent_read(agent, 1));
    const auto runs = agent.runs();
    CO_ASSERT_TRUE(runs.size() == 1u);
    for (const auto& arg : runs[0].argv) {
      EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << "a secret on the command line: " << arg;
    }
    // The file is there while the process runs.
    path = arg_value(runs[0], "--mcp-config");
    CO_ASSERT_TRUE(!path.empty());
    // The file lives directly in private_dir with mode 0600, inside a directory with mode 0700.
    // lstat is used so that a link is reported as itself rather than followed.
    EXPECT_EQ(path.parent_path(), private_dir());
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), config_text);
    struct stat file {}, dir {};
    CO_ASSERT_TRUE(::lstat(path.c_str(), &file) == 0);
    CO_ASSERT_TRUE(::lstat(private_dir().c_str(), &dir) == 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    actor.stop();
  });
  // And gone with it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClaudeStart, PrivateDirectoryThatIsALinkIsRefused) {
  std::filesystem::create_directories(root() / "elsewhere");
  // private_dir is made a symlink to another directory. The start must refuse it instead of
  // writing the configuration through the link, and the link's target stays empty.
  std::filesystem::create_directory_symlink(root() / "elsewhere", private_dir());
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  config.launch.mcp_config = R"({"mcpServers":{}})";
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor);
    EXPECT_FALSE(started);
    actor.stop();
  });
  EXPECT_TRUE(agent.runs().empty());
  EXPECT_TRUE(std::filesystem::is_empty(root() / "elsewhere"));
}

TEST_F(ClaudeStart, RefusedDuringAReimportAndSpawnsNothing) {
  ScriptedAgent agent(root(), "claude", json::array());
  auto config = claude_config(agent);
  // Reimporting is set before the spawn. The start is refused as SessionBusy with its own message,
  // nothing is spawned, and the running flag stays false.
  config.reimporting.send(true);
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor);
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().message(), "the session is being reimported");
    EXPECT_EQ(harness::find_refusal(started.error()), harness::Refusal::SessionBusy);
    actor.stop();
  });
  EXPECT_TRUE(agent.runs().empty());
  EXPECT_FALSE(cells_->process_running.load());
}

// A second ensure_started while the process runs still succeeds, but makes no new run.
TEST_F(ClaudeStart, ASecondStartWhileTheProcessRunsSpawnsNothing) {
  ScriptedAgent agent(root(), "claude", json::array());
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await ensure_started(actor));
    EXPECT_TRUE(co_await ensure_started(actor));
    EXPECT_TRUE(co_await agent_read(agent, 1));
    actor.stop();
  });
  EXPECT_EQ(agent.runs().size(), 1u);
}

TEST_F(ClaudeStart, AFailureAfterTheSpawnLeavesNoProcess) {
  // Corrupt stored servers make the start fail after claude was spawned.
  {
    auto connection = catalog_->pool().acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection.value()).execute("UPDATE sessions SET mcp_servers = 'not json'"));
  }
  // An agent that would outlive the end of its input: only a kill ends it.
  ScriptedAgent agent(root(), "claude", json::array({{{"ignore_eof", true}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor);
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().message(), "failed to load the session's MCP servers");
    // The running flag stays false even though a child was already spawned.
    EXPECT_FALSE(cells_->process_running.load());
    // Give a child that escaped the kill time to show up.
    (void)co_await eventually([] { return false; }, 300ms);
    actor.stop();
  });
  // Every recorded run, including one that appeared late, must have its process group gone.
  for (const auto& run : agent.runs()) {
    EXPECT_FALSE(group_alive(run.pid)) << "the failed start left its child running";
  }
}

}  // namespace
}  // namespace harness_test
