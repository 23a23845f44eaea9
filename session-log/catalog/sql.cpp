/*
 * Reads UUID columns and maps result column names to positions for the catalog's row decoders;
 * `Columns` is built once per result and looked up for every row.
 */
#include "session-log/catalog/sql.hpp"

#include <sqlite3.h>

namespace session_log::catalog_sql {

support::Result<support::Uuid> read_id(const support::db::Statement& rows, int column,
                                       std::string_view corrupt) {
  // For example, the text 'nope' in a cron's session column fails with "corrupt cron session id"
  // over the parse error.
  return support::Uuid::parse(rows.text(column)).context(std::string(corrupt));
}

support::Result<std::optional<support::Uuid>> read_optional_id(const support::db::Statement& rows,
                                                               int column,
                                                               std::string_view corrupt) {
  // NULL is checked before parsing, because NULL is no UUID text and would otherwise fail.
  if (rows.is_null(column)) return std::optional<support::Uuid>();
  TRY(auto id, read_id(rows, column, corrupt));
  return std::optional<support::Uuid>(id);
}

Columns::Columns(const support::db::Statement& rows) {
  const int count = rows.column_count();
  names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // A null name becomes "", so each name stays at its own column's index.
    const char* name = sqlite3_column_name(rows.handle(), i);
    names_.emplace_back(name != nullptr ? name : "");
  }
}

support::Result<int> Columns::operator[](std::string_view name) const {
  // This is a linear scan; with duplicate names, the first one wins.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return support::failure("catalog row has no column " + std::string(name));
}

}  // namespace session_log::catalog_sql
