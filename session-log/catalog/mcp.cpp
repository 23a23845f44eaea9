/*
 * Stores and loads a session's run-time MCP servers as one JSON object in sessions.mcp_servers.
 * Writing builds the object from the ordered map and stores NULL for an empty map; reading parses
 * the text back, rejects anything that is not an object and treats a missing session or a NULL
 * column as no servers.
 */
#include "session-log/catalog/mcp.hpp"

#include <optional>

#include "session-log/catalog/sql.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace session_log::catalog {

namespace {

support::Result<McpServers> parse_servers(std::string_view text) {
  auto node = support::json::read(text);
  // A parse error and a non-object both carry the "corrupt MCP servers" context.
  if (!node) return support::failure(node.error().to_error().context("corrupt MCP servers"));
  if (!node.value().is_object()) {
    return support::failure(
        support::Error("expected a JSON object of servers").context("corrupt MCP servers"));
  }
  // Through the JSON value, so a name given twice keeps its last value.
  auto value = support::json::to_value(node.value());
  McpServers servers;
  // The map sorts the names, whatever order the stored object had.
  for (auto& [name, config] : value.items()) servers.emplace(name, config);
  return servers;
}

}  // namespace

support::Result<McpServers> session_mcp_servers(Catalog& catalog, const support::Uuid& id) {
  constexpr std::string_view kWhat = "failed to read MCP servers";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  TRY(auto rows,
      db->query("SELECT mcp_servers FROM sessions WHERE id = ?1", catalog_sql::id_text(id))
          .context(std::string(kWhat)));
  TRY(bool found, rows.step().context(std::string(kWhat)));
  // An unknown session and a NULL column both give an empty map, so the caller cannot tell them
  // apart.
  if (!found || rows.is_null(0)) return McpServers{};
  return parse_servers(rows.text(0));
}

support::Result<void> set_mcp_servers(Catalog& catalog, const support::Uuid& id,
                                      const McpServers& servers) {
  std::optional<std::string> text;
  // An empty map leaves `text` absent, which is bound as NULL.
  if (!servers.empty()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, config] : servers) object[name] = config;
    text = support::json::to_text(object);
  }
  // The changed-row count is dropped, so an id with no session still succeeds.
  TRY(catalog_sql::execute(catalog, "failed to set MCP servers",
                           "UPDATE sessions SET mcp_servers = ?2, updated_at = ?3 WHERE id = ?1",
                           catalog_sql::id_text(id), text, catalog.now()));
  return support::success();
}

}  // namespace session_log::catalog
