#pragma once
// Which seqs of a log survive its rollbacks, kept in memory per open log.
//
// A rollback at seq S with `to_seq` T restores the set that was effective once
// every seq up to min(S - 1, T) had been taken, and is never effective itself.
// Each rollback becomes an epoch holding that restored set below S as closed
// ranges; everything above the newest epoch's S counts. Every epoch keeps its
// own full copy of its ranges, so any bound is answered from one epoch without
// walking older ones: `clip` is a binary search over the epochs plus one copy,
// `contains` a binary search over the newest epoch's ranges.
//
// The set has no upper end: seqs above the head count as effective, and
// readers bound their walks by `watermark`, the head up to which the index has
// read the log for rollbacks.
#include <cstdint>
#include <limits>
#include <vector>

namespace session_log {

struct SeqRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;  // included
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

struct RollbackEpoch {
  std::int64_t rollback_seq = 0;
  std::vector<SeqRange> ranges;  // ascending, neither overlapping nor touching
  friend bool operator==(const RollbackEpoch&, const RollbackEpoch&) = default;
};

inline constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();

class EffectiveIndex {
 public:
  // The effective set as it stood once every seq up to `bound` had been
  // taken, as ranges ending at `bound` at the most.
  std::vector<SeqRange> clip(std::int64_t bound) const;
  // Applies the rollback event at `seq`; `seq` must be above every epoch's.
  void apply_rollback(std::int64_t seq, std::int64_t to_seq);
  // Raises the watermark to `seq` if that is higher.
  void advance_to(std::int64_t seq);
  bool contains(std::int64_t seq) const;
  // The whole effective set; the last range ends at kMaxSeq.
  std::vector<SeqRange> ranges() const { return clip(kMaxSeq); }

  std::int64_t watermark() const { return watermark_; }
  // The seq of the newest rollback applied, 0 when none.
  std::int64_t last_rollback_seq() const {
    return epochs_.empty() ? 0 : epochs_.back().rollback_seq;
  }
  const std::vector<RollbackEpoch>& epochs() const { return epochs_; }

  friend bool operator==(const EffectiveIndex&, const EffectiveIndex&) = default;

 private:
  std::vector<RollbackEpoch> epochs_;
  std::int64_t watermark_ = 0;
};

}  // namespace session_log
