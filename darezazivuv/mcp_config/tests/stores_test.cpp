/*
 * Tests Stores, which adds, replaces, lists and removes MCP servers for each agent and scope,
 * using shell scripts that log their calls in place of the agents and files inside a temporary
 * folder. Claude changes run the claude program; its listing reads the claude JSON file, or
 * `.mcp.json` for a project. Codex global changes and listings run the codex program. A codex
 * project is edited directly in `.codex/config.toml`, together with a trust entry in codex's user
 * file. Most tests drive a single operation to its end with run(). The concurrency tests spawn
 * many operations and run the io_context on several threads.
 */
#include "darezazivuv/mcp_config/stores.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "darezazivuv/mcp_config/readers.hpp"
#include "darezazivuv/mcp_config/tests/fake_agent.hpp"

namespace darezazivuv::mcp_config {
namespace {

using mcp_config_test::calls;
using mcp_config_test::fake_agent;
using mcp_config_test::read_file;
using mcp_config_test::run;
using mcp_config_test::write_file;
namespace fs = std::filesystem;

// Every path in paths_ points into dir_, so the tests never touch a real user's agent files.
class StoresTest : public ::testing::Test {
 protected:
  // Both programs log and succeed unless a test gives them a body.
  void SetUp() override {
    // The project folder must exist, because claude runs with it as its working directory.
    project_ = dir_.path() / "proj";
    fs::create_directories(project_);
    set_claude("");
    set_codex("");
    // Neither config file is created here. A test writes one when its case needs it.
    paths_.claude_json = dir_.path() / "claude" / ".claude.json";
    paths_.codex_config = dir_.path() / "codex" / "config.toml";
  }
  // The script is rewritten in place, so later calls use the new body. Its log keeps growing until
  // it is removed.
  void set_claude(const std::string& body) {
    paths_.claude_bin = fake_agent(dir_.path() / "bin", "claude", body).string();
  }
  void set_codex(const std::string& body) {
    paths_.codex_bin = fake_agent(dir_.path() / "bin", "codex", body).string();
  }
  // The log appears only on the first call, so a missing log means the program was never run.
  std::string claude_calls() const {
    return fs::exists(paths_.claude_bin + ".log") ? calls(paths_.claude_bin) : "";
  }
  std::string codex_calls() const {
    return fs::exists(paths_.codex_bin + ".log") ? calls(paths_.codex_bin) : "";
  }
  fs::path project_file() const { return project_ / ".codex" / "config.toml"; }

  // Project is optional; std::nullopt is passed for global-scope calls and for the refusal cases.
  support::Result<void> put(Agent agent, Scope scope, const std::string& name, Server server,
                            Project project) {
    return run(io_, stores_.put(agent, scope, name, std::move(server), project, paths_));
  }
  support::Result<void> remove(Agent agent, Scope scope, const std::string& name, Project project) {
    return run(io_, stores_.remove(agent, scope, name, project, paths_));
  }
  support::Result<std::vector<ListedServer>> list(Agent agent, Scope scope, Project project) {
    return run(io_, stores_.list(agent, scope, project, paths_));
  }

