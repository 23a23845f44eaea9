#pragma once
// The commits of one import call: its records in groups that share one
// transaction (import_group.hpp), each group bounded by a count of records
// and by the time it has been open. The count amortises the disk's sync over
// many records; the time bound keeps the writer lock short and sends the
// group's events to clients promptly. Every record lies wholly inside one
// group, in order, so a failure leaves the log at the start of the failing
// group: a state from which reading the same lines again gives the same log.
// Only the last group waits for the disk, and makes the ones before it
// durable with itself (import_group.hpp says why that is safe).
// Only the last group waits for the disk: it makes the groups before it
// durable with itself (import_group.hpp says why that is safe).
#include "session-log/import_group.hpp"
#include "session-log/session_db.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace session_log::import {

// At most this many records share one transaction.
inline constexpr std::size_t kGroupRecords = 1024;
// A group commits once it has been open this long, however few records it has.
inline constexpr std::chrono::milliseconds kGroupTime{50};

struct GroupBounds {
  std::size_t records = kGroupRecords;
  std::chrono::milliseconds time = kGroupTime;
};

class GroupedCommits {
 public:
  GroupedCommits(SessionLog& log, GroupBounds bounds) : log_(log), bounds_(bounds) {}

  // Opens a group when none is open; call before a record's first read.
  support::Result<void> begin_record();
  // Counts the record just done and commits the group, without a sync, when
  // a bound is reached.
  support::Result<void> end_record();
  // Commits the open group, if any, with a sync: every group before it is
  // durable once this returns. A group that is not committed by then is
  // rolled back when this object ends.
  support::Result<void> finish();

 private:
  support::Result<void> commit(GroupSync sync);

  SessionLog& log_;
  const GroupBounds bounds_;
  std::unique_ptr<ImportGroup> group_;
  std::size_t records_ = 0;
  std::chrono::steady_clock::time_point opened_;
};

}  // namespace session_log::import
