#pragma once
// Shared steps of the catalog's operations (internal to the catalog files):
// take a connection, run a statement, and report any failure under the
// operation's own message with the database error as its cause.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "support/db/pool.hpp"
#include "support/db/statement.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log::catalog_sql {

// A connection of the pool; a failure to get one is reported as `what`.
inline support::Result<support::db::PooledConnection> acquire(Catalog& catalog,
                                                              std::string_view what) {
  return catalog.pool().acquire().context(std::string(what));
}

// Runs `sql` with `args` bound to ?1, ?2, ...; the rows it changed.
template <class... Args>
support::Result<std::int64_t> execute(Catalog& catalog, std::string_view what, std::string_view sql,
                                      const Args&... args) {
  TRY(auto db, acquire(catalog, what));
  return db->execute(sql, args...).context(std::string(what));
}

// Steps `rows` and calls `read(rows)` for each row until done or until a
// step or `read` fails. `read` returns Result<void>.
template <class Read>
support::Result<void> for_each_row(support::db::Statement& rows, std::string_view what,
                                   Read&& read) {
  for (;;) {
    TRY(bool more, rows.step().context(std::string(what)));
    if (!more) return support::success();
    TRY(read(rows));
  }
}

inline std::string id_text(const support::Uuid& id) { return id.to_string(); }
inline std::optional<std::string> id_text(const std::optional<support::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// Reads an id column; text that is no UUID fails with `corrupt` over the
// parser's error.
support::Result<support::Uuid> read_id(const support::db::Statement& rows, int column,
                                       std::string_view corrupt);
support::Result<std::optional<support::Uuid>> read_optional_id(const support::db::Statement& rows,
                                                               int column,
                                                               std::string_view corrupt);

// The positions of a result's columns by name, for rows read by name.
class Columns {
 public:
  explicit Columns(const support::db::Statement& rows);
  // The position of `name`; an error when the result has no such column.
  support::Result<int> operator[](std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

// Every row of `sql` (with `args` bound to ?1, ?2, ...), each read by
// `decode`, which returns Result<Row> and takes the row, or the row and its
// `Columns` when it reads columns by name.
template <class Row, class Decode, class... Args>
support::Result<std::vector<Row>> read_rows(Catalog& catalog, std::string_view what,
                                            std::string_view sql, Decode&& decode,
                                            const Args&... args) {
  TRY(auto db, acquire(catalog, what));
  TRY(auto rows, db->query(sql, args...).context(std::string(what)));
  constexpr bool kByName =
      std::is_invocable_v<Decode&, const support::db::Statement&, const Columns&>;
  std::optional<Columns> columns;
  if constexpr (kByName) columns.emplace(rows);
  std::vector<Row> out;
  TRY(for_each_row(rows, what, [&](const support::db::Statement& row) -> support::Result<void> {
    if constexpr (kByName) {
      TRY(auto decoded, decode(row, *columns));
      out.push_back(std::move(decoded));
    } else {
      TRY(auto decoded, decode(row));
      out.push_back(std::move(decoded));
    }
    return support::success();
  }));
  return out;
}

}  // namespace session_log::catalog_sql
