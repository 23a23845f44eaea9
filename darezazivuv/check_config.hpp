#pragma once
// `--check-config` and the `--mcp-config` file.
//
// The MCP file is validated (one JSON value whose "mcpServers" member is an
// object) and then forwarded as read, byte for byte; the daemon does not care
// which servers it names. The check reports, as log lines, what the daemon
// would run with, and fails only when neither agent program can be found.

#include <filesystem>
#include <string>
#include <vector>

#include "darezazivuv/cli.hpp"
#include "support/error.hpp"

namespace session_engine::provider {
class ProviderRegistry;
}

namespace darezazivuv {

struct McpConfig {
  std::string text;                  // the file as read
  std::vector<std::string> servers;  // the names under "mcpServers", sorted
};

// Reads and validates the file at `path`. Failures: "failed to read MCP config
// {path}" and "invalid MCP config JSON {path}" over the cause, "MCP config
// {path} has no mcpServers object".
support::Result<McpConfig> load_mcp_config(const std::filesystem::path& path);

// Logs the report: the provider registry, each agent program found the way
// the agent spawn finds it and runnable (INFO "agent binary found", with the
// absolute path) or not (WARN "agent binary not found"), the MCP file,
// and INFO "configuration ok" with `listen` and `store`. Fails with "no agent
// binary on PATH; neither driver could start a session" when neither program
// is found.
support::Result<void> check_config(const Config& config, const std::filesystem::path& store,
                                   const session_engine::provider::ProviderRegistry* registry);

}  // namespace darezazivuv
