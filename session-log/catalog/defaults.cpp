/*
 * Reads and upserts two tables keyed by one text column: cached model listings per provider and
 * new-session defaults per user. Reads look the row up by key, resolve column positions by name
 * through Columns and give an empty answer for a missing row rather than an error. Writes are
 * single INSERT ... ON CONFLICT DO UPDATE statements, so the first write creates the row and later
 * ones overwrite it in place.
 */
#include "session-log/catalog/defaults.hpp"

#include "session-log/catalog/sql.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace session_log::catalog {

using support::Result;

// The stored endpoint is returned, not compared with anything, so telling a listing from a
// re-pointed provider apart is left to whoever reads it.
Result<std::optional<CachedModelListing>> provider_models(Catalog& catalog,
                                                          std::string_view provider) {
  constexpr std::string_view kWhat = "failed to read cached provider models";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  TRY(auto rows, db->query("SELECT * FROM provider_models WHERE provider = ?1", provider)
                     .context(std::string(kWhat)));
  // Only the first row is read; provider is the conflict target of the upsert, so it is unique and
  // there is at most one.
  TRY(bool found, rows.step().context(std::string(kWhat)));
  if (!found) return std::optional<CachedModelListing>();
  // Positions are looked up by name because the query is SELECT *.
  const catalog_sql::Columns columns(rows);
  TRY(int models, columns["models"].context(std::string(kWhat)));
  TRY(int endpoint, columns["endpoint"].context(std::string(kWhat)));
  TRY(int fetched_at, columns["fetched_at"].context(std::string(kWhat)));
  // The text written by cache_provider_models is parsed anew on every read.
  auto node = support::json::read(rows.text(models));
  // A damaged cache entry is only a miss: the caller asks the provider anew.
  if (!node) return std::optional<CachedModelListing>();
  return std::optional<CachedModelListing>(CachedModelListing{support::json::to_value(node.value()),
                                                              rows.get<std::string>(endpoint),
                                                              rows.get<std::string>(fetched_at)});
}

// `excluded` is the row the INSERT proposed; fetched_at is set to now on every write, so a refresh
// restamps the entry even when the listing is unchanged.
Result<void> cache_provider_models(Catalog& catalog, std::string_view provider,
                                   std::string_view endpoint, const nlohmann::json& models) {
  // Our writer cannot fail on a JSON value, so "model listing is not
  // serialisable" has no path here.
  TRY(catalog_sql::execute(
      catalog, "failed to cache provider models",
      "INSERT INTO provider_models (provider, endpoint, models, fetched_at) VALUES (?1, ?2, ?3, "
      "?4) ON CONFLICT(provider) DO UPDATE SET endpoint = excluded.endpoint, models = "
      "excluded.models, fetched_at = excluded.fetched_at",
      provider, endpoint, support::json::to_text(models), catalog.now()));
  return support::success();
}

// A user with no row and a row whose five columns are all NULL give the same result.
Result<UserDefaults> user_defaults(Catalog& catalog, std::string_view user_id) {
  constexpr std::string_view kWhat = "failed to read user defaults";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  TRY(auto rows, db->query("SELECT * FROM user_defaults WHERE user_id = ?1", user_id)
                     .context(std::string(kWhat)));
  TRY(bool found, rows.step().context(std::string(kWhat)));
  if (!found) return UserDefaults{};
  const catalog_sql::Columns columns(rows);
  UserDefaults out;
  TRY(int driver, columns["driver"].context(std::string(kWhat)));
  TRY(int provider, columns["provider"].context(std::string(kWhat)));
  TRY(int model, columns["model"].context(std::string(kWhat)));
  TRY(int effort, columns["effort"].context(std::string(kWhat)));
  TRY(int skip_permissions, columns["skip_permissions"].context(std::string(kWhat)));
  // Each optional is read so that a NULL column comes back as absent.
  out.driver = rows.get<std::optional<std::string>>(driver);
  out.provider = rows.get<std::optional<std::string>>(provider);
  out.model = rows.get<std::optional<std::string>>(model);
  out.effort = rows.get<std::optional<std::string>>(effort);
  out.skip_permissions = rows.get<std::optional<bool>>(skip_permissions);
  return out;
}

Result<void> put_user_defaults(Catalog& catalog, std::string_view user_id,
                               const UserDefaults& defaults) {
  // ?7 fills both created_at and updated_at on the first insert; the update clause leaves
  // created_at out, so it keeps the time of the first write while updated_at moves on every later
  // one.
  TRY(catalog_sql::execute(
      catalog, "failed to write user defaults",
      "INSERT INTO user_defaults (user_id, driver, provider, model, effort, skip_permissions, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT(user_id) DO "
      "UPDATE SET driver = excluded.driver, provider = excluded.provider, model = "
      "excluded.model, effort = excluded.effort, skip_permissions = excluded.skip_permissions, "
      "updated_at = excluded.updated_at",
      user_id, defaults.driver, defaults.provider, defaults.model, defaults.effort,
      defaults.skip_permissions, catalog.now()));
  return support::success();
}

}  // namespace session_log::catalog
