#pragma once
// What one import call did, for the transcript watcher to log and to keep.
// The Codex rollout import and the Claude transcript import both return it,
// so the watcher treats them alike.

#include <cstdint>
#include <optional>
#include <string>

namespace session_log::import {

struct ImportSummary {
  // The tip stored in the log's import state when the call ended.
  std::optional<std::string> tip_uuid;
  // A title found in a Claude transcript; the rollout import never sets it.
  std::optional<std::string> ai_title;
  std::uint64_t appended = 0;    // events appended to the log
  std::uint64_t rollbacks = 0;   // rollbacks recorded
  std::uint64_t skipped = 0;     // lines and items that gave no event and no link
  std::uint64_t reconciled = 0;  // items linked to an event already in the log
  std::uint64_t unreadable = 0;  // lines passed over that could not be read (set by the poll)
  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

}  // namespace session_log::import
