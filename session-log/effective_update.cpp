/*
 * Applies decoded rollbacks to a copy of the index and moves the copy over the original only when
 * every row succeeded.
 */
#include "session-log/effective_update.hpp"

#include "session-log/event_rows.hpp"

#include <exception>
#include <utility>

namespace session_log {

support::Result<void> update_effective_index(EffectiveIndex& index,
                                             const std::vector<RollbackRow>& rows,
                                             std::int64_t head) {
  // No rows: the watermark alone moves, so no copy is made.
  if (rows.empty()) {
    index.advance_to(head);  // cannot throw, and nothing else changes
    return support::success();
  }
  try {
    EffectiveIndex next = index;
    for (const auto& row : rows) {
      if (row.seq <= next.watermark()) continue;
      // A row that fails to decode returns here, with only next changed.
      TRY(const std::int64_t to_seq, store::decode_rollback(row.seq, row.payload));
      next.apply_rollback(row.seq, to_seq);
    }
    next.advance_to(head);
    index = std::move(next);  // cannot throw: the live index is never half-updated
    return support::success();
  } catch (const std::exception& e) {
    return support::failure(support::Error(e.what()).context("failed to update the effective index"));
  }
}

}  // namespace session_log
