#pragma once
// What SQLite's own consistency check says of a database file.

#include <filesystem>
#include <string>

#include "support/db/connection.hpp"

namespace support::db::testing {

// What `PRAGMA integrity_check` says of the database at `db` ("ok" when
// sound), or why it could not be asked.
inline std::string integrity(const std::filesystem::path& db) {
  auto connection = Connection::open(ConnectionOptions::file(db));
  if (!connection) return connection.error().full();
  auto statement = connection.value().query("PRAGMA integrity_check");
  if (!statement) return statement.error().full();
  auto row = statement.value().step();
  if (!row || !row.value()) return "no answer";
  return std::string(statement.value().text(0));
}

}  // namespace support::db::testing
