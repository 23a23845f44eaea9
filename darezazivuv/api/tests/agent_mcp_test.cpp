// The agents' own MCP configuration through the router, with stand-ins for
// the claude and codex programs that log their calls.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/mcp_config/tests/fake_agent.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-log/catalog/projects.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;
using mcp_config_test::fake_agent;
using mcp_config_test::read_file;
using mcp_config_test::write_file;
using session_engine::testing::ScopedEnv;

class AgentMcp : public RouterFixture {
 protected:
  fs::path root() const { return dir_.path() / "agent-mcp"; }
  fs::path claude_bin() const { return root() / "bin" / "claude"; }
  fs::path codex_bin() const { return root() / "bin" / "codex"; }
  fs::path project_dir() const { return root() / "proj"; }
  std::string calls_of(const fs::path& program) const {
    return fs::exists(program.string() + ".log") ? mcp_config_test::calls(program) : "";
  }

  // Runs `body` with a router whose engine runs the two stand-ins, and a
  // project `project_` whose directory is `project_dir()`.
  void run_with_agents(std::function<awaitable<void>(api::Router&)> body) {
    // The project directory exists before the project row is made, so the project names a real
    // directory.
    fs::create_directories(project_dir());
    run_engine(
        [&](session_engine::engine::Engine& engine) -> awaitable<void> {
          auto created = session_log::catalog::create_project(*engine.catalog(), "p",
                                                              project_dir().string(), {});
          EXPECT_TRUE(created) << created.error().full();
          project_ = created.value().id.to_string();
          // The shared_ptr's deleter does nothing: run_engine keeps ownership, and the router only
          // borrows the engine for the body's duration.
          std::shared_ptr<session_engine::engine::Engine> shared(&engine, [](auto*) {});
          api::Router router(shared, shutdown_.subscribe(), clock_);
          co_await body(router);
        },
        [&](session_engine::engine::Engine& engine) {
          engine.with_claude_bin(claude_bin()).with_codex_bin(codex_bin());
        });
  }

  // The agents' user files in the test's folder.
  ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", (dir_.path() / "agent-mcp" / "claude").string()};
  ScopedEnv codex_home_{"CODEX_HOME", (dir_.path() / "agent-mcp" / "codex").string()};
  std::string project_;
};

