#pragma once
// The catalog's schema: its fifteen migrations, in the order they are applied.
//
// The texts are checksummed byte for byte by the migration bookkeeping, so a
// shipped text is never edited: a change of schema is a new version at the
// end. Each text ends with a line feed.

#include <span>

#include "support/db/migrations.hpp"

namespace session_log {

// Every catalog migration, versions 1 to 15 ascending.
std::span<const support::db::Migration> catalog_migrations();

}  // namespace session_log
