#pragma once
// `--check-config` and the `--mcp-config` file.
//
// The MCP file is validated (one JSON value whose "mcpServers" member is an
// object) and then forwarded as read, byte for byte; the daemon does not care
// which servers it names. The check reports, as log lines, what the daemon
// would run with, and fails only when neither agent program can be found.

#include <filesystem>
#include <functional>
#include <optional>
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

// Finds the program that a spawn of `program` would run, or none.
using ProgramLookup = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// The lookup the agent spawn uses: a path with a directory part must name a
// regular file this process may execute; a bare name is searched in the
// absolute entries of `PATH` (empty and relative entries never), with no
// extension added.
std::optional<std::filesystem::path> find_agent_program(const std::filesystem::path& program);

// Logs the report: the provider registry, each agent program found (INFO
// "agent binary found") or not (WARN "agent binary not found"), the MCP file,
// and INFO "configuration ok" with `listen` and `store`. Fails with "no agent
// binary on PATH; neither driver could start a session" when neither program
// is found.
support::Result<void> check_config(const Config& config, const std::filesystem::path& store,
                                   const session_engine::provider::ProviderRegistry* registry,
                                   const ProgramLookup& lookup = find_agent_program);

}  // namespace darezazivuv
