#include "session-log/catalog/idempotency.hpp"

#include "session-log/catalog/sql.hpp"
#include "support/time_text.hpp"

namespace session_log::catalog {

using support::Result;

Result<bool> claim_idempotency_key(Catalog& catalog, std::string_view key,
                                   support::Clock::SystemTime stale_before) {
  TRY(auto written,
      catalog_sql::execute(
          catalog, "failed to claim idempotency key",
          "INSERT INTO idempotency (key, created_at) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE "
          "SET created_at = ?2 WHERE idempotency.status_code IS NULL AND idempotency.created_at < "
          "?3",
          key, catalog.now(), support::format_rfc3339(stale_before)));
  return written > 0;
}

Result<IdempotencyAnswer> idempotency_answer(Catalog& catalog, std::string_view key) {
  constexpr std::string_view kWhat = "failed to read idempotency key";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  TRY(auto rows,
      db->query("SELECT status_code, content_type, response FROM idempotency WHERE key = ?1", key)
          .context(std::string(kWhat)));
  TRY(bool found, rows.step().context(std::string(kWhat)));
  if (!found) return support::failure("idempotency key vanished between claim and read");
  return IdempotencyAnswer{rows.get<std::optional<std::int64_t>>(0),
                           rows.get<std::optional<std::string>>(1),
                           rows.get<std::vector<std::byte>>(2)};
}

Result<void> record_idempotent_response(Catalog& catalog, std::string_view key,
                                        std::int64_t status_code,
                                        const std::optional<std::string>& content_type,
                                        std::span<const std::byte> body) {
  TRY(catalog_sql::execute(catalog, "failed to record idempotent response",
                           "UPDATE idempotency SET status_code = ?2, content_type = ?3, response = "
                           "?4, completed_at = ?5 WHERE key = ?1",
                           key, status_code, content_type, body, catalog.now()));
  return support::success();
}

Result<void> release_idempotency_key(Catalog& catalog, std::string_view key) {
  TRY(catalog_sql::execute(catalog, "failed to release idempotency key",
                           "DELETE FROM idempotency WHERE key = ?1 AND status_code IS NULL", key));
  return support::success();
}

Result<std::int64_t> sweep_idempotency(Catalog& catalog, support::Clock::SystemTime cutoff) {
  return catalog_sql::execute(
      catalog, "failed to sweep idempotency keys",
      "DELETE FROM idempotency WHERE completed_at IS NOT NULL AND completed_at < ?1",
      support::format_rfc3339(cutoff));
}

}  // namespace session_log::catalog
