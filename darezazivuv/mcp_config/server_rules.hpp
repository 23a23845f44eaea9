#pragma once
// What a server's name and entry must be before either is written to an
// agent's configuration. Each failure is one of the fixed messages below,
// with nothing added; the endpoint answers it as a refused request.

#include <string_view>

#include "darezazivuv/mcp_config/server.hpp"
#include "support/error.hpp"

namespace darezazivuv::mcp_config {

// The name of the daemon's own in-process MCP server, which no configured
// server may take.
inline constexpr std::string_view kOwnServerName = "fernhollow";

// `name` is 1–64 ASCII letters, digits, `-` or `_`, is not `kOwnServerName`
// (exactly; other letter cases pass) and does not begin with `-`: the agent
// programs' command lines have no `--` before the name, so such a name would
// be read as an option (`--help` prints help and exits 0, writing nothing).
support::Result<void> check_server_name(std::string_view name);

// `server` is a command server (`command` set, not empty and without a NUL
// byte, no `url`, no `bearer_token_env_var`) or a URL server (no `command`,
// `url` beginning "http://" or "https://", no `args`, no `env`).
support::Result<void> validate_server(const Server& server);

}  // namespace darezazivuv::mcp_config
