/*
 * Tests the readers that turn each agent's MCP configuration into ListedServer records: claude's
 * `mcpServers` JSON object, the array printed by `codex mcp list --json`, and the text of a codex
 * project's `.codex/config.toml`. Fixture tests parse captured output under `data/` and compare
 * whole vectors. Table tests feed malformed input to show how each reader gives way. The claude
 * reader keeps every entry and drops or blanks the bad fields. The codex list reader skips any
 * element it cannot read. The TOML reader returns a Result whose error names the file.
 */
#include "darezazivuv/mcp_config/readers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace darezazivuv::mcp_config {
namespace {

// The path is relative, so these tests need a working directory that holds `data/`.
nlohmann::json fixture(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Written by the real claude (`claude mcp add-json -s user ...`, and
// `claude mcp add -s user -t sse ...` for `events`).
TEST(ClaudeJsonServers, ReadsWhatClaudeWrote) {
  // The reader is given the `mcpServers` object, not the whole file.
  auto listed = claude_json_servers(fixture("data/claude.json")["mcpServers"]);
  // nlohmann::json objects keep their keys sorted, so the entries come out in name order. The
  // bearer variable is read back from an `Authorization: Bearer ${NAME}` header, and `events`
  // takes its transport from its `sse` type.
  std::vector<ListedServer> expected = {
      {"docs", "stdio", {.command = "npx", .args = {"-y", "some-server"}, .env = {{"API_KEY", "abc"}}}},
      {"events", "sse", {.url = "https://example.com/sse"}},
      {"remote", "http", {.url = "https://example.com/mcp", .bearer_token_env_var = "TOKEN_VAR"}},
      // A literal token in the header is not a variable's name.
      {"tokened", "http", {.url = "https://example.com/t"}},
  };
  // The whole vector is compared, so order, transport and every Server field must all match.
  EXPECT_EQ(listed, expected);
}

// Each entry is wrapped under the key `s`. Transport comes from a string `type`; if there is none,
// a string `command` gives `stdio` and anything else gives `http`. Non-string args are dropped and
// non-string env values become empty. `${}` yields an empty variable name, which differs from no
// variable at all.
TEST(ClaudeJsonServers, Table) {
  struct Case {
    const char* name;
    const char* entry;
    ListedServer expected;
  } cases[] = {
      {"no type, a string command", R"({"command":"srv"})", {"s", "stdio", {.command = "srv"}}},
      {"no type, no command, no url", R"({"args":["a"]})", {"s", "http", {.args = {"a"}}}},
      {"a type that is not a string", R"({"type":5,"command":"srv"})",
       {"s", "stdio", {.command = "srv"}}},
      {"a command that is not a string", R"({"command":["srv"]})", {"s", "http", {}}},
      {"args mixing strings and numbers", R"({"command":"x","args":["a",1,"b",null]})",
       {"s", "stdio", {.command = "x", .args = {"a", "b"}}}},
      {"env values that are not strings", R"({"command":"x","env":{"A":1,"B":"b"}})",
       {"s", "stdio", {.command = "x", .env = {{"A", ""}, {"B", "b"}}}}},
      {"an empty variable reference", R"({"url":"u","headers":{"Authorization":"Bearer ${}"}})",
       {"s", "http", {.url = "u", .bearer_token_env_var = ""}}},
      {"a reference without its brace", R"({"url":"u","headers":{"Authorization":"Bearer ${T"}})",
       {"s", "http", {.url = "u"}}},
      {"headers that are not an object", R"({"url":"u","headers":"Bearer ${T}"})",
       {"s", "http", {.url = "u"}}},
      {"not an object", R"("text")", {"s", "http", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The brace list builds a one-key object, which is the same shape as an `mcpServers` value.
    auto listed = claude_json_servers({{"s", nlohmann::json::parse(c.entry)}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], c.expected);
  }
  // An array where an object belongs yields no servers rather than an error.
  EXPECT_TRUE(claude_json_servers(nlohmann::json::array()).empty());
}

// Printed by the real `codex mcp list --json` after three `codex mcp add`.
TEST(CodexListServers, ReadsWhatCodexPrinted) {
  // The transport type codex prints, such as `streamable_http`, is passed through unchanged. The
  // result keeps the printed order.
  auto listed = codex_list_servers(fixture("data/codex_mcp_list.json"));
  std::vector<ListedServer> expected = {
      {"docs",
       "stdio",
       {.command = "npx",
        .args = {"-y", "some-server", "--flag"},
        .env = {{"API_KEY", "abc"}, {"B", "2"}}}},
      {"plain", "stdio", {.command = "/usr/bin/server"}},  // its `env` is null
      {"remote",
       "streamable_http",
       {.url = "https://example.com/mcp", .bearer_token_env_var = "TOKEN_VAR"}},
  };
  EXPECT_EQ(listed, expected);
}

// Unlike the claude reader, this one drops a whole element when any field is unreadable, for
// example an env value of 1. A top-level object or null gives an empty list, not a failure.
TEST(CodexListServers, SkipsWhatItCannotRead) {
  struct Case {
    const char* name;
    const char* printed;
    std::vector<std::string> names;
  } cases[] = {
      {"env holding a number",
       R"([{"name":"a","transport":{"type":"stdio","command":"x","env":{"K":1}}},
           {"name":"b","transport":{"type":"stdio","command":"y"}}])",
       {"b"}},
      {"a name that is not a string", R"([{"name":1,"transport":{"type":"stdio"}}])", {}},
      {"no name", R"([{"transport":{"type":"stdio"}}])", {}},
      {"a type that is not a string", R"([{"name":"a","transport":{"type":null}}])", {}},
      {"a transport that is not an object", R"([{"name":"a","transport":"stdio"}])", {}},
      {"an element that is not an object", R"([1, "x", null])", {}},
      {"an object", R"({"name":"a","transport":{"type":"stdio"}})", {}},
      {"null", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    // Only the names are collected, because the cases are about which elements survive.
    for (const auto& listed : codex_list_servers(nlohmann::json::parse(c.printed))) {
      names.push_back(listed.name);
    }
    EXPECT_EQ(names, c.names);
  }
}

// Servers come out in document order (zeta before alpha), not sorted. Any entry with a `command`
// key is `stdio`, even when the command is not a string, and the rest are `streamable_http`. Plain
// values such as `c = 5`, and an `mcp_servers` that is not a table, are skipped. Numeric args are
// dropped, numeric env values become empty, and env is kept even beside a url.
TEST(ReadCodexProjectServers, Table) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<ListedServer> expected;
  } cases[] = {
      {"empty text", "", {}},
      {"no mcp_servers", "model = \"x\"\n", {}},
      {"mcp_servers that is a value", "mcp_servers = 3\n", {}},
      {"as codex writes it, in the document's order",
       "[mcp_servers.zeta]\ncommand = \"z\"\nargs = [\"-y\", 2]\n\n[mcp_servers.zeta.env]\n"
       "K = \"v\"\nN = 1\n\n[mcp_servers.alpha]\nurl = \"https://x\"\n"
       "bearer_token_env_var = \"T\"\n",
       {{"zeta", "stdio", {.command = "z", .args = {"-y"}, .env = {{"K", "v"}, {"N", ""}}}},
        {"alpha", "streamable_http", {.url = "https://x", .bearer_token_env_var = "T"}}}},
      {"inline entries and a plain value",
       "[mcp_servers]\nb = { command = [\"x\"] }\nc = 5\na = { url = \"u\", env = { K = \"v\" } }\n",
       {{"b", "stdio", {}}, {"a", "streamable_http", {.env = {{"K", "v"}}, .url = "u"}}}},
      {"an inline mcp_servers", "mcp_servers = { s = { command = \"x\" } }\n",
       {{"s", "stdio", {.command = "x"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = read_codex_project_servers(c.text);
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_EQ(listed.value(), c.expected);
  }
}

// A syntax error fails the whole read. The top message names the project file, and the chain holds
// two errors: that context and the one underneath it.
TEST(ReadCodexProjectServers, NotTomlNamesTheFile) {
  auto listed = read_codex_project_servers("[mcp_servers\n");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "parsing .codex/config.toml");
  EXPECT_EQ(listed.error().chain().size(), 2u);
}

}  // namespace
}  // namespace darezazivuv::mcp_config
