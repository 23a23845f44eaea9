/*
 * Writes session titles under a precedence rule in one conditional UPDATE: a row is changed only
 * if it has no title or its stored source's rank is at most a bound. The three public entry points
 * differ only in the source they store and the bound they pass. A change is announced on the
 * catalog's title channel only when a row was actually updated.
 */
#include "session-log/catalog/titles.hpp"

#include <string>

#include "session-log/catalog/sql.hpp"

namespace session_log::catalog {

support::Result<bool> set_title(Catalog& catalog, const support::Uuid& id, std::string_view title,
                                TitleSource source, std::int64_t bound) {
  // Parameters: ?1 id, ?2 title, ?3 source, ?4 now, ?5 bound. A NULL source becomes 'user', and
  // any unrecognised string falls to ELSE, so both rank 2.
  TRY(auto changed,
      catalog_sql::execute(
          catalog, "failed to set title",
          "UPDATE sessions SET title = ?2, title_source = ?3, updated_at = ?4 WHERE id = ?1 AND "
          "(title IS NULL OR (CASE COALESCE(title_source, 'user') WHEN 'derived' THEN 0 WHEN "
          "'harness' THEN 1 ELSE 2 END) <= ?5)",
          catalog_sql::id_text(id), title, title_source_text(source), catalog.now(), bound));
  // Zero rows means there was no such session or the stored title outranked the bound; either way
  // nothing is sent.
  if (changed == 0) return false;
  catalog.send_title(TitleChange{id, std::string(title)});
  return true;
}

support::Result<bool> set_user_title(Catalog& catalog, const support::Uuid& id,
                                     std::string_view title) {
  // The bound equals the top rank, so any stored title is replaced.
  return set_title(catalog, id, title, TitleSource::user, title_rank(TitleSource::user));
}

support::Result<bool> propose_title(Catalog& catalog, const support::Uuid& id,
                                    std::string_view title, TitleSource source) {
  // A bound one below the source's rank means only strictly lower ranks are replaced. For example,
  // a derived proposal gets bound -1, which only an untitled row passes.
  return set_title(catalog, id, title, source, title_rank(source) - 1);
}

support::Result<bool> replace_derived_title(Catalog& catalog, const support::Uuid& id,
                                            std::string_view title) {
  // A bound of the derived rank passes an untitled row or a derived title, never a harness or
  // person's title.
  return set_title(catalog, id, title, TitleSource::derived, title_rank(TitleSource::derived));
}

}  // namespace session_log::catalog
