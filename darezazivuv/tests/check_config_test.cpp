/*
 * Tests the configuration checks: how an MCP config file is loaded and judged, and how each
 * driver's binary is looked up and reported before the daemon would start. The fixture gives every
 * test a fresh temporary directory. It writes files there with chosen permission bits, and puts
 * PATH and the working directory back afterward, because the lookup test changes both. Cases run
 * in a loop under SCOPED_TRACE, so a failure names its case.
 */
#include "darezazivuv/check_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/tests/log_capture.hpp"

namespace {

namespace fs = std::filesystem;

class CheckConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so after the call the array holds the name of
    // the directory it created.
    char pattern[] = "/tmp/dz-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    saved_path_ ? ::setenv("PATH", saved_path_->c_str(), 1) : ::unsetenv("PATH");
    // The working directory goes back before root_ is removed, because the lookup test chdirs into
    // root_ and would otherwise be left inside a deleted directory.
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
  }
  // Writes the text as is, in binary mode with no newline conversion, then sets the mode with
  // chmod so the permission bits are exactly those asked for whatever the umask. The temporary
  // stream is closed at the end of its statement, before chmod runs. Parent directories are
  // created, so names like "bin/claude" work.
  fs::path write(const std::string& name, const std::string& text, unsigned mode = 0644) {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path root_;
  // Kept as an optional so that an unset PATH is restored as unset rather than as an empty string.
  std::optional<std::string> saved_path_;
  fs::path saved_cwd_;
};

TEST_F(CheckConfig, McpFileShapes) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> servers;
    const char* error;  // outermost message with {} for the path; null: accepted
  };
  // Every error string holds one {} that the loop replaces with the file's path. The first case
  // shows three things: server names come back sorted although b is listed first, members other
  // than mcpServers are ignored, and the surrounding spaces survive because the text is compared
  // byte for byte.
  const Case cases[] = {
      {"two servers, sorted", R"( {"mcpServers":{"b":{"command":"x"},"a":{}},"other":[1]} )", {"a", "b"}, nullptr},
      {"no servers", R"({"mcpServers":{}})", {}, nullptr},
      {"top-level array", R"([{"mcpServers":{}}])", {}, "MCP config {} has no mcpServers object"},
      {"servers as an array", R"({"mcpServers":[]})", {}, "MCP config {} has no mcpServers object"},
      {"servers null", R"({"mcpServers":null})", {}, "MCP config {} has no mcpServers object"},
      {"member missing", R"({"servers":{}})", {}, "MCP config {} has no mcpServers object"},
      {"text after the value", R"({"mcpServers":{}} x)", {}, "invalid MCP config JSON {}"},
      {"not JSON", "mcpServers", {}, "invalid MCP config JSON {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases overwrite the same mcp.json, so each case sees only its own text.
    const fs::path path = write("mcp.json", c.text);
    auto loaded = darezazivuv::load_mcp_config(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
      EXPECT_EQ(loaded.value().text, c.text);  // forwarded byte for byte
      EXPECT_EQ(loaded.value().servers, c.servers);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    std::string want = c.error;
    want.replace(want.find("{}"), 2, path.string());
    EXPECT_EQ(loaded.error().message(), want);
  }
  // A file that isn't there fails with an outer read message over one cause, a chain of two.
  auto missing = darezazivuv::load_mcp_config(root_ / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read MCP config " + (root_ / "absent.json").string());
  EXPECT_EQ(missing.error().chain().size(), 2u);
}

TEST_F(CheckConfig, LooksProgramsUpAsTheSpawnWouldAndLogsTheReport) {
  const fs::path bin = root_ / "bin";
  const fs::path other = root_ / "other";
  // The layout sets up every way a lookup can skip a candidate. bin holds an executable claude.
  // other holds a codex that cannot run and a directory named claude. rel holds an executable
  // codex, reachable only through a relative PATH entry or a path with a slash.
  write("bin/claude", "#!/bin/sh\n", 0755);
  write("other/codex", "#!/bin/sh\n", 0644);  // not executable
  fs::create_directories(other / "claude");    // a directory named like the program
  write("rel/codex", "#!/bin/sh\n", 0755);
  struct Case {
    const char* name;
    std::optional<std::string> path;  // PATH; nullopt: unset
    const char* claude;
    const char* codex;
    std::vector<std::string> lines;  // in order
    bool passes;
  };
  const std::string abs_claude = (bin / "claude").string();
  // Trace of the first case: PATH "::other:bin" has two empty entries, which are skipped.
  // other/claude is a directory and other/codex cannot run, so claude resolves to bin/claude and
  // codex to nothing. One driver found is enough, so the check passes and still logs the missing
  // one.
  const Case cases[] = {
      {"one found, one missing: passes",
       "::" + other.string() + ":" + bin.string(),
       "claude",
       "codex",
       {"no provider registry configured", "agent binary found driver=claude path=" + abs_claude,
        "agent binary not found driver=codex binary=codex", "no MCP config", "configuration ok"},
       true},
      {"empty and relative entries are not searched", std::string(":rel:.") , "claude", "codex",
       {"agent binary not found driver=claude", "agent binary not found driver=codex"}, false},
      {"PATH unset", std::nullopt, "claude", "codex",
       {"agent binary not found driver=claude", "agent binary not found driver=codex"}, false},
      {"a path with a directory part is taken as it is", "", abs_claude.c_str(), "rel/codex",
       {"agent binary found driver=claude path=" + abs_claude,
        "agent binary found driver=codex path=" + (root_ / "rel/codex").string(),
        "configuration ok listen=127.0.0.1:3200"},
       true},
      {"a path with a directory part must name a file that may run", bin.string(), "other/claude", "other/codex",
       {"agent binary not found driver=claude binary=other/claude",
        "agent binary not found driver=codex binary=other/codex"},
       false},
      {"a path with a directory part must name something", bin.string(), "bin/absent", "/absent/codex",
       {"agent binary not found driver=claude binary=bin/absent",
        "agent binary not found driver=codex binary=/absent/codex"},
       false},
  };
  // From here, the relative entry "rel" and the slash path "rel/codex" would both resolve under
  // root_. That lets the second and fourth cases tell searched entries from unsearched ones.
  // TearDown restores the directory.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.path ? ::setenv("PATH", c.path->c_str(), 1) : ::unsetenv("PATH");
    support::testing::LogCapture log("info");
    darezazivuv::Config config;
    config.claude_bin = c.claude;
    config.codex_bin = c.codex;
    config.listen = darezazivuv::parse_listen_address("127.0.0.1:3200").value();
    auto checked = darezazivuv::check_config(config, root_ / "store", nullptr);
    EXPECT_EQ(checked.has_value(), c.passes);
    // When neither binary is found, the check fails with this one message and the success line
    // never reaches the log.
    if (!c.passes) {
      EXPECT_EQ(checked.error().message(), "no agent binary on PATH; neither driver could start a session");
      EXPECT_EQ(log.lines_with("configuration ok"), 0u);
    }
    // Expected lines must appear in the given order: each search starts where the previous match
    // began, and a missing line leaves at unchanged so the later lines are still checked.
    std::size_t at = 0;
    const std::string text = log.text();
    for (const auto& line : c.lines) {
      const auto found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << text;
      if (found != std::string::npos) at = found;
    }
  }
}

}  // namespace