  // Members are destroyed in reverse order, so stores_ and io_ are gone before the temporary
  // folder is removed.
  mcp_config_test::TempDir dir_;
  fs::path project_;
  AgentConfigPaths paths_;
  boost::asio::io_context io_;
  Stores stores_;
};

// The env value stands for a secret, which the masking and file-mode tests rely on.
const Server kStoredCommand{.command = "srv", .args = {"-v"}, .env = {{"TOKEN", "secret"}}};

// Project scope becomes `-s project`, with the project folder as the working directory. The
// entry's JSON keys come out sorted, and nothing is written to stdin.
TEST_F(StoresTest, ClaudeAddRunsAddJsonInTheProjectDirectory) {
  auto added = put(Agent::claude, Scope::project, "x", kStoredCommand, project_);
  ASSERT_TRUE(added) << added.error().full();
  // Nothing listed under that name, so nothing is removed first.
  EXPECT_EQ(claude_calls(),
            "argv: [mcp] [add-json] [-s] [project] [x] "
            "[{\"args\":[\"-v\"],\"command\":\"srv\",\"env\":{\"TOKEN\":\"secret\"},\"type\":\"stdio\"}]"
            "\ncwd: " + project_.string() + "\nstdin: \n");
}

// Removing a name absent from the claude file runs nothing at all. Replacing an existing name runs
// `remove` and then `add-json`. Global scope maps to `-s user`, and with no project the program
// inherits the test's own working directory.
TEST_F(StoresTest, ClaudeReplacementRemovesFirstAndAnAbsentServerRunsNothing) {
  write_file(paths_.claude_json, R"({"mcpServers":{"x":{"command":"old"}}})");
  ASSERT_TRUE(remove(Agent::claude, Scope::global, "other", std::nullopt));
  EXPECT_EQ(claude_calls(), "");
  ASSERT_TRUE(put(Agent::claude, Scope::global, "x", Server{.url = "https://u"}, std::nullopt));
  const std::string cwd = "\ncwd: " + fs::current_path().string() + "\nstdin: \n";
  EXPECT_EQ(claude_calls(), "argv: [mcp] [remove] [-s] [user] [x]" + cwd +
                                "argv: [mcp] [add-json] [-s] [user] [x] "
                                "[{\"type\":\"http\",\"url\":\"https://u\"}]" + cwd);
}

// The script fails any call whose arguments contain `new` and prints the old state on listing
// calls. After the add fails, the store must have removed the old server and then added it back.
TEST_F(StoresTest, AFailedAddPutsTheOldServerBack) {
  struct Case {
    const char* name;
    Agent agent;
    std::string old_state;  // the claude file, or what codex lists
    std::string expected_error;
    std::string restored_call;  // the argv of the last call
  } cases[] = {
      {"claude", Agent::claude, R"({"mcpServers":{"x":{"command":"old","args":[1,"a"]}}})",
       "mcp add-json: refused new",
       "argv: [mcp] [add-json] [-s] [user] [x] [{\"args\":[1,\"a\"],\"command\":\"old\"}]"},
      {"codex", Agent::codex,
       R"([{"name":"x","transport":{"type":"stdio","command":"old","args":["a"],"env":{"K":"v"}}}])",
       "mcp add: refused new", "argv: [mcp] [add] [x] [--env] [K=v] [--] [old] [a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // Each case starts with empty logs, so the search below only sees this case's calls.
    fs::remove(paths_.claude_bin + ".log");
    fs::remove(paths_.codex_bin + ".log");
    // The add of the new server fails; every other call succeeds.
    const std::string body =
        "case \"$*\" in *new*) echo 'refused new' >&2; exit 1;; esac\n"
        "case \"$*\" in *list*) echo '" + c.old_state + "';; esac";
    if (c.agent == Agent::claude) {
      // Claude's old server is read from its file, so the old state goes there; codex's comes from
      // the echoed listing.
      write_file(paths_.claude_json, c.old_state);
      set_claude(body);
    } else {
      set_codex(body);
    }
    auto put_new = put(c.agent, Scope::global, "x", Server{.command = "new"}, std::nullopt);
    ASSERT_FALSE(put_new);
    const std::string program = c.agent == Agent::claude ? paths_.claude_bin : paths_.codex_bin;
    // The error text is the program path, then the subcommand, then what the program wrote to
    // stderr.
    EXPECT_EQ(put_new.error().full(), program + " " + c.expected_error);
    // Claude's old entry is re-added as it stood in the file, with the number 1 still in args.
    // Codex's is rebuilt from the listing as add arguments.
    const std::string log = c.agent == Agent::claude ? claude_calls() : codex_calls();
    EXPECT_NE(log.find("[remove]"), std::string::npos);
    // The trailing newline makes the whole argv line match, not just a prefix of it.
    EXPECT_NE(log.find(c.restored_call + "\n"), std::string::npos) << log;
  }
}

// A codex project put writes TOML with env inline, and adds a quoted trust entry to the user file
// after a blank line. The project file gets mode 0600, while a rewritten user file keeps its mode.
// Neither step runs the codex program.
TEST_F(StoresTest, CodexProjectAddCreatesTheFileAndTrustsTheProject) {
  write_file(paths_.codex_config, "model = \"m\"\n");
  ::chmod(paths_.codex_config.c_str(), 0640);
  ASSERT_TRUE(put(Agent::codex, Scope::project, "x", kStoredCommand, project_));
  EXPECT_EQ(read_file(project_file()),
            "[mcp_servers.x]\ncommand = \"srv\"\nargs = [\"-v\"]\nenv = { TOKEN = \"secret\" }\n");
  EXPECT_EQ(read_file(paths_.codex_config), "model = \"m\"\n\n[projects.\"" + project_.string() +
                                                "\"]\ntrust_level = \"trusted\"\n");
  struct stat file {};
  ASSERT_EQ(::stat(project_file().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);  // `env` values may be secrets
  ASSERT_EQ(::stat(paths_.codex_config.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0640u) << "a file rewritten keeps its mode";
  // The inode tells whether a file was replaced or left alone.
  const ino_t user_file = file.st_ino;
  // Trusted already: codex's own file is not written again; the project's is.
  ASSERT_EQ(::stat(project_file().c_str(), &file), 0);
  const ino_t project_before = file.st_ino;
  ASSERT_TRUE(put(Agent::codex, Scope::project, "x", kStoredCommand, project_));
  ASSERT_EQ(::stat(paths_.codex_config.c_str(), &file), 0);
  EXPECT_EQ(file.st_ino, user_file);
  ASSERT_EQ(::stat(project_file().c_str(), &file), 0);
  // The project file is written afresh even though its content is the same.
  EXPECT_NE(file.st_ino, project_before);
  EXPECT_EQ(codex_calls(), "");
}

// An existing trust level other than `trusted` refuses the put before any write. The user file
// stays byte-for-byte the same, and no `.codex` folder appears.
TEST_F(StoresTest, AnUntrustedCodexProjectIsRefusedAndNothingIsWritten) {
  const std::string user = "[projects.\"" + project_.string() + "\"]\ntrust_level = \"untrusted\"\n";
  write_file(paths_.codex_config, user);
  auto put_new = put(Agent::codex, Scope::project, "x", kStoredCommand, project_);
  ASSERT_FALSE(put_new);
  EXPECT_EQ(put_new.error().full(), "codex has " + project_.string() +
                                        " as `untrusted`; trust it there for its project "
                                        "servers to load");
  EXPECT_EQ(read_file(paths_.codex_config), user);
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
}

// A remove that finds nothing creates no folder and rewrites nothing. Removing the last server
// keeps the comment line.
TEST_F(StoresTest, RemovingFromACodexProjectWithoutTheServerWritesNothing) {
  ASSERT_TRUE(remove(Agent::codex, Scope::project, "x", project_));
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
  write_file(project_file(), "# kept\n[mcp_servers.a]\ncommand = \"a\"\n");
  ASSERT_TRUE(remove(Agent::codex, Scope::project, "x", project_));
  EXPECT_EQ(read_file(project_file()), "# kept\n[mcp_servers.a]\ncommand = \"a\"\n");
  ASSERT_TRUE(remove(Agent::codex, Scope::project, "a", project_));
  EXPECT_EQ(read_file(project_file()), "# kept\n");
}

// Without the lock on the project's file, concurrent read-edit-writes lose
// servers.
TEST_F(StoresTest, ConcurrentCodexProjectAddsAllEndInTheFile) {
  // The eight names differ, so all eight tables must end up in the one file.
  constexpr int kPuts = 8;
  int done = 0;
  for (int i = 0; i < kPuts; ++i) {
    boost::asio::co_spawn(
        io_,
        [&, i]() -> boost::asio::awaitable<void> {
          auto putting = stores_.put(Agent::codex, Scope::project, "s" + std::to_string(i),
                                     kStoredCommand, project_, paths_);
          auto result = co_await std::move(putting);
          EXPECT_TRUE(result) << result.error().full();
          ++done;
        },
        boost::asio::detached);
  }
  // Several threads, as the daemon serves requests.
  std::vector<std::thread> threads;
  // Each thread returns from run() once no spawned work is left.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io_.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kPuts);
  auto listed = read_codex_project_servers(read_file(project_file()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value().size(), static_cast<std::size_t>(kPuts));
}

// Every change to a codex project rewrites codex's user file too (the trust
// entry) and the project's own file: PUTs to several projects must all stay
// trusted, and removals racing additions in one project must all land.
TEST_F(StoresTest, ConcurrentChangesToCodexProjectsAllLand) {
  // Builds 24 changes: 8 removals of `old` servers and 8 additions of `new` ones in project_, plus
  // an `x` added to each of 8 other projects.
  struct Change {
    bool add;
    std::string name;
    fs::path project;
  };
  std::vector<Change> changes;
  std::string kept;
  std::vector<std::string> added;
  for (int i = 0; i < 8; ++i) {
    kept += "[mcp_servers.old" + std::to_string(i) + "]\ncommand = \"o\"\n";
    changes.push_back({false, "old" + std::to_string(i), project_});
    changes.push_back({true, "new" + std::to_string(i), project_});
    added.push_back("new" + std::to_string(i));
  }
  write_file(project_file(), kept);
  std::vector<fs::path> projects;
  for (int i = 0; i < 8; ++i) {
    projects.push_back(dir_.path() / ("proj-" + std::to_string(i)));
    fs::create_directories(projects.back());
    changes.push_back({true, "x", projects.back()});
  }
  int done = 0;
  for (const auto& change : changes) {
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          auto changing =
              change.add ? stores_.put(Agent::codex, Scope::project, change.name, kStoredCommand,
                                       change.project, paths_)
                         : stores_.remove(Agent::codex, Scope::project, change.name,
                                          change.project, paths_);
          auto result = co_await std::move(changing);
          EXPECT_TRUE(result) << change.name << ": " << result.error().full();
          ++done;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io_.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, static_cast<int>(changes.size()));
  const std::string user = read_file(paths_.codex_config);
  // Each of the eight other projects needs its own trust entry; losing one would mean two rewrites
  // of the user file overwrote each other.
  for (const auto& project : projects) {
    EXPECT_NE(user.find("[projects.\"" + project.string() + "\"]"), std::string::npos)
        << project << " lost its trust entry:\n" << user;
  }
  auto listed = read_codex_project_servers(read_file(project_file()));
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<std::string> names;
  for (const auto& server : listed.value()) names.push_back(server.name);
  // `added` is already in sorted order, so after sorting the listing must hold exactly the new
  // servers.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, added);
}

// Each of the four agent and scope combinations reads a different source, and each must return one
// server with K masked.
TEST_F(StoresTest, ListingsMaskEnvValues) {
  write_file(paths_.claude_json, R"({"mcpServers":{"c":{"command":"x","env":{"K":"secret"}}}})");
  write_file(project_ / ".mcp.json", R"({"mcpServers":{"p":{"command":"x","env":{"K":"s"}}}})");
  write_file(project_file(), "[mcp_servers.q]\ncommand = \"x\"\nenv = { K = \"s\" }\n");
  set_codex(R"(echo '[{"name":"g","transport":{"type":"stdio","command":"x","env":{"K":"s"}}}]')");
  for (Agent agent : {Agent::claude, Agent::codex}) {
    for (Scope scope : {Scope::global, Scope::project}) {
      auto listed = list(agent, scope, project_);
      ASSERT_TRUE(listed) << listed.error().full();
      ASSERT_EQ(listed.value().size(), 1u);
      EXPECT_EQ(listed.value()[0].server.env,
                (std::map<std::string, std::string>{{"K", "*****"}}));
    }
  }
}

// Listing errors begin with what was being read: the claude file's path, or the codex command. A
// put with project scope but no project, or with a name starting with `-`, is refused before any
// program runs.
TEST_F(StoresTest, FailuresOfEachStore) {
  write_file(paths_.claude_json, "{not json");
  set_codex("");  // prints nothing: not JSON
  struct Case {
    const char* name;
    Agent agent;
    Scope scope;
    Project project;
    std::string error_start;
  } cases[] = {
      {"claude file not JSON", Agent::claude, Scope::global, std::nullopt,
       "parsing " + paths_.claude_json.string() + ": "},
      {"claude project without a project", Agent::claude, Scope::project, std::nullopt,
       "a project scope needs a project"},
      {"codex listing not JSON", Agent::codex, Scope::global, std::nullopt,
       "codex mcp list --json: "},
      {"codex project without a project", Agent::codex, Scope::project, std::nullopt,
       "a project scope needs a project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list(c.agent, c.scope, c.project);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().full().starts_with(c.error_start)) << listed.error().full();
  }
  for (Agent agent : {Agent::claude, Agent::codex}) {
    auto refused = put(agent, Scope::project, "x", kStoredCommand, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "a project scope needs a project");
    auto named = put(agent, Scope::global, "--help", kStoredCommand, std::nullopt);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().full(), "a server name cannot begin with `-`");
  }
  // None of the refused calls reached the claude program.
  EXPECT_EQ(claude_calls(), "");
}

// The claude file is under CLAUDE_CONFIG_DIR, else HOME, else the working directory. The codex
// file is under CODEX_HOME, else `HOME/.codex`. A variable set to empty still counts, which gives
// a relative `config.toml`.
TEST(AgentConfigPaths, FromTheEnvironment) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("CLAUDE_CONFIG_DIR", "/c", 1);
  ::setenv("CODEX_HOME", "", 1);
  ::setenv("HOME", "/h", 1);
  auto paths = agent_config_paths("claude", "codex");
  EXPECT_EQ(paths.claude_json, "/c/.claude.json");
  EXPECT_EQ(paths.codex_config, "config.toml");  // set to empty counts as set
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("CODEX_HOME");
  paths = agent_config_paths("claude", "codex");
  EXPECT_EQ(paths.claude_json, "/h/.claude.json");
  EXPECT_EQ(paths.codex_config, "/h/.codex/config.toml");
  ::unsetenv("HOME");
  paths = agent_config_paths("claude", "codex");
  EXPECT_EQ(paths.claude_json, ".claude.json");
  EXPECT_EQ(paths.codex_config, ".codex/config.toml");
  // Only HOME is put back; the two agent variables are left unset.
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace darezazivuv::mcp_config
