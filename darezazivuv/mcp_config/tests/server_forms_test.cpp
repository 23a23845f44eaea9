/*
 * Tests the forms a Server is written in for each agent. claude_server_json builds the entry given
 * to `claude mcp add-json`, and codex_add_args builds the arguments that follow the name in `codex
 * mcp add`. Servers are decoded from JSON text, and one test reads claude's form back through
 * claude_json_servers.
 */
#include "darezazivuv/mcp_config/server_forms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/mcp_config/readers.hpp"
#include "support/json/record_decode.hpp"

namespace darezazivuv::mcp_config {
namespace {

// A stdio entry always carries `args` and `env`, empty when absent. A url entry is always typed
// `http` and gets headers only from a bearer variable. A `type` or `headers` key in the body does
// not reach the entry.
TEST(ClaudeServerJson, Table) {
  struct Case {
    const char* name;
    const char* body;
    const char* entry;
  } cases[] = {
      {"a command without args or env", R"({"command":"srv"})",
       R"({"args":[],"command":"srv","env":{},"type":"stdio"})"},
      {"a command with both", R"({"command":"srv","args":["-y","x"],"env":{"B":"2","A":"1"}})",
       R"({"args":["-y","x"],"command":"srv","env":{"A":"1","B":"2"},"type":"stdio"})"},
      {"a url", R"({"url":"https://x/mcp"})", R"({"type":"http","url":"https://x/mcp"})"},
      {"a url with a bearer variable", R"({"url":"https://x","bearer_token_env_var":"TOK"})",
       R"({"headers":{"Authorization":"Bearer ${TOK}"},"type":"http","url":"https://x"})"},
      {"an agent's own type and headers are ignored",
       R"({"url":"https://x","type":"sse","headers":{"Authorization":"Bearer t"}})",
       R"({"type":"http","url":"https://x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = support::json::decode_text<Server>(c.body);
    ASSERT_TRUE(server);
    EXPECT_EQ(claude_server_json(server.value()), nlohmann::json::parse(c.entry));
  }
}

// Round trip: `Bearer ${API_TOKEN}` written in the header must parse back to the same variable
// name and the same Server.
TEST(ClaudeServerJson, BearerVariableReadsBack) {
  Server server{.url = "https://x", .bearer_token_env_var = "API_TOKEN"};
  auto listed = claude_json_servers({{"s", claude_server_json(server)}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].transport, "http");
  EXPECT_EQ(listed[0].server, server);
}

// Each env pair becomes `--env K=V`, sorted by name, before the `--` that ends the options.
// `A=x=y` shows that a value holding `=` is passed whole. A url takes `--url` and never a `--`.
TEST(CodexAddArgs, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Server server;
    Args args;
  } cases[] = {
      {"a command", {.command = "srv", .args = {"-v", "--x"}}, {"--", "srv", "-v", "--x"}},
      {"env in name order",
       {.command = "srv", .env = {{"B", "2"}, {"A", "x=y"}}},
       {"--env", "A=x=y", "--env", "B=2", "--", "srv"}},
      {"a url", {.url = "https://x"}, {"--url", "https://x"}},
      {"a url with a bearer variable",
       {.url = "https://x", .bearer_token_env_var = "T"},
       {"--url", "https://x", "--bearer-token-env-var", "T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex_add_args(c.server), c.args);
  }
}

}  // namespace
}  // namespace darezazivuv::mcp_config
