#pragma once
// Reading each agent's own MCP entries back into `ListedServer` records.
//
// The readers never fail on an entry: what they cannot read is dropped or
// the entry skipped, so that one odd entry does not hide the rest of a
// configuration. The records are unmasked; listings mask them.

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "darezazivuv/mcp_config/server.hpp"
#include "support/error.hpp"

namespace darezazivuv::mcp_config {

// Every member of Claude's `mcpServers` object, in name order, none skipped:
// `transport` is the entry's `type` text, else "stdio" with a string
// `command`, else "http"; `bearer_token_env_var` is read from a
// `headers.Authorization` of the form "Bearer ${VAR}" only.
std::vector<ListedServer> claude_json_servers(const nlohmann::json& mcp_servers);

// The elements of what `codex mcp list --json` printed (nothing unless it is
// an array), in order: an element needs a string `name` and a `transport`
// object with a string `type`; that object, its `null` members removed, must
// decode as a `Server`. Other elements are skipped.
std::vector<ListedServer> codex_list_servers(const nlohmann::json& printed);

// The servers of a project's `.codex/config.toml` given as `text`, in the
// document's order: each table entry of a top-level table `mcp_servers`
// ("stdio" when it has a `command` key, else "streamable_http"); plain values
// are skipped, and an absent or non-table `mcp_servers` holds none. Fails
// with "parsing .codex/config.toml" over the parser's message.
support::Result<std::vector<ListedServer>> read_codex_project_servers(std::string_view text);

}  // namespace darezazivuv::mcp_config
