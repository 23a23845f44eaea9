/*
 * Creates, lists, reads, renames and deletes rows of the projects table. Reads go through
 * read_projects, which decodes SELECT * rows by column name and binds the id only when one is
 * given; rename and delete report whether a row matched. A duplicate path on create becomes a
 * conflict error with a fixed message that is_project_path_taken recognises, and delete clears the
 * project_id of linked sessions before removing the project, in one immediate transaction.
 */
#include "session-log/catalog/projects.hpp"

#include <sqlite3.h>

#include "session-log/catalog/decode.hpp"
#include "session-log/catalog/sql.hpp"
#include "support/db/transaction.hpp"

namespace session_log::catalog {

using catalog_sql::id_text;
using support::Result;

namespace {

// This text both builds the error and identifies it, so one constant serves both.
constexpr std::string_view kPathTaken = "path already registered to another project";

Result<std::vector<ProjectRow>> read_projects(Catalog& catalog, std::string_view what,
                                              std::string_view sql, const std::optional<support::Uuid>& id) {
  const auto decode = [](const support::db::Statement& row, const catalog_sql::Columns& columns) {
    return catalog_sql::decode_project(row, columns);
  };
  // Two calls because the statement with an id has one parameter and the listing has none.
  if (id) return catalog_sql::read_rows<ProjectRow>(catalog, what, sql, decode, id_text(*id));
  return catalog_sql::read_rows<ProjectRow>(catalog, what, sql, decode);
}

}  // namespace

support::Error project_path_taken() { return support::Error::conflict(std::string(kPathTaken)); }

// The chain must have exactly one entry, as create_project returns the error without adding
// context; the kind and the message must both match as well.
bool is_project_path_taken(const support::Error& error) {
  return error.kind() == support::ErrorKind::conflict && error.chain().size() == 1 &&
         error.message() == kPathTaken;
}

Result<ProjectRow> create_project(Catalog& catalog, std::string_view name, std::string_view path,
                                  const std::vector<std::string>& tags) {
  // Our writer cannot fail on a list of strings, so "failed to encode
  // project tags" has no path here.
  ProjectRow row{.id = support::new_uuid_v7(),
                 .name = std::string(name),
                 .path = std::string(path),
                 .tags = tags,
                 .created_at = catalog.now()};
  // A new project's updated_at equals its created_at; both are bound from the one ?5.
  row.updated_at = row.created_at;
  constexpr std::string_view kWhat = "failed to create project";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  // Kept as a result rather than unwrapped so that the connection's extended error code can be
  // checked on failure.
  auto inserted = db->execute(
      "INSERT INTO projects (id, name, path, tags, created_at, updated_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?5)",
      id_text(row.id), row.name, row.path, catalog_sql::encode_tags(row.tags), row.created_at);
  if (!inserted) {
    // Only `path` is UNIQUE apart from the primary key, which a fresh
    // version 7 id does not collide with.
    if (db->extended_error_code() == SQLITE_CONSTRAINT_UNIQUE) {
      return support::failure(project_path_taken());
    }
    // Every failure other than a duplicate path gets the create context.
    return support::failure(std::move(inserted).error().context(std::string(kWhat)));
  }
  return row;
}

Result<std::vector<ProjectRow>> list_projects(Catalog& catalog) {
  // Projects rank by the later of their own updated_at and that of their newest session. Example:
  // a project updated at 09:00 with a session updated at 11:00 ranks at 11:00; one without
  // sessions falls back to its own 09:00 through COALESCE.
  return read_projects(catalog, "failed to list projects",
                       "SELECT * FROM projects p ORDER BY MAX(p.updated_at, COALESCE( (SELECT "
                       "MAX(s.updated_at) FROM sessions s WHERE s.project_id = p.id), "
                       "p.updated_at)) DESC",
                       std::nullopt);
}

Result<std::optional<ProjectRow>> project(Catalog& catalog, const support::Uuid& id) {
  TRY(auto rows,
      read_projects(catalog, "failed to read project", "SELECT * FROM projects WHERE id = ?1", id));
  // The id is the primary key, so there is at most one row.
  if (rows.empty()) return std::optional<ProjectRow>();
  return std::optional<ProjectRow>(std::move(rows.front()));
}

Result<bool> rename_project(Catalog& catalog, const support::Uuid& id, std::string_view name) {
  TRY(auto changed,
      catalog_sql::execute(catalog, "failed to rename project",
                           "UPDATE projects SET name = ?2, updated_at = ?3 WHERE id = ?1",
                           id_text(id), name, catalog.now()));
  // False when no project has this id; a rename also moves updated_at.
  return changed > 0;
}

Result<bool> delete_project(Catalog& catalog, const support::Uuid& id) {
  // One transaction: a failure of the delete leaves the sessions linked to
  // the project that is still there, rather than a project without them.
  constexpr std::string_view kBegin = "failed to begin project delete";
  TRY(auto db, catalog_sql::acquire(catalog, kBegin));
  TRY(auto transaction, support::db::Transaction::begin(*db, support::db::Begin::immediate)
                            .context(std::string(kBegin)));
  const auto project_id = id_text(id);
  // Unlinking first means that no session is left pointing at a project that has been removed.
  TRY(db->execute("UPDATE sessions SET project_id = NULL WHERE project_id = ?1", project_id)
          .context("failed to unlink project sessions"));
  TRY(auto removed, db->execute("DELETE FROM projects WHERE id = ?1", project_id)
                        .context("failed to delete project"));
  TRY(transaction.commit().context("failed to commit project delete"));
  // False when no project had the id; the unlink then matched no sessions either.
  return removed > 0;
}

}  // namespace session_log::catalog
