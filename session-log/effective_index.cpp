/*
 * Records each rollback as an epoch built by clip at its cut, so nested rollbacks and rollbacks to
 * removed seqs both resolve by looking up one epoch.
 */
#include "session-log/effective_index.hpp"

#include <algorithm>

namespace session_log {

std::vector<SeqRange> EffectiveIndex::clip(std::int64_t bound) const {
  // The newest epoch at or below the bound decides; older ones are history.
  const auto after = std::upper_bound(
      epochs_.begin(), epochs_.end(), bound,
      [](std::int64_t b, const RollbackEpoch& epoch) { return b < epoch.rollback_seq; });
  std::vector<SeqRange> out;
  // No epoch at or below the bound: all of 1..bound counts, and a bound under 1 yields nothing.
  if (after == epochs_.begin()) {
    if (bound >= 1) out.push_back({1, bound});
    return out;
  }
  const RollbackEpoch& epoch = *std::prev(after);
  out.reserve(epoch.ranges.size() + 1);
  out = epoch.ranges;
  if (epoch.rollback_seq < bound) out.push_back({epoch.rollback_seq + 1, bound});
  return out;
}

void EffectiveIndex::apply_rollback(std::int64_t seq, std::int64_t to_seq) {
  // Built first, appended after: an allocation failure leaves the index whole.
  RollbackEpoch epoch{seq, clip(std::min(seq - 1, to_seq))};
  epochs_.push_back(std::move(epoch));
  watermark_ = std::max(watermark_, seq);
}

void EffectiveIndex::advance_to(std::int64_t seq) { watermark_ = std::max(watermark_, seq); }

bool EffectiveIndex::contains(std::int64_t seq) const {
  if (epochs_.empty()) return seq >= 1;
  const RollbackEpoch& last = epochs_.back();
  if (seq > last.rollback_seq) return true;
  const auto range = std::lower_bound(
      last.ranges.begin(), last.ranges.end(), seq,
      [](const SeqRange& r, std::int64_t s) { return r.hi < s; });
  // A seq equal to the newest rollback's lands in no range, since every range ends below it.
  return range != last.ranges.end() && range->lo <= seq;
}

}  // namespace session_log
