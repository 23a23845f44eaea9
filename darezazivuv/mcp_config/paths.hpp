#pragma once
// Where each agent program keeps its MCP servers, taken afresh for every
// request from the programs the daemon runs and the environment at that
// moment.

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace darezazivuv::mcp_config {

enum class Agent { claude, codex };
// `global` is the user as a whole (claude's "user" scope), `project` one
// project's directory.
enum class Scope { global, project };

struct AgentConfigPaths {
  std::string claude_bin;  // the claude program, a path or a name looked up in PATH
  std::string codex_bin;
  // `.claude.json` in $CLAUDE_CONFIG_DIR, else in $HOME, else relative.
  std::filesystem::path claude_json;
  // `config.toml` in $CODEX_HOME, else in $HOME/.codex, else `.codex/config.toml`.
  std::filesystem::path codex_config;
};

// The paths for the two programs, from the environment as it is now. A
// variable set to the empty text counts as set.
AgentConfigPaths agent_config_paths(std::string claude_bin, std::string codex_bin);

// `.codex/config.toml` in `project`; without a project "a project scope
// needs a project".
support::Result<std::filesystem::path> codex_project_config(
    const std::optional<std::filesystem::path>& project);

// The project's directory, or "a project scope needs a project".
support::Result<std::filesystem::path> need_project(
    const std::optional<std::filesystem::path>& project);

}  // namespace darezazivuv::mcp_config
