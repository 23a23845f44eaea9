/*
 * Resolves each agent's config file from environment variables read at the time of the call, and
 * builds the path of a project's Codex config.
 */
#include "darezazivuv/mcp_config/paths.hpp"

#include <cstdlib>

namespace darezazivuv::mcp_config {

AgentConfigPaths agent_config_paths(std::string claude_bin, std::string codex_bin) {
  // HOME stands for the user profile directory the agents use elsewhere.
  const char* claude_dir = std::getenv("CLAUDE_CONFIG_DIR");
  const char* codex_home = std::getenv("CODEX_HOME");
  const char* home = std::getenv("HOME");
  AgentConfigPaths paths{.claude_bin = std::move(claude_bin),
                         .codex_bin = std::move(codex_bin),
                         .claude_json = ".claude.json",
                         .codex_config = std::filesystem::path(".codex") / "config.toml"};
  // Only an unset variable (null) falls back to the next choice. CLAUDE_CONFIG_DIR set to "" gives
  // the relative path ".claude.json", because the base is empty.
  if (claude_dir != nullptr) {
    paths.claude_json = std::filesystem::path(claude_dir) / ".claude.json";
  } else if (home != nullptr) {
    paths.claude_json = std::filesystem::path(home) / ".claude.json";
  }
  // CODEX_HOME takes precedence over HOME. With neither set, the relative defaults from the
  // initializer stay.
  if (codex_home != nullptr) {
    paths.codex_config = std::filesystem::path(codex_home) / "config.toml";
  } else if (home != nullptr) {
    paths.codex_config = std::filesystem::path(home) / ".codex" / "config.toml";
  }
  return paths;
}

support::Result<std::filesystem::path> need_project(
    const std::optional<std::filesystem::path>& project) {
  if (!project) return support::failure("a project scope needs a project");
  return *project;
}

support::Result<std::filesystem::path> codex_project_config(
    const std::optional<std::filesystem::path>& project) {
  // Fails before building the path when no project is given.
  TRY(auto dir, need_project(project));
  return dir / ".codex" / "config.toml";
}

}  // namespace darezazivuv::mcp_config
