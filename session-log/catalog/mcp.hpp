#pragma once
// MCP servers added to a session at run time, kept so that they can be handed
// back to the agent at every start (the agent forgets them with its process).
//
// Stored in `sessions.mcp_servers` as one JSON object keyed by server name,
// names in byte order; each value is a configuration in the `.mcp.json` shape,
// which the catalog does not interpret. No servers is stored as NULL.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "session-log/catalog/catalog.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log {

// Server name to configuration, in byte order of the names.
using McpServers = std::map<std::string, nlohmann::json>;

namespace catalog {

// The servers of `id`; none for a session without a row or with NULL. Text
// that is not a JSON object fails with "corrupt MCP servers".
support::Result<McpServers> session_mcp_servers(Catalog& catalog, const support::Uuid& id);
// Replaces the servers of `id` (NULL when `servers` is empty) and moves its
// `updated_at`.
support::Result<void> set_mcp_servers(Catalog& catalog, const support::Uuid& id,
                                      const McpServers& servers);

}  // namespace catalog
}  // namespace session_log
