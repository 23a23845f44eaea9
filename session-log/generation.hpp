#pragma once
// Appending a rebuilt generation to a session's log.
//
// A rebuild never deletes or rewrites stored events: it appends the new
// generation after the head with explicit seqs, opening with a rollback to 0,
// in one transaction that also points every transcript identity into the
// generation, moves the transcript cursor and drops the pending rewind and
// rollback (which would name seqs of the old generation). The events are not
// broadcast: watchers learn of the generation from the generation cell.
#include "session-log/session_db.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace session_log {

// One event of a generation before it is stored; the event at position i
// takes seq `head` + 1 + i.
struct GenerationEvent {
  std::string created_at;
  std::optional<std::string> stream;
  EventPayload payload;
};
bool operator==(const GenerationEvent& a, const GenerationEvent& b);

namespace store {

// Writes `events` at head + 1 onward, replaces `jsonl_map` by `mappings`
// (uuid, seq, in order), sets `import_state` to `byte_offset` and `tip_uuid`
// and clears both pending tables, in one transaction begun IMMEDIATE so that
// no other writer can come between its head check and its commit; then sets
// the generation cell to head + 1. Fails, writing nothing, with "the log
// moved from {head} to {current} while the generation was built" when the
// log's head is no longer `head`, or with the failing step's message:
// "failed to begin generation", "failed to read head seq", "failed to
// serialize payload", "failed to append generation", "failed to clear jsonl
// uuid mappings", "failed to map generation", "failed to write import
// state", "failed to clear a pending rollback", "failed to commit generation".
support::Result<void> append_generation(SessionLog& log, std::int64_t head, std::span<const GenerationEvent> events,
                                        std::span<const std::pair<std::string, std::int64_t>> mappings,
                                        std::int64_t byte_offset, std::optional<std::string_view> tip_uuid);

}  // namespace store
}  // namespace session_log
