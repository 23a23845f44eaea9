// Keeping a handle's effective index up to date with the log's rollbacks.
//
// The index lock is held for in-memory steps only: the rollback rows are read
// first, then `update_effective_index` applies them all or none.
#include "session-log/effective_update.hpp"
#include "session-log/event_rows.hpp"
#include "session-log/schema.hpp"
#include "session-log/session_db.hpp"

#include <exception>

namespace session_log {

using support::Result;

namespace {

// COALESCE makes an empty log report head 0, equal to a fresh watermark, so nothing is read.
constexpr std::string_view kHeadSeq = "SELECT COALESCE(MAX(seq), 0) FROM events";
// Only rollbacks not yet applied and not beyond the head read before, ascending as
// update_effective_index expects.
constexpr std::string_view kRollbacks =
    "SELECT seq, payload FROM events\n"
    "             WHERE event_type = 'rollback' AND " RARE_EVENT_TYPES "\n"
    "             AND seq > ?1 AND seq <= ?2 ORDER BY seq";
// Matching events that have no jsonl_map row, lowest seq first.
constexpr std::string_view kUnmapped =
    "SELECT seq FROM events WHERE event_type = ?1 AND json_extract(payload, ?2) = ?3\n"
    "             AND seq NOT IN (SELECT seq FROM jsonl_map) ORDER BY seq";

}  // namespace

Result<std::int64_t> SessionLog::head_seq() {
  constexpr const char* kWhat = "failed to read head seq";
  TRY(auto connection, pool_.acquire().context(kWhat));
  TRY(auto statement, connection->query(kHeadSeq).context(kWhat));
  TRY(bool row, statement.step().context(kWhat));
  return row ? statement.int64(0) : 0;
}

Result<EffectiveIndex> SessionLog::effective_ranges() {
  TRY(const std::int64_t head, head_seq());
  std::int64_t watermark = 0;
  {
    std::lock_guard lock(effective_mutex_);
    watermark = effective_.watermark();
  }
  // The lock is dropped while the rows are read; a concurrent caller may apply the same rows,
  // which the update then skips by watermark.
  if (watermark < head) {
    std::vector<RollbackRow> rollbacks;
    bool uncommitted = false;
    {
      constexpr const char* kWhat = "failed to read rollbacks";
      TRY(auto connection, pool_.acquire().context(kWhat));
      // Inside an import group the rows may never be committed: the shared
      // index must not learn them, only this caller's copy.
      uncommitted = connection->in_transaction();
      TRY(auto statement, connection->query(kRollbacks, watermark, head).context(kWhat));
      for (;;) {
        TRY(bool row, statement.step().context(kWhat));
        if (!row) break;
        rollbacks.push_back({statement.int64(0), std::string(statement.text(1))});
      }
    }
    if (uncommitted) {
      EffectiveIndex copy;
      // Copying can throw; the guard releases the lock on the way out.
      try {
        std::lock_guard lock(effective_mutex_);
        copy = effective_;
      } catch (const std::exception& e) {
        return support::failure(support::Error(e.what()).context("failed to copy the effective index"));
      }
      // The private copy advances to head while the shared index keeps its older watermark.
      TRY(update_effective_index(copy, rollbacks, head));
      return copy;
    }
    std::lock_guard lock(effective_mutex_);
    // A failed update leaves the shared index as it was, so the next call retries from the same
    // watermark.
    TRY(update_effective_index(effective_, rollbacks, head));
  }
  // A fresh lock: another caller may have advanced the index in between, which only makes the copy
  // newer.
  std::lock_guard lock(effective_mutex_);
  try {
    return EffectiveIndex(effective_);
  } catch (const std::exception& e) {
    return support::failure(support::Error(e.what()).context("failed to copy the effective index"));
  }
}

Result<std::optional<std::int64_t>> SessionLog::unmapped_event_seqs(std::string_view event_type,
                                                                   std::string_view json_path,
                                                                   std::string_view value) {
  const std::string what = "failed to look up " + std::string(event_type) + " events";
  std::vector<std::int64_t> seqs;
  {
    // Scoped so the connection returns to the pool before effective_ranges acquires its own.
    TRY(auto connection, pool_.acquire().context(what));
    TRY(auto statement, connection->query(kUnmapped, event_type, json_path, value).context(what));
    for (;;) {
      TRY(bool row, statement.step().context(what));
      if (!row) break;
      seqs.push_back(statement.int64(0));
    }
  }
  // Read after the query, so the index reaches a head at or above every seq found, and a rollback
  // that removed one of them has been applied.
  TRY(auto index, effective_ranges());
  // Returns the lowest matching seq that is still effective.
  for (std::int64_t seq : seqs) {
    if (index.contains(seq)) return std::optional<std::int64_t>(seq);
  }
  return std::optional<std::int64_t>();
}

}  // namespace session_log
