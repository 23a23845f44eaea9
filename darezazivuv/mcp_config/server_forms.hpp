#pragma once
// The forms a valid `Server` takes in each agent's configuration.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "darezazivuv/mcp_config/server.hpp"

namespace darezazivuv::mcp_config {

// Claude's entry: `type` "stdio" with `command`, `args` and `env` (both also
// when empty), or `type` "http" with `url` and, when a bearer variable is
// set, `headers.Authorization` "Bearer ${VAR}": claude puts the variable's
// value in place of the reference, so the token itself is in no file.
nlohmann::json claude_server_json(const Server& server);

// The arguments after "mcp" "add" <name>: "--env" NAME=value for each
// variable in name order, "--", the command and its arguments; or "--url"
// <url> and, when set, "--bearer-token-env-var" <variable>.
std::vector<std::string> codex_add_args(const Server& server);

}  // namespace darezazivuv::mcp_config
