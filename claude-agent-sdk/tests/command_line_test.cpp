/*
 * Checks how ClaudeOptions become the claude child's command: the argument list, the environment
 * built from AnthropicEnv, env pairs and an inherited environment, and the program, directory,
 * pipes and kill policy. The argument cases run through both claude_arguments and
 * claude_command(...).arguments(), so the two must agree. The environment cases sort both lists
 * before comparing, which makes the order of variables irrelevant. The last two tests cover
 * ClaudeOptions::env_var and AnthropicEnv::from_env, which reads the real process environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "support/version.hpp"

namespace claude {
namespace {

using Strings = std::vector<std::string>;

// Every expected argument list starts with these five flags, in this order, whatever the options
// say.
const Strings kFixed = {"-p", "--input-format=stream-json", "--output-format=stream-json",
                        "--verbose", "--include-partial-messages"};

// Builds an expected list as the fixed flags followed by `more`.
Strings fixed_then(const Strings& more) {
  Strings out = kFixed;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// The text is upper case, while the expected "--session-id" argument is lower case, so the command
// writes the UUID in lower case.
support::Uuid session_uuid() {
  return support::Uuid::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B").value();
}

// The options are set in one order, but the expected list shows the order the command uses: system
// prompt, settings, MCP config, skip permissions, model, permission tool, session, then `args`
// last.
TEST(ClaudeCommandLine, ArgumentsFollowTheOptions) {
  struct Case {
    const char* name;
    ClaudeOptions options;
    Strings expected;
  };
  ClaudeOptions all;
  all.args = {"--extra", "last"};
  all.model = "opus";
  all.append_system_prompt = "be brief";
  all.settings = R"({"theme":"dark"})";
  all.mcp_config = R"({"mcpServers":{}})";
  all.effort = "high";
  all.session = NewSession{session_uuid()};
  all.skip_permissions = true;
  // Sets every option at once, so the "everything" case checks the relative order of all the
  // flags.
  all.permission_prompt_tool_stdio = true;

  // Starts from default options and applies one change, so each case differs from the defaults
  // only where it says.
  auto with = [](auto change) {
    ClaudeOptions options;
    change(options);
    return options;
  };

  // The "effort" option never gets a flag of its own; it becomes an "effortLevel" key merged into
  // the --settings JSON.
  const Case cases[] = {
      {"defaults", ClaudeOptions{}, kFixed},
      {"everything, in order, args last", all,
       fixed_then({"--append-system-prompt=be brief",
                   R"(--settings={"effortLevel":"high","theme":"dark"})",
                   R"(--mcp-config={"mcpServers":{}})", "--dangerously-skip-permissions",
                   "--model=opus", "--permission-prompt-tool=stdio",
                   "--session-id=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "--extra", "last"})},
      {"resume", with([](auto& o) { o.session = ResumeSession{"abc-123"}; }),
       fixed_then({"--resume=abc-123"})},
      {"effort alone", with([](auto& o) { o.effort = "high"; }),
       fixed_then({R"(--settings={"effortLevel":"high"})"})},
      {"settings keys sorted at every level, effort added", with([](auto& o) {
         // The keys are sorted at each depth: {"b":1,"a":{"z":true,"y":null}} with effort "low"
         // gives {"a":{"y":null,"z":true},"b":1,"effortLevel":"low"}.
         o.settings = R"({"b":1,"a":{"z":true,"y":null}})";
         o.effort = "low";
       }),
       fixed_then({R"(--settings={"a":{"y":null,"z":true},"b":1,"effortLevel":"low"})"})},
      {"effort replaces the settings' own", with([](auto& o) {
         // The "max" already in the settings is replaced by the effort option's "low", not kept
         // beside it.
         o.settings = R"({"effortLevel":"max"})";
         o.effort = "low";
       }),
       fixed_then({R"(--settings={"effortLevel":"low"})"})},
      {"settings array ignored", with([](auto& o) { o.settings = "[1,2]"; }), kFixed},
      {"settings not JSON ignored", with([](auto& o) { o.settings = "{oops"; }), kFixed},
      {"settings not JSON, effort kept", with([](auto& o) {
         // Settings that are not JSON are dropped, yet the effort still produces a --settings
         // argument holding only "effortLevel".
         o.settings = "{oops";
         o.effort = "medium";
       }),
       fixed_then({R"(--settings={"effortLevel":"medium"})"})},
      {"empty settings object adds nothing", with([](auto& o) { o.settings = "{ }"; }), kFixed},
      {"a value that looks like a flag stays in its argument",
       with([](auto& o) { o.model = "--help"; }), fixed_then({"--model=--help"})},
  };
  // SCOPED_TRACE names the failing case in gtest's output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude_arguments(c.options), c.expected);
    EXPECT_EQ(claude_command(c.options).arguments(), c.expected);
  }
}

TEST(ClaudeCommandLine, EnvironmentFollowsTheOptions) {
  // Every case except the one overriding it expects this variable, so the command always adds it.
  const std::string kVersionVariable =
      "CLAUDE_AGENT_SDK_VERSION=" + std::string(support::kDaemonVersion);
  // Null-terminated, in the same shape as the process environment array.
  const char* inherited[] = {"PATH=/usr/bin",
                             "ANTHROPIC_BASE_URL=https://inherited.example",
                             "ANTHROPIC_AUTH_TOKEN=inherited-token",
                             "ANTHROPIC_API_KEY=inherited-key",
                             "ANTHROPIC_MODEL=inherited-model",
                             "ANTHROPIC_SMALL_FAST_MODEL=inherited-small",
                             nullptr};
  // The five ANTHROPIC_* variables inherited from above when nothing clears or replaces them.
  const Strings inherited_anthropic = {
      "ANTHROPIC_API_KEY=inherited-key", "ANTHROPIC_AUTH_TOKEN=inherited-token",
      "ANTHROPIC_BASE_URL=https://inherited.example", "ANTHROPIC_MODEL=inherited-model",
      "ANTHROPIC_SMALL_FAST_MODEL=inherited-small"};
  auto plus = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto anthropic = [](auto change) {
    AnthropicEnv env;
    change(env);
    return env;
  };
  struct Case {
    const char* name;
    AnthropicEnv anthropic;
    std::vector<std::pair<std::string, std::string>> env;
    // The loop sorts both lists before comparing, so cases may list variables in any order.
    Strings expected;  // any order
  };
  const Case cases[] = {
      {"inherits, adds the version",
       {},
       {},
       plus(inherited_anthropic, {kVersionVariable, "PATH=/usr/bin"})},
      {"present fields replace inherited ones",
       anthropic([](auto& a) {
         // Only the two present fields replace their inherited variables; the other three
         // ANTHROPIC_* values still pass through.
         a.base_url = "http://127.0.0.1:9";
         a.model = "m";
       }),
       {},
       {"ANTHROPIC_API_KEY=inherited-key", "ANTHROPIC_AUTH_TOKEN=inherited-token",
        "ANTHROPIC_BASE_URL=http://127.0.0.1:9", "ANTHROPIC_MODEL=m",
        "ANTHROPIC_SMALL_FAST_MODEL=inherited-small", kVersionVariable,
        "PATH=/usr/bin"}},
      {"clear_inherited leaves only the present field",
       anthropic([](auto& a) {
         // clear_inherited drops every inherited ANTHROPIC_* variable but leaves PATH, so only the
         // field set here remains.
         a.api_key = "sk-own";
         a.clear_inherited = true;
       }),
       {},
       {"ANTHROPIC_API_KEY=sk-own", kVersionVariable, "PATH=/usr/bin"}},
      {"env pairs come last and win, later pair first",
       anthropic([](auto& a) {
         // The env pairs override both anthropic_env and the version variable, and of the two X
         // pairs only X=2 survives.
         a.api_key = "sk-own";
         a.clear_inherited = true;
       }),
       {{"ANTHROPIC_API_KEY", "from-env"},
        {"CLAUDE_AGENT_SDK_VERSION", "0"},
        {"X", "1"},
        {"X", "2"}},
       {"ANTHROPIC_API_KEY=from-env", "CLAUDE_AGENT_SDK_VERSION=0", "PATH=/usr/bin", "X=2"}},
      {"an empty value counts as set",
       anthropic([](auto& a) {
         // An empty token is still written as "ANTHROPIC_AUTH_TOKEN=", not treated as unset.
         a.auth_token = "";
         a.clear_inherited = true;
       }),
       {},
       {"ANTHROPIC_AUTH_TOKEN=", kVersionVariable, "PATH=/usr/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeOptions options;
    options.anthropic_env = c.anthropic;
    options.env = c.env;
    // The environment is built from the given array, not from the test process's own environment.
    Strings got = claude_command(options).environment(inherited);
    std::sort(got.begin(), got.end());
    Strings expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

TEST(ClaudeCommandLine, CommandCarriesProgramDirectoryAndPipes) {
  ClaudeOptions options;
  options.program = "/opt/claude/bin/claude";
  options.cwd = "/work/project";
  // The kill policy is passed through to the command unchanged.
  options.kill_on_drop = job::KillOnDrop::no;
  job::Command command = claude_command(options);
  EXPECT_EQ(command.program(), "/opt/claude/bin/claude");
  EXPECT_EQ(command.working_dir(), std::filesystem::path("/work/project"));
  EXPECT_EQ(command.stdin_mode(), job::Stdio::piped);
  EXPECT_EQ(command.stdout_mode(), job::Stdio::piped);
  EXPECT_EQ(command.stderr_mode(), job::Stdio::piped);
  EXPECT_EQ(command.kill_on_drop(), job::KillOnDrop::no);
}

// Later pairs win, names are compared case-sensitively, and an unknown name gives nullopt.
TEST(ClaudeOptions, EnvVarReadsTheLastPairByExactName) {
  ClaudeOptions options;
  options.env = {{"CLAUDE_CONFIG_DIR", "/a"}, {"OTHER", "x"}, {"CLAUDE_CONFIG_DIR", "/b"}};
  EXPECT_EQ(options.env_var("CLAUDE_CONFIG_DIR"), "/b");
  EXPECT_EQ(options.env_var("claude_config_dir"), std::nullopt);
  EXPECT_EQ(options.env_var("MISSING"), std::nullopt);
}

// An empty value is kept as set, while "bad\xff", which is not valid UTF-8, is left out, so
// api_key stays unset in the expected value.
TEST(AnthropicEnv, FromEnvReadsSetValidVariables) {
  // The test owns these names for its duration.
  ::setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:1", 1);
  ::setenv("ANTHROPIC_AUTH_TOKEN", "", 1);
  ::setenv("ANTHROPIC_API_KEY", "bad\xff", 1);
  ::unsetenv("ANTHROPIC_MODEL");
  ::unsetenv("ANTHROPIC_SMALL_FAST_MODEL");
  // Read between setting and unsetting, so the variables do not leak into later tests in the
  // process.
  AnthropicEnv env = AnthropicEnv::from_env();
  ::unsetenv("ANTHROPIC_BASE_URL");
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  ::unsetenv("ANTHROPIC_API_KEY");
  AnthropicEnv expected;
  expected.base_url = "http://127.0.0.1:1";
  expected.auth_token = "";
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace claude
