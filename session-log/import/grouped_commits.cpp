/*
 * Opens each group lazily when a record begins. `end_record` commits the group without a sync once
 * either bound is reached, and `finish` commits the last group with a full sync.
 */
#include "session-log/import/grouped_commits.hpp"

namespace session_log::import {

using support::Result;

Result<void> GroupedCommits::begin_record() {
  if (group_) return support::success();
  TRY(group_, ImportGroup::begin(log_));
  records_ = 0;
  opened_ = std::chrono::steady_clock::now();
  return support::success();
}

Result<void> GroupedCommits::end_record() {
  ++records_;
  // The time bound is checked only here, so a group stays open past 50 ms until its current record
  // ends.
  if (records_ < bounds_.records && std::chrono::steady_clock::now() - opened_ < bounds_.time) {
    return support::success();
  }
  // The import's last group, committed by `finish`, syncs this one too.
  return commit(GroupSync::deferred);
}

Result<void> GroupedCommits::finish() { return commit(GroupSync::full); }

Result<void> GroupedCommits::commit(GroupSync sync) {
  if (!group_) return support::success();
  // Moving the group out empties `group_` even when the commit fails, so the next `begin_record`
  // opens a fresh group.
  auto group = std::move(group_);
  return group->commit(sync);
}

}  // namespace session_log::import
