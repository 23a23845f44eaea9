#pragma once
// The queries that the transcript import runs itself on a log's pool, beside
// the store's own lookups (events by seq is the transcript page's).
#include "session-log/session_db.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace session_log::import {

// The lowest `interrupted` event that no transcript record maps to.
support::Result<std::optional<std::int64_t>> first_unmapped_interrupt(SessionLog& log);

// The lowest `compacted` event at or after `from_seq`.
support::Result<std::optional<std::int64_t>> compacted_at_or_after(SessionLog& log, std::int64_t from_seq);

// The newest `session_init` event.
support::Result<std::optional<std::int64_t>> newest_session_init_seq(SessionLog& log);

// Main-conversation events with `after` < seq <= `up_to`, ascending, at most `limit`.
support::Result<std::vector<LogEvent>> main_events_between(SessionLog& log, std::int64_t after,
                                                           std::int64_t up_to, std::int64_t limit);

}  // namespace session_log::import
