#pragma once
// Forward-only, checksummed schema migrations.
//
// Each database keeps a bookkeeping table, `schema_migrations`, in its own
// file, with one row per applied migration:
//
//   version         BIGINT PRIMARY KEY      the migration's version
//   description     TEXT NOT NULL           the migration's description
//   installed_on    TIMESTAMP NOT NULL      when the row was written (SQLite's
//                   DEFAULT CURRENT_TIMESTAMP  CURRENT_TIMESTAMP, UTC text)
//   success         BOOLEAN NOT NULL        1 once applied; 0 marks a migration
//                                           left half applied
//   checksum        BLOB NOT NULL           SHA-384 of the SQL text (48 bytes)
//   execution_time  BIGINT NOT NULL         nanoseconds the migration took; -1
//                                           until measured
//
// At every open, `migrate` creates the table when missing and checks it
// before it changes anything: a row marked unsuccessful, a version the
// program does not know (a database written by a newer build), or a checksum
// that differs from the program's text all refuse the open and leave the file
// as it was. Then each missing migration runs in its own IMMEDIATE transaction
// together with its bookkeeping row (execution time -1), so a version is
// either wholly applied and recorded or not at all; the measured time is
// written after the commit, and a row left at -1 still counts as applied.
//
// No lock of its own is taken: two runs on one file are serialised by the
// write lock, and a run that finds a version recorded by the other inside its
// transaction skips it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/db/pool.hpp"
#include "support/error.hpp"

namespace support::db {

class Connection;

inline constexpr std::string_view kMigrationsTable = "schema_migrations";

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // one or more statements; its exact bytes are checksummed
};

struct MigrationReport {
  std::vector<std::int64_t> applied;  // versions applied by this run, ascending
};

// Brings the database of `connection` up to date with `migrations`, which
// must be in strictly ascending version order.
Result<MigrationReport> migrate(Connection& connection, std::span<const Migration> migrations);
// The same on one connection taken from `pool` for the whole run.
Result<MigrationReport> migrate(Pool& pool, std::span<const Migration> migrations);

}  // namespace support::db
