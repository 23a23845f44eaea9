#pragma once
// How a caller wants one import call run: where the batch ends in its file,
// where each record's line starts, and the bounds of its commit groups.
#include "session-log/import/grouped_commits.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace session_log::import {

struct ImportOptions {
  // The read position just past the batch's last line. When set, the import
  // writes it to the cursor together with the tip, in the transaction of the
  // batch's last record, so the cursor and the log never disagree. Absent:
  // the cursor's byte offset stays as it is.
  std::optional<std::int64_t> next_offset;
  // Where each record's line starts in its file, one per record (transcript
  // import only); empty: a record is told apart by its index in the batch.
  std::span<const std::uint64_t> offsets;
  GroupBounds bounds;
};

}  // namespace session_log::import
