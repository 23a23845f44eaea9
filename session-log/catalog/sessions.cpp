/*
 * Reads and writes `sessions` rows through the shared helpers of sql.hpp. Each write is one
 * statement on a pooled connection, stamped with `catalog.now()`. An update of an unknown id
 * changes no row and still succeeds, because the changed-row count is dropped. Reads go through
 * `read_sessions`, which decodes by column name. Only `delete_session` runs several statements,
 * holding one connection and one transaction across them.
 */
#include "session-log/catalog/sessions.hpp"

#include "session-log/catalog/decode.hpp"
#include "session-log/catalog/sql.hpp"
#include "support/db/transaction.hpp"

namespace session_log::catalog {

using catalog_sql::execute;
using catalog_sql::id_text;
using support::Result;

// ?8 fills both times on insert. On conflict, `excluded` carries the values offered for insert,
// and only the six launch settings are copied from it, so title, agent id, project, pin and both
// times stay. Reopening with a new model changes `model` but not the listing order.
Result<void> upsert_open_session(Catalog& catalog, const OpenSession& session) {
  TRY(execute(catalog, "failed to upsert open session",
              "INSERT INTO sessions (id, cwd, skip_permissions, provider, model, effort, driver, "
              "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT(id) "
              "DO UPDATE SET cwd = excluded.cwd, skip_permissions = excluded.skip_permissions, "
              "provider = excluded.provider, model = excluded.model, effort = excluded.effort, "
              "driver = excluded.driver",
              id_text(session.id), session.cwd, session.skip_permissions, session.provider,
              session.model, session.effort, session.driver, catalog.now()));
  return support::success();
}

// The update reuses ?2 to ?4 instead of `excluded`, which carry the same values. `created_at`
// keeps its first value, while `updated_at` moves to this call's now.
Result<void> upsert_session(Catalog& catalog, const support::Uuid& id, std::string_view cwd,
                            bool skip_permissions) {
  TRY(execute(catalog, "failed to upsert session",
              "INSERT INTO sessions (id, cwd, skip_permissions, created_at, updated_at) VALUES "
              "(?1, ?2, ?3, ?4, ?4) ON CONFLICT(id) DO UPDATE SET cwd = ?2, skip_permissions = ?3, "
              "updated_at = ?4",
              id_text(id), cwd, skip_permissions, catalog.now()));
  return support::success();
}

namespace {

// `sql` must use ?1 exactly when `id` is given. The two-argument lambda makes `read_rows` build
// one `Columns` for the result and decode every row by name.
Result<std::vector<SessionRow>> read_sessions(Catalog& catalog, std::string_view what,
                                              std::string_view sql, const std::optional<support::Uuid>& id) {
  const auto decode = [](const support::db::Statement& row, const catalog_sql::Columns& columns) {
    return catalog_sql::decode_session(row, columns);
  };
  if (id) return catalog_sql::read_rows<SessionRow>(catalog, what, sql, decode, id_text(*id));
  return catalog_sql::read_rows<SessionRow>(catalog, what, sql, decode);
}

}  // namespace

// `id` is the primary key, so at most one row comes back.
Result<std::optional<SessionRow>> session(Catalog& catalog, const support::Uuid& id) {
  TRY(auto rows,
      read_sessions(catalog, "failed to read session", "SELECT * FROM sessions WHERE id = ?1", id));
  if (rows.empty()) return std::optional<SessionRow>();
  return std::optional<SessionRow>(std::move(rows.front()));
}

// Rows with equal `updated_at` come back in no set order.
Result<std::vector<SessionRow>> list_sessions(Catalog& catalog) {
  return read_sessions(catalog, "failed to list sessions",
                       "SELECT * FROM sessions ORDER BY updated_at DESC", std::nullopt);
}

// Leaves `updated_at` alone, since this is bookkeeping rather than a change a person makes.
Result<void> set_claude_session_id(Catalog& catalog, const support::Uuid& id,
                                   std::string_view agent_id) {
  TRY(execute(catalog, "failed to set claude session id",
              "UPDATE sessions SET claude_session_id = ?2 WHERE id = ?1", id_text(id), agent_id));
  return support::success();
}

Result<void> set_model(Catalog& catalog, const support::Uuid& id,
                       const std::optional<std::string>& model) {
  TRY(execute(catalog, "failed to set model",
              "UPDATE sessions SET model = ?2, updated_at = ?3 WHERE id = ?1", id_text(id), model,
              catalog.now()));
  return support::success();
}

Result<void> set_provider(Catalog& catalog, const support::Uuid& id,
                          const std::optional<std::string>& provider,
                          const std::optional<std::string>& model) {
  // Both columns are set in one statement, so provider and model are never seen half-changed.
  TRY(execute(catalog, "failed to set provider and model",
              "UPDATE sessions SET provider = ?2, model = ?3, updated_at = ?4 WHERE id = ?1",
              id_text(id), provider, model, catalog.now()));
  return support::success();
}

Result<void> set_effort(Catalog& catalog, const support::Uuid& id,
                        const std::optional<std::string>& effort) {
  TRY(execute(catalog, "failed to set effort",
              "UPDATE sessions SET effort = ?2, updated_at = ?3 WHERE id = ?1", id_text(id), effort,
              catalog.now()));
  return support::success();
}

Result<void> set_keep_alive(Catalog& catalog, const support::Uuid& id, bool keep_alive) {
  TRY(execute(catalog, "failed to set keep_alive",
              "UPDATE sessions SET keep_alive = ?2 WHERE id = ?1", id_text(id), keep_alive));
  return support::success();
}

Result<void> touch_session(Catalog& catalog, const support::Uuid& id) {
  TRY(execute(catalog, "failed to touch session",
              "UPDATE sessions SET updated_at = ?2 WHERE id = ?1", id_text(id), catalog.now()));
  return support::success();
}

// The subquery yields NULL for an unknown project. For an absent one, `id_text` binds NULL and `id
// = NULL` matches nothing, which also yields NULL. So a session linked to P and then set to an
// unknown Q ends unlinked.
Result<void> set_session_project(Catalog& catalog, const support::Uuid& id,
                                 const std::optional<support::Uuid>& project_id) {
  TRY(execute(catalog, "failed to set session project",
              "UPDATE sessions SET project_id = (SELECT id FROM projects WHERE id = ?2) WHERE id = "
              "?1",
              id_text(id), id_text(project_id)));
  return support::success();
}

Result<bool> delete_session(Catalog& catalog, const support::Uuid& id) {
  // One transaction, so a failure part-way leaves the session whole rather
  // than a row whose uploads are gone. It only writes, but begins IMMEDIATE
  // anyway: the write lock is then waited for at BEGIN, not mid-way.
  constexpr std::string_view kBegin = "failed to begin session delete";
  // One connection is held to the end, because statements run on any other pooled connection would
  // fall outside this transaction.
  TRY(auto db, catalog_sql::acquire(catalog, kBegin));
  TRY(auto transaction, support::db::Transaction::begin(*db, support::db::Begin::immediate)
                            .context(std::string(kBegin)));
  const auto session_id = id_text(id);
  // Dependent rows go first, and they are deleted even when no session row exists.
  TRY(db->execute("DELETE FROM session_crons WHERE session_id = ?1", session_id)
          .context("failed to delete session crons"));
  TRY(db->execute("DELETE FROM uploads_in_flight WHERE session_id = ?1", session_id)
          .context("failed to delete in-flight uploads"));
  TRY(db->execute("DELETE FROM uploads WHERE session_id = ?1", session_id)
          .context("failed to delete session uploads"));
  // Only this count decides the result.
  TRY(auto removed, db->execute("DELETE FROM sessions WHERE id = ?1", session_id)
                        .context("failed to delete session"));
  // This line is reached only when all four deletes succeed. The result is returned after the
  // commit, so it describes what was stored.
  TRY(transaction.commit().context("failed to commit session delete"));
  return removed > 0;
}

}  // namespace session_log::catalog
