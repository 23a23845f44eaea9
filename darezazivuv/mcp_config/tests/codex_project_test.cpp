/*
 * Table tests for the two TOML text edits Stores makes for codex: edit_codex_project_servers adds,
 * replaces or removes server `x`, and trust_codex_project marks a directory trusted. Each case
 * gives the input text and either the exact output or the start of the expected error, so the
 * cases pin down which comments, blank lines, line endings and table forms an edit keeps.
 */
#include "darezazivuv/mcp_config/codex_project.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace darezazivuv::mcp_config {
namespace {

// The two valid shapes: the expected outputs show each written as keys under `[mcp_servers.x]`, or
// as an inline table where x already was one.
const Server kCommand{.command = "npx", .args = {"-y", "srv"}, .env = {{"KEY", "v"}}};
const Server kUrl{.url = "https://x/mcp", .bearer_token_env_var = "TOKEN"};

// One edit case; `fails` defaults to false, so successful cases leave it out.
struct EditCase {
  const char* name;
  std::string input;
  std::optional<Server> server;  // none: remove `x`
  std::string output;            // or the error's full text
  bool fails = false;
};

TEST(EditCodexProjectServers, Table) {
  // Dotted keys and a codex-written `[mcp_servers.x.env]` both become one entry with the old env
  // dropped whole; a scalar mcp_servers refuses an add yet survives a removal unchanged.
  const EditCase cases[] = {
      {"a file without servers: only the server's own header", "", kCommand,
       "[mcp_servers.x]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nenv = { KEY = \"v\" }\n"},
      {"comments, blank lines and order survive an add",
       "# project\nmodel = \"m\"\n\n[mcp_servers.a]  # first\ncommand = \"a\"\n\n[tools]\nk = 1\n",
       kUrl,
       "# project\nmodel = \"m\"\n\n[mcp_servers.a]  # first\ncommand = \"a\"\n\n"
       "[mcp_servers.x]\nurl = \"https://x/mcp\"\nbearer_token_env_var = \"TOKEN\"\n\n[tools]\nk = 1\n"},
      {"comments, blank lines and order survive a removal",
       "# project\n\n[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.x]\ncommand = \"x\"\n\n"
       "# tools\n[tools]\nk = 1\n",
       std::nullopt, "# project\n\n[mcp_servers.a]\ncommand = \"a\"\n\n# tools\n[tools]\nk = 1\n"},
      {"a codex-written entry with its env table replaced whole",
       "[mcp_servers.x]\ncommand = \"old\"\nargs = [\"a\"]\n\n[mcp_servers.x.env]\nOLD = \"1\"\n\n"
       "[mcp_servers.y]\ncommand = \"y\"\n",
       kCommand,
       "[mcp_servers.x]\ncommand = \"npx\"\nargs = [\"-y\", \"srv\"]\nenv = { KEY = \"v\" }\n\n"
       "[mcp_servers.y]\ncommand = \"y\"\n"},
      {"a CRLF file", "[mcp_servers.a]\r\ncommand = \"a\"\r\n", kUrl,
       "[mcp_servers.a]\r\ncommand = \"a\"\r\n\r\n[mcp_servers.x]\r\nurl = \"https://x/mcp\"\r\n"
       "bearer_token_env_var = \"TOKEN\"\r\n"},
      {"an inline entry", "[mcp_servers]\nx = { url = \"u\" }\na = { command = \"a\" }\n", kUrl,
       "[mcp_servers]\nx = { url = \"https://x/mcp\", bearer_token_env_var = \"TOKEN\" }\n"
       "a = { command = \"a\" }\n"},
      {"an entry of an inline mcp_servers",
       "mcp_servers = { x = { command = \"x\" }, a = { command = \"a\" } }\n", std::nullopt,
       "mcp_servers = { a = { command = \"a\" } }\n"},
      {"dotted keys", "mcp_servers.x.command = \"old\"\nmcp_servers.x.env.K = \"v\"\n", kUrl,
       "mcp_servers.x = { url = \"https://x/mcp\", bearer_token_env_var = \"TOKEN\" }\n"},
      {"an array of tables", "[[mcp_servers]]\ncommand = \"a\"\n", kCommand,
       "`mcp_servers` in .codex/config.toml is not a table", true},
      {"a scalar", "mcp_servers = \"none\"\n", kCommand,
       "`mcp_servers` in .codex/config.toml is not a table", true},
      {"removing from a scalar changes nothing", "mcp_servers = \"none\"\n", std::nullopt,
       "mcp_servers = \"none\"\n"},
      {"removing an absent server gives the same bytes", "# c\r\n[mcp_servers.a]\r\nurl=\"u\"\r\n",
       std::nullopt, "# c\r\n[mcp_servers.a]\r\nurl=\"u\"\r\n"},
      {"not TOML", "[mcp_servers\n", kCommand, "parsing .codex/config.toml: ", true},
  };
  // Where mcp_servers is already a table, an add places `x` after the last mcp_servers entry and
  // before `[tools]`, with a blank line using the file's own line ending, e.g. `\r\n` in the CRLF
  // case.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits the server named `x`.
    auto edited = edit_codex_project_servers(c.input, "x", c.server);
    if (c.fails) {
      ASSERT_FALSE(edited);
      // Failures compare only the start of the full text, so the TOML parser's own wording after
      // "parsing .codex/config.toml: " is left open.
      EXPECT_TRUE(edited.error().full().starts_with(c.output)) << edited.error().full();
      continue;
    }
    ASSERT_TRUE(edited) << edited.error().full();
    EXPECT_EQ(edited.value(), c.output);
    // Every successful output must also parse as TOML, a check on the expected text itself.
    EXPECT_NO_THROW((void)toml::parse(edited.value()));
  }
}

