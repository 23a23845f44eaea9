#pragma once
// The schema of a session database: four forward-only migrations whose exact
// bytes are checksummed into the bookkeeping table. Never edit a shipped text,
// not even its white space: every database written with the old text would
// refuse to open. Add a new version instead.
#include "support/db/migrations.hpp"

#include <span>

namespace session_log::store {

// The migrations of a session database, in ascending version order.
std::span<const support::db::Migration> session_migrations();

}  // namespace session_log::store
