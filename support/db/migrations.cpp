/*
 * Brings a database's schema up to date with a list of migrations, in stages that each must
 * succeed before the next runs. First it checks the list's order and computes a checksum of each
 * migration's SQL. Then it creates the bookkeeping table and reads what it holds, refusing a
 * half-applied row, an unknown version or a changed checksum before anything is applied. Only then
 * does `apply` run each unrecorded migration in its own transaction, checking the version again
 * inside it. The versions actually applied are returned in the list's order.
 */
#include "support/db/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "support/db/checksum.hpp"
#include "support/db/connection.hpp"
#include "support/db/transaction.hpp"

namespace support::db {

namespace {

// IF NOT EXISTS lets this run at every open; it has no parameters, so it goes through
// `execute_script`.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version        BIGINT PRIMARY KEY,\n"
    "    description    TEXT NOT NULL,\n"
    "    installed_on   TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success        BOOLEAN NOT NULL,\n"
    "    checksum       BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

std::string version_text(std::int64_t version) { return "migration " + std::to_string(version); }

// The four-iterator `std::equal` also compares lengths, so a stored blob of another size counts as
// a mismatch.
bool same_bytes(std::span<const std::byte> stored, const Checksum& expected) {
  return std::equal(stored.begin(), stored.end(), expected.begin(), expected.end());
}

// Strictly ascending: for versions 1, 3, 3 this fails at "migration 3". An empty or one-element
// list passes.
Result<void> check_order(std::span<const Migration> migrations) {
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version) {
      return failure("the known migrations are not in ascending version order at " +
                     version_text(migrations[i].version));
    }
  }
  return success();
}

// Reads the recorded checksums by version; fails on a row marked unsuccessful.
Result<std::map<std::int64_t, std::vector<std::byte>>> read_applied(Connection& connection) {
  // `min` over no rows still yields one row holding NULL, so the step always finds a row and the
  // optional is empty when no row failed.
  TRY(auto failed,
      connection.query("SELECT min(version) FROM schema_migrations WHERE NOT success"));
  TRY(failed.step());
  if (auto version = failed.get<std::optional<std::int64_t>>(0)) {
    return failure(version_text(*version) + " was left partially applied");
  }
  std::map<std::int64_t, std::vector<std::byte>> applied;
  TRY(auto rows,
      connection.query("SELECT version, checksum FROM schema_migrations ORDER BY version"));
  for (;;) {
    TRY(bool row, rows.step());
    if (!row) break;
    applied.emplace(rows.int64(0), rows.get<std::vector<std::byte>>(1));
  }
  return applied;
}

// Checks every recorded row against the program's migrations before anything
// is applied, so that a refused database is left exactly as it was.
Result<void> check_applied(const std::map<std::int64_t, std::vector<std::byte>>& applied,
                           std::span<const Migration> migrations,
                           std::span<const Checksum> checksums) {
  for (const auto& entry : applied) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    std::int64_t version = entry.first;
    const auto& checksum = entry.second;
    // `checksums` was filled in the same order as `migrations`, so the found position also indexes
    // the matching checksum.
    auto known = std::find_if(migrations.begin(), migrations.end(),
                              [&](const Migration& m) { return m.version == version; });
    if (known == migrations.end()) {
      return failure(version_text(version) +
                     " was applied before but is missing from the known migrations "
                     "(was the database written by a newer build?)");
    }
    if (!same_bytes(checksum, checksums[known - migrations.begin()])) {
      return failure(version_text(version) + " was applied before but has been modified since");
    }
  }
  return success();
}

// Applies one migration and its bookkeeping row in one transaction. Returns
// false when another run recorded the version first.
Result<bool> apply(Connection& connection, const Migration& migration, const Checksum& checksum) {
  auto started = std::chrono::steady_clock::now();
  // IMMEDIATE takes the write lock at BEGIN, so a second run waits here until the first commits,
  // and the SELECT below then sees the version it recorded.
  TRY(auto transaction, Transaction::begin(connection, Begin::immediate));
  TRY(auto recorded, connection.query("SELECT checksum FROM schema_migrations WHERE version = ?1",
                                      migration.version));
  TRY(bool found, recorded.step());
  // The version was recorded after `read_applied` ran, by another run. The function returns
  // without writing anything in this transaction.
  if (found) {
    if (!same_bytes(recorded.blob(0), checksum)) {
      return failure(version_text(migration.version) +
                     " was applied before but has been modified since");
    }
    return false;
  }
  // Resets the cached SELECT so it does not stay mid-step while the script runs on the same
  // connection.
  recorded.reset();
  TRY(connection.execute_script(migration.sql));
  // `success` is TRUE from the start because this row commits together with the migration; the -1
  // waits for the measured time.
  TRY(connection.execute(
      "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
      " VALUES (?1, ?2, TRUE, ?3, -1)",
      migration.version, migration.description, std::span<const std::byte>(checksum)));
  TRY(transaction.commit());
  // Measured on the steady clock from before BEGIN, so the time includes any wait for the write
  // lock and the commit.
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  // Outside the transaction: the migration counts as applied even if this fails.
  TRY(connection
          .execute("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2",
                   static_cast<std::int64_t>(took.count()), migration.version)
          .context("failed to record the execution time"));
  return true;
}

}  // namespace

Result<MigrationReport> migrate(Connection& connection, std::span<const Migration> migrations) {
  TRY(check_order(migrations));
  std::vector<Checksum> checksums;
  checksums.reserve(migrations.size());
  for (const auto& migration : migrations) {
    TRY(auto checksum, migration_checksum(migration.sql));
    checksums.push_back(checksum);
  }

  TRY(connection.execute_script(kCreateTable).context("failed to create the migrations table"));
  TRY(auto applied, read_applied(connection).context("failed to check applied migrations"));
  TRY(check_applied(applied, migrations, checksums).context("failed to check applied migrations"));

  MigrationReport report;
  // The loop follows the checked ascending order, so `report.applied` comes out ascending.
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const auto& migration = migrations[i];
    if (applied.count(migration.version) != 0) continue;
    TRY(bool done, apply(connection, migration, checksums[i])
                       .context("failed to apply " + version_text(migration.version) + " (" +
                                std::string(migration.description) + ")"));
    // When `done` is false, another run applied the version, so it is left out of this run's
    // report.
    if (done) report.applied.push_back(migration.version);
  }
  return report;
}

Result<MigrationReport> migrate(Pool& pool, std::span<const Migration> migrations) {
  // The connection is held for the whole run and goes back to the pool when this function returns.
  TRY(auto connection, pool.acquire());
  return migrate(*connection, migrations);
}

}  // namespace support::db