struct TrustCase {
  const char* name;
  std::string input;
  // The key under `projects`; the cases show quotes and backslashes escaped and a non-UTF-8 byte
  // written as U+FFFD.
  std::string directory;
  std::string output;  // or the error's full text
  bool fails = false;
};

TEST(TrustCodexProject, Table) {
  // Only another string level is refused: "untrusted" fails, a level of 1 is overwritten with
  // "trusted", and an entry already trusted keeps its bytes, comment included.
  const TrustCase cases[] = {
      {"absent: an implicit projects", "model = \"m\"\n", "/work/p",
       "model = \"m\"\n\n[projects.\"/work/p\"]\ntrust_level = \"trusted\"\n"},
      {"trusted already: the same bytes",
       "[projects.\"/work/p\"]\ntrust_level = \"trusted\"  # kept\n", "/work/p",
       "[projects.\"/work/p\"]\ntrust_level = \"trusted\"  # kept\n"},
      {"another level", "[projects.\"/work/p\"]\ntrust_level = \"untrusted\"\n", "/work/p",
       "codex has /work/p as `untrusted`; trust it there for its project servers to load", true},
      {"a level that is not a string", "[projects.\"/work/p\"]\ntrust_level = 1\n", "/work/p",
       "[projects.\"/work/p\"]\ntrust_level = \"trusted\"\n"},
      {"an inline projects", "projects = { \"/other\" = { trust_level = \"trusted\" } }\n",
       "/work/p",
       "projects = { \"/other\" = { trust_level = \"trusted\" }, \"/work/p\" = { trust_level = "
       "\"trusted\" } }\n"},
      {"an existing entry without a level",
       "[projects.\"/work/p\"]\nnote = \"x\"\n\n[projects.\"/q\"]\ntrust_level = \"trusted\"\n",
       "/work/p",
       "[projects.\"/work/p\"]\nnote = \"x\"\ntrust_level = \"trusted\"\n\n[projects.\"/q\"]\n"
       "trust_level = \"trusted\"\n"},
      {"quotes and backslashes in the path", "", "/w/a\"b\\c",
       "[projects.\"/w/a\\\"b\\\\c\"]\ntrust_level = \"trusted\"\n"},
      {"bytes that are not UTF-8", "", "/w/\xff",
       "[projects.\"/w/\xEF\xBF\xBD\"]\ntrust_level = \"trusted\"\n"},
      {"projects that is not a table", "projects = 1\n", "/work/p",
       "`projects` in codex config.toml is not a table", true},
      {"an entry that is not a table", "projects = { \"/work/p\" = \"yes\" }\n", "/work/p",
       "`projects.\"/work/p\"` in codex config.toml is not a table", true},
      {"not TOML", "= 1\n", "/work/p", "parsing codex config.toml: ", true},
  };
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // trust_codex_project takes the directory as text, so these cases check its quoting rather
    // than any path on disk.
    auto edited = trust_codex_project(c.input, c.directory);
    if (c.fails) {
      ASSERT_FALSE(edited);
      EXPECT_TRUE(edited.error().full().starts_with(c.output)) << edited.error().full();
      continue;
    }
    ASSERT_TRUE(edited) << edited.error().full();
    EXPECT_EQ(edited.value(), c.output);
  }
}

}  // namespace
}  // namespace darezazivuv::mcp_config
