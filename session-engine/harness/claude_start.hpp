#pragma once
// The pieces of a `claude` start that depend on nothing but their inputs:
// the launch settings of one spawn, and the two control requests written
// right after it.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "claude-agent-sdk/outgoing.hpp"
#include "claude-agent-sdk/process.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_engine::harness {

// The environment variable that lets claude fork sub-agents; the daemon turns
// it on unless its own environment already says something about it.
inline constexpr const char* kForkSubagentVariable = "CLAUDE_CODE_FORK_SUBAGENT";

// The callback id of the Stop hook registered at `initialize`.
inline constexpr const char* kLivenessHookId = "liveness";

// What one spawn needs beyond the session's launch settings.
struct ClaudeSpawnContext {
  std::filesystem::path cwd;
  support::Uuid session_id;
  std::optional<std::string> upstream_session_id;  // claude's own id, once known
  bool fork_variable_in_daemon_env = false;        // kForkSubagentVariable is set (even empty)
  std::filesystem::path private_dir;               // where the MCP configuration file goes
};

// A copy of `launch` for one spawn: working directory `cwd`; the fork
// variable appended unless the daemon's environment has it; resume with the
// upstream id when known, else a new conversation under the session's id.
// An MCP configuration is written to a 0600 file in the private directory and
// passed by path, so its secrets never show on the command line.
support::Result<claude::ClaudeOptions> claude_spawn_options(const claude::ClaudeOptions& launch,
                                                            const ClaudeSpawnContext& context);

// Where a session's MCP configuration file goes in the private directory.
std::filesystem::path mcp_config_path(const std::filesystem::path& private_dir,
                                      const support::Uuid& session_id);

// Removes the session's MCP configuration file, if there is one: once its
// process has stopped, and when the session is deleted.
void remove_mcp_config_file(const std::filesystem::path& private_dir,
                            const support::Uuid& session_id);

// The `initialize` control request of process `generation`: the in-process
// MCP servers by name, the per-task stop affordance, and the Stop hook.
claude::OutgoingMessage initialize_request(std::uint64_t generation,
                                           std::vector<std::string> sdk_server_names);

// `servers` with one {"type": "sdk", "name": name} entry per in-process
// server, replacing a stored server of the same name.
nlohmann::json sdk_mcp_server_entries(nlohmann::json servers,
                                      const std::vector<std::string>& sdk_server_names);

// The `mcp_set_servers` control request of process `generation`.
claude::OutgoingMessage mcp_set_servers_request(std::uint64_t generation, nlohmann::json servers);

}  // namespace session_engine::harness
