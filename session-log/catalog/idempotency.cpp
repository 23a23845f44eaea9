/*
 * Runs the life of an idempotency row: a request claims the key with an upsert, then either
 * records its response or releases the claim, and a sweep later deletes answered rows. The claim's
 * created_at text is the token handed back to the caller and passed to record and release, whose
 * WHERE clauses match it together with status_code IS NULL.
 */
#include "session-log/catalog/idempotency.hpp"

#include "session-log/catalog/sql.hpp"
#include "support/time_text.hpp"

namespace session_log::catalog {

using support::Result;

Result<std::optional<std::string>> claim_idempotency_key(Catalog& catalog, std::string_view key,
                                                         support::Clock::SystemTime now,
                                                         support::Clock::SystemTime stale_before) {
  // This exact text is both written and returned, so the later created_at = claim comparisons
  // match byte for byte.
  std::string stamp = support::format_rfc3339(now);
  // The update branch runs only for an unanswered row older than stale_before. Example: a claim
  // stamped 10:00 and a retry with stale_before 10:05 takes the key over; a stale_before of 09:55
  // leaves the row alone.
  TRY(auto written,
      catalog_sql::execute(
          catalog, "failed to claim idempotency key",
          "INSERT INTO idempotency (key, created_at) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE "
          "SET created_at = ?2 WHERE idempotency.status_code IS NULL AND idempotency.created_at < "
          "?3",
          key, stamp, support::format_rfc3339(stale_before)));
  // No row changed: the key is answered or a fresh claim still holds it; both mean the key is not
  // ours.
  if (written == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(stamp));
}

Result<IdempotencyAnswer> idempotency_answer(Catalog& catalog, std::string_view key) {
  constexpr std::string_view kWhat = "failed to read idempotency key";
  TRY(auto db, catalog_sql::acquire(catalog, kWhat));
  TRY(auto rows,
      db->query("SELECT status_code, content_type, response FROM idempotency WHERE key = ?1", key)
          .context(std::string(kWhat)));
  TRY(bool found, rows.step().context(std::string(kWhat)));
  // A claim just made should leave its row; a missing one was released or swept in between.
  if (!found) return support::failure("idempotency key vanished between claim and read");
  return IdempotencyAnswer{rows.get<std::optional<std::int64_t>>(0),
                           rows.get<std::optional<std::string>>(1),
                           rows.get<std::vector<std::byte>>(2)};
}

Result<bool> record_idempotent_response(Catalog& catalog, std::string_view key,
                                        std::string_view claim, std::int64_t status_code,
                                        const std::optional<std::string>& content_type,
                                        std::span<const std::byte> body,
                                        support::Clock::SystemTime now) {
  // The created_at match stops a request whose claim was taken over, and status_code IS NULL stops
  // a second answer for the same claim.
  TRY(auto written, catalog_sql::execute(
                        catalog, "failed to record idempotent response",
                        "UPDATE idempotency SET status_code = ?2, content_type = ?3, response = "
                        "?4, completed_at = ?5 WHERE key = ?1 AND created_at = ?6 AND "
                        "status_code IS NULL",
                        key, status_code, content_type, body, support::format_rfc3339(now), claim));
  // False means the claim no longer held and nothing was written.
  return written > 0;
}

Result<bool> release_idempotency_key(Catalog& catalog, std::string_view key,
                                     std::string_view claim) {
  TRY(auto deleted,
      catalog_sql::execute(
          catalog, "failed to release idempotency key",
          "DELETE FROM idempotency WHERE key = ?1 AND created_at = ?2 AND status_code IS NULL", key,
          claim));
  return deleted > 0;
}

// Only answered rows have completed_at, so claims still in flight are never removed here; they end
// only by release or stale takeover.
Result<std::int64_t> sweep_idempotency(Catalog& catalog, support::Clock::SystemTime cutoff) {
  return catalog_sql::execute(
      catalog, "failed to sweep idempotency keys",
      "DELETE FROM idempotency WHERE completed_at IS NOT NULL AND completed_at < ?1",
      support::format_rfc3339(cutoff));
}

}  // namespace session_log::catalog
