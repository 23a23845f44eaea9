/*
 * Builds the options for one claude spawn and the two control requests that follow it.
 * claude_spawn_options copies the launch settings and then fixes the working directory, the
 * environment, the session choice and the MCP configuration. The request builders derive their
 * request ids from the process generation they are given.
 */
#include "session-engine/harness/claude_start.hpp"

#include <utility>

#include "session-engine/harness/private_file.hpp"

namespace session_engine::harness {

support::Result<claude::ClaudeOptions> claude_spawn_options(const claude::ClaudeOptions& launch,
                                                            const ClaudeSpawnContext& context) {
  claude::ClaudeOptions options = launch;
  options.cwd = context.cwd;
  // The pair is appended after launch.env's own pairs.
  if (!context.fork_variable_in_daemon_env) options.env.emplace_back(kForkSubagentVariable, "1");
  // Resuming takes priority. A new conversation is named with the daemon's own session id.
  if (context.upstream_session_id) {
    options.session = claude::ResumeSession{*context.upstream_session_id};
  } else {
    options.session = claude::NewSession{context.session_id};
  }
  if (options.mcp_config) {
    // TRY returns the write failure from this function, so no options come back while the
    // configuration is still held inline. The file name comes from mcp_config_path, so
    // remove_mcp_config_file finds the same file.
    TRY(auto path,
        write_private_file(context.private_dir,
                           mcp_config_path(context.private_dir, context.session_id).filename().native(),
                           *options.mcp_config));
    // The inline configuration is replaced by the path of the written file.
    options.mcp_config = path.string();
  }
  return options;
}

std::filesystem::path mcp_config_path(const std::filesystem::path& private_dir,
                                      const support::Uuid& session_id) {
  return private_dir / ("mcp-config-" + session_id.to_string() + ".json");
}

void remove_mcp_config_file(const std::filesystem::path& private_dir,
                            const support::Uuid& session_id) {
  // With no private directory, the derived path would be relative to the current directory, so
  // nothing is removed.
  if (private_dir.empty()) return;
  std::error_code ignored;  // absent, or the directory itself is gone
  std::filesystem::remove(mcp_config_path(private_dir, session_id), ignored);
}

claude::OutgoingMessage initialize_request(std::uint64_t generation,
                                           std::vector<std::string> sdk_server_names) {
  claude::InitializeRequest request;
  request.sdk_mcp_servers = std::move(sdk_server_names);
  request.per_task_stop_affordance = true;
  // A single matcher with no pattern routes the Stop hook to the liveness callback id.
  request.hooks["Stop"] = {claude::HookMatcher{std::nullopt, {kLivenessHookId}}};
  return claude::OutgoingControlRequest{claude::initialize_request_id(generation),
                                        claude::ControlRequest{std::move(request)}};
}

nlohmann::json sdk_mcp_server_entries(nlohmann::json servers,
                                      const std::vector<std::string>& sdk_server_names) {
  for (const auto& name : sdk_server_names) {
    // operator[] overwrites a stored entry of the same name. It also turns a null servers value
    // into an object.
    servers[name] = nlohmann::json{{"type", "sdk"}, {"name", name}};
  }
  return servers;
}

claude::OutgoingMessage mcp_set_servers_request(std::uint64_t generation, nlohmann::json servers) {
  claude::McpSetServersRequest request;
  request.servers = std::move(servers);
  return claude::OutgoingControlRequest{claude::mcp_servers_request_id(generation),
                                        claude::ControlRequest{std::move(request)}};
}

}  // namespace session_engine::harness
