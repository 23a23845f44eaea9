#pragma once
// Catalog operations on `sessions` rows (titles: catalog_titles.hpp; MCP
// servers: catalog_mcp.hpp).
//
// Which writes move `updated_at` (the order of the session listing): the
// settings a person changes (`upsert_session`, `set_model`, `set_provider`,
// `set_effort`) and activity (`touch_session`). Bookkeeping does not: the
// agent's own id, the keep-alive pin, the project link, and reopening a
// session with `upsert_open_session`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log {

// The launch settings a session is opened or created with.
struct OpenSession {
  support::Uuid id;
  std::string cwd;
  bool skip_permissions = false;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> driver;  // absent for a Claude-driven session, "codex" for Codex
};

namespace catalog {

// Creates the row with `session`'s settings, or replaces the six launch
// settings of an existing row, keeping its title, agent id, project, pin,
// MCP servers and both times.
support::Result<void> upsert_open_session(Catalog& catalog, const OpenSession& session);
// Creates the row, or sets `cwd` and `skip_permissions` of an existing one
// and moves its `updated_at`.
support::Result<void> upsert_session(Catalog& catalog, const support::Uuid& id,
                                     std::string_view cwd, bool skip_permissions);
// The row of `id`, if any.
support::Result<std::optional<SessionRow>> session(Catalog& catalog, const support::Uuid& id);
// Every row, most recently updated first.
support::Result<std::vector<SessionRow>> list_sessions(Catalog& catalog);

// Records the agent's own id for the conversation (Claude session or Codex thread).
support::Result<void> set_claude_session_id(Catalog& catalog, const support::Uuid& id,
                                            std::string_view agent_id);
support::Result<void> set_model(Catalog& catalog, const support::Uuid& id,
                                const std::optional<std::string>& model);
// Sets the provider and the model together: a model belongs to its provider.
support::Result<void> set_provider(Catalog& catalog, const support::Uuid& id,
                                   const std::optional<std::string>& provider,
                                   const std::optional<std::string>& model);
support::Result<void> set_effort(Catalog& catalog, const support::Uuid& id,
                                 const std::optional<std::string>& effort);
support::Result<void> set_keep_alive(Catalog& catalog, const support::Uuid& id, bool keep_alive);
// Marks activity: moves `updated_at` to now.
support::Result<void> touch_session(Catalog& catalog, const support::Uuid& id);
// Links the session to `project_id` when such a project exists; an unknown
// id, like none, leaves the session without a project.
support::Result<void> set_session_project(Catalog& catalog, const support::Uuid& id,
                                          const std::optional<support::Uuid>& project_id);
// Removes the session's crons, uploads in flight, uploads and its row, all
// or none; whether the row existed.
support::Result<bool> delete_session(Catalog& catalog, const support::Uuid& id);

}  // namespace catalog
}  // namespace session_log
