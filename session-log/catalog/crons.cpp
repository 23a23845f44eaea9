/*
 * Keeps the session_crons table in step with the latest report of each session: replace_crons
 * clears a session's rows and inserts the deduplicated report inside one immediate transaction,
 * and list_crons reads every row back in key order. Deduplication walks the report backwards, so
 * the last entry for each id wins while the surviving entries keep their reported order.
 */
#include "session-log/catalog/crons.hpp"

#include <string_view>
#include <unordered_set>

#include "session-log/catalog/decode.hpp"
#include "session-log/catalog/sql.hpp"
#include "support/db/transaction.hpp"

namespace session_log::catalog {

using support::Result;

namespace {

// The crons to insert: for an id reported twice only its last entry, so one
// repeated id does not fail the whole report on the primary key. The order
// is otherwise kept.
std::vector<const SessionCron*> last_per_id(std::span<const SessionCron> crons) {
  // Example: ids a, b, a (a1, b, a2) walked backwards give kept = [a2, b], because a1 finds "a"
  // already seen; reversed at the end this is [b, a2].
  std::vector<const SessionCron*> kept;
  // The views point into the ids of `crons`, which outlives this set.
  std::unordered_set<std::string_view> seen;
  for (auto it = crons.rbegin(); it != crons.rend(); ++it) {
    if (seen.insert(it->id).second) kept.push_back(&*it);
  }
  return {kept.rbegin(), kept.rend()};
}

}  // namespace

Result<void> replace_crons(Catalog& catalog, const support::Uuid& session_id,
                           std::span<const SessionCron> crons) {
  // One stamp, taken before the transaction, so every inserted row carries the same updated_at.
  const auto now = catalog.now();
  const auto session = catalog_sql::id_text(session_id);
  constexpr std::string_view kBegin = "failed to begin cron replace";
  TRY(auto db, catalog_sql::acquire(catalog, kBegin));
  // The immediate begin takes the write lock before the delete, so the clear and the inserts do
  // not interleave with another writer.
  TRY(auto transaction, support::db::Transaction::begin(*db, support::db::Begin::immediate)
                            .context(std::string(kBegin)));
  // Clearing first makes the call a full replace: crons missing from the report disappear, and an
  // empty span runs only this delete.
  TRY(db->execute("DELETE FROM session_crons WHERE session_id = ?1", session)
          .context("failed to clear session crons"));
  for (const SessionCron* cron : last_per_id(crons)) {
    TRY(db->execute("INSERT INTO session_crons (session_id, cron_id, schedule, recurring, prompt, "
                    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    session, cron->id, cron->schedule, cron->recurring, cron->prompt, now)
            .context("failed to insert session cron"));
  }
  // Other connections see neither the delete nor the inserts until this commit.
  TRY(transaction.commit().context("failed to commit cron replace"));
  return support::success();
}

Result<std::vector<StoredCron>> list_crons(Catalog& catalog) {
  constexpr std::string_view kWhat = "failed to list session crons";
  // The columns are read by position, so this SELECT list must keep the order decode_cron reads.
  return catalog_sql::read_rows<StoredCron>(
      catalog, kWhat,
      "SELECT session_id, cron_id, schedule, recurring, prompt, updated_at "
      "FROM session_crons ORDER BY session_id, cron_id",
      [](const support::db::Statement& row) { return catalog_sql::decode_cron(row); });
}

}  // namespace session_log::catalog
