#pragma once
// The schema of a session database: four forward-only migrations whose exact
// bytes are checksummed into the bookkeeping table. Never edit a shipped text,
// not even its white space: every database written with the old text would
// refuse to open. Add a new version instead.
//
// Lookup indexes are not schema: they are made when a log is opened, outside
// the migrations, and a reader that does not know them ignores them.
#include "support/db/migrations.hpp"

#include <span>
#include <string>

namespace session_log::store {

// The migrations of a session database, in ascending version order.
std::span<const support::db::Migration> session_migrations();

// Makes the indexes, the `tool_links` table and the triggers that keep it,
// linking the events already there, unless a former open made them.
support::Result<void> ensure_lookup_indexes(support::db::Connection& connection);
// The statements that make them on an empty log.
std::string lookup_index_script();

}  // namespace session_log::store
