#pragma once
// What a codex app-server is started with: its MCP servers in codex's form,
// the price table its transcoder gets, and the arguments and environment of
// the child.
//
// The MCP servers go in the `config` of `thread/start` and `thread/resume`,
// over codex's standard input, never on its command line, which every local
// user can read in /proc for the life of the session: a server's `env`
// values and literal headers are secrets as often as not. A bearer token
// named by a variable is passed by that name (`bearer_token_env_var`).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codex-agent-sdk/app_server.hpp"
#include "session-engine/provider/config.hpp"
#include "session-engine/transcode/transcoder.hpp"
#include "session-log/catalog/mcp.hpp"

namespace session_engine::harness {

// The servers in codex's form, in name order: a `command` server keeps
// `command`, `args` and `env` (the last two unless null); a `url` server
// keeps `url`, its `Authorization: Bearer ${VAR}` header as
// `bearer_token_env_var` = VAR, and its other headers as `http_headers`.
// Any other server is left out.
nlohmann::json codex_mcp_servers_value(const session_log::McpServers& servers);

// The transcoder's prices: the provider's priced models under their names,
// or codex's own price table for a session without a provider.
transcode::PriceTable codex_prices(
    const std::optional<std::pair<std::string, provider::ProviderConfig>>& provider);

// The spawn of one app-server: `program` in `cwd`, the provider's variables
// in order, then the catalogue override when a catalogue was written.
codex::AppServerOptions codex_spawn_options(
    const std::filesystem::path& program, const std::filesystem::path& cwd,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::optional<std::filesystem::path>& catalog_file);

}  // namespace session_engine::harness
