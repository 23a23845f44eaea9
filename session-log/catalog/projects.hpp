#pragma once
// Catalog operations on `projects`: named working directories that group
// sessions. Two projects never share a path; deleting a project unlinks its
// sessions and never deletes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log::catalog {

// The failure of `create_project` when another project holds the path; a
// conflict, which the projects route answers with 409 and this message.
support::Error project_path_taken();
bool is_project_path_taken(const support::Error& error);

// Inserts a project with a new version 7 id, both times now; returns exactly
// the row inserted.
support::Result<ProjectRow> create_project(Catalog& catalog, std::string_view name,
                                           std::string_view path,
                                           const std::vector<std::string>& tags);
// Every project, the most recently active first: a project's activity is the
// later of its own `updated_at` and its newest session's.
support::Result<std::vector<ProjectRow>> list_projects(Catalog& catalog);
support::Result<std::optional<ProjectRow>> project(Catalog& catalog, const support::Uuid& id);
// Renames the project and moves its `updated_at`; whether it existed.
support::Result<bool> rename_project(Catalog& catalog, const support::Uuid& id,
                                     std::string_view name);
// Unlinks the project's sessions, then removes the project; whether the
// project row existed. The sessions are unlinked even when it did not.
support::Result<bool> delete_project(Catalog& catalog, const support::Uuid& id);

}  // namespace session_log::catalog