// Claude's servers are read from its JSON file, with env values masked. A missing codex program
// shows up as an error object in place of its scope's servers, and the answer is still 200.
TEST_F(AgentMcp, ListsEveryStoreMaskedAndAStoreThatFailsAsItsError) {
  write_file(root() / "claude" / ".claude.json",
             R"({"mcpServers":{"s":{"command":"x","args":["a"],"env":{"KEY":"secret"}}}})");
  write_file(project_dir() / ".codex" / "config.toml", "[mcp_servers.p]\nurl = \"https://u\"\n");
  fake_agent(root() / "bin", "claude", "exit 9");
  // No codex program at all.
  run_with_agents([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(without, call(router, "GET", "/api/v1/mcp"));
    EXPECT_EQ(without.status, 200u);
    const std::string codex_error = "{\"error\":\"" + codex_bin().string() +
                                    " mcp list failed to run: No such file or directory\"}";
    EXPECT_EQ(without.body,
              "{\"claude\":{\"global\":{\"servers\":[{\"args\":[\"a\"],\"command\":\"x\","
              "\"env\":{\"KEY\":\"*****\"},\"name\":\"s\",\"transport\":\"stdio\"}]}},"
              "\"codex\":{\"global\":" + codex_error + "}}");
    // With a project, each agent also gets a "project" entry: claude's is empty here, while
    // codex's comes from the project's .codex/config.toml.
    AWAIT_INTO(with, call(router, "GET", "/api/v1/mcp?project=" + project_));
    EXPECT_EQ(with.status, 200u);
    auto answer = nlohmann::json::parse(with.body);
    EXPECT_EQ(answer["claude"]["project"], nlohmann::json::parse(R"({"servers":[]})"));
    EXPECT_EQ(answer["codex"]["project"],
              nlohmann::json::parse(
                  R"({"servers":[{"name":"p","transport":"streamable_http","url":"https://u"}]})"));
  });
  EXPECT_EQ(calls_of(claude_bin()), "");  // claude's files are read, not asked for
}

TEST_F(AgentMcp, RequestsAndAnswers) {
  fake_agent(root() / "bin", "claude", "");
  fake_agent(root() / "bin", "codex", "case \"$2\" in remove) echo 'no server x' >&2; exit 1;; esac");
  const std::string unknown = "0192e4a1-7b3c-7def-8a12-3456789abcde";
  struct Case {
    const char* name;
    const char* method;
    std::string target;  // `{project}` stands for the project's id
    std::optional<std::string> body;
    unsigned status;
    std::string text;  // the answer's body, or its beginning when it ends with "..."
  } cases[] = {
      {"unknown project", "GET", "/api/v1/mcp?project=" + unknown, std::nullopt, 404,
       "unknown project: " + unknown},
      {"a project that is no UUID", "GET", "/api/v1/mcp?project=p", std::nullopt, 400, "..."},
      {"claude, user scope", "PUT", "/api/v1/mcp/claude/global/x", R"({"command":"srv"})", 204,
       ""},
      {"project scope without a project", "PUT", "/api/v1/mcp/codex/project/x",
       R"({"command":"srv"})", 400, "a project scope needs a project"},
      {"a global scope with an unknown project", "PUT",
       "/api/v1/mcp/codex/global/x?project=" + unknown, R"({"command":"srv"})", 404,
       "unknown project: " + unknown},
      {"another scheme", "PUT", "/api/v1/mcp/claude/global/x", R"({"url":"ftp://h"})", 400,
       "give either a command or an http(s) URL"},
      {"a name with a space", "PUT", "/api/v1/mcp/claude/global/my%20server",
       R"({"command":"srv"})", 400, "a server name is 1\u201364 letters, digits, `-` or `_`"},
      {"an agent in capitals", "PUT", "/api/v1/mcp/Claude/global/x", R"({"command":"srv"})", 400,
       "Invalid URL: Cannot parse `agent` with value `Claude`: unknown variant `Claude`, "
       "expected `claude` or `codex`"},
      {"another scope", "DELETE", "/api/v1/mcp/codex/user/x", std::nullopt, 400,
       "Invalid URL: Cannot parse `scope` with value `user`: unknown variant `user`, expected "
       "`global` or `project`"},
      {"args given as null: refused by the body decoding", "PUT", "/api/v1/mcp/claude/global/x",
       R"({"command":"srv","args":null})", 422, "..."},
      {"codex project", "PUT", "/api/v1/mcp/codex/project/x?project={project}",
       R"({"url":"https://u"})", 204, ""},
      {"removing what claude does not hold", "DELETE", "/api/v1/mcp/claude/project/x?project={project}",
       std::nullopt, 204, ""},
      {"codex refusing a removal", "DELETE", "/api/v1/mcp/codex/global/x", std::nullopt, 400,
       codex_bin().string() + " mcp remove: no server x"},
  };
  run_with_agents([&](api::Router& router) -> awaitable<void> {
    for (const Case& c : cases) {
      std::string target = c.target;
      if (auto at = target.find("{project}"); at != std::string::npos) {
        // 9 is the length of "{project}", so only the placeholder is replaced by the project's id.
        target.replace(at, 9, project_);
      }
      AWAIT_INTO(answer, call(router, c.method, target, c.body));
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
      // A text ending in "..." only requires a non-empty body, since those answers' exact wording
      // is not fixed here.
      if (c.text.ends_with("...")) {
        EXPECT_FALSE(answer.body.empty()) << c.name;
      } else {
        EXPECT_EQ(answer.body, c.text) << c.name;
      }
    }
  });
  // Each logged call ends with the working directory and the stdin it got: the test process's
  // directory and nothing on stdin.
  const std::string cwd = "\ncwd: " + fs::current_path().string() + "\nstdin: \n";
  // Requests refused with 4xx never reached a program, so claude's log holds only the user-scope
  // add, with args and env filled in as empty.
  EXPECT_EQ(calls_of(claude_bin()),
            "argv: [mcp] [add-json] [-s] [user] [x] "
            "[{\"args\":[],\"command\":\"srv\",\"env\":{},\"type\":\"stdio\"}]" + cwd);
  // The codex project PUT wrote the project's config file directly, without a call, so codex's log
  // holds only the refused remove.
  EXPECT_EQ(calls_of(codex_bin()), "argv: [mcp] [remove] [x]" + cwd);
  EXPECT_EQ(read_file(project_dir() / ".codex" / "config.toml"),
            "[mcp_servers.x]\nurl = \"https://u\"\n");
  // Adding a codex project server also marks the project's directory as trusted in codex's user
  // config.
  EXPECT_EQ(read_file(root() / "codex" / "config.toml"),
            "[projects.\"" + project_dir().string() + "\"]\ntrust_level = \"trusted\"\n");
}

}  // namespace
}  // namespace api_test
