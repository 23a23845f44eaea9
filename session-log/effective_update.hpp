#pragma once
// Bringing an effective index up to a new head of its log, all or nothing.
//
// The rollback rows are read from the database first, with no lock held; the
// update then decodes and applies them in memory. It is built on a copy and
// swapped in, so a row that cannot be read (a corrupt payload, another event
// under the rollback type) or a failed allocation fails that one update and
// leaves the index exactly as it was, ready for the next try.
#include "session-log/effective_index.hpp"
#include "support/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace session_log {

// A rollback event's row as stored, not decoded yet.
struct RollbackRow {
  std::int64_t seq = 0;
  std::string payload;
};

// Applies, in order, each of `rows` (ascending seqs) that lies above the
// index's watermark (one that a concurrent update applied already is
// skipped), then raises the watermark to `head`. A failure names the row.
support::Result<void> update_effective_index(EffectiveIndex& index,
                                             const std::vector<RollbackRow>& rows,
                                             std::int64_t head);

}  // namespace session_log
