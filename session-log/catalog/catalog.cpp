#include "session-log/catalog/catalog.hpp"

#include "session-log/catalog/schema.hpp"
#include "support/db/migrations.hpp"
#include "support/time_text.hpp"

namespace session_log {

support::Result<Catalog> Catalog::open(const std::filesystem::path& path,
                                       const support::Clock& clock) {
  // The pool's defaults are the catalog's settings: WAL, foreign keys, a 5 s
  // busy wait, 4 connections, 30 s to get one, closed after 600 s idle or
  // 1800 s in all.
  support::db::PoolOptions options;
  options.connection = support::db::ConnectionOptions::file(path);
  TRY(auto pool, support::db::Pool::open(std::move(options))
                     .context("failed to open catalog at " + path.string()));
  TRY(support::db::migrate(pool, catalog_migrations()).context("failed to run catalog migrations"));
  return Catalog(std::move(pool), clock);
}

std::string Catalog::now() const { return support::format_rfc3339(clock_->now_system()); }

}  // namespace session_log
