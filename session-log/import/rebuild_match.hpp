#pragma once
// Laying out a rebuilt log as a new generation of the live one.
//
// The rebuild imports the transcripts into a scratch log; its events (the
// rebuilt events) are then matched against the live log's (the old events).
// The generation opens with a rollback to 0, so that once appended after the
// live head it alone is the effective list, and holds every rebuilt event
// (merged with its old counterpart) plus copies of the old events that a
// transcript cannot reproduce: approvals, settings changes, restarts, task
// events, turn costs, delivery failures and the messages that failed.
// Old events that the transcript should have reproduced and did not are left
// out and counted. The generation takes seqs from head + 1 on; no old seq is
// reused. Pure apart from one warning and the opening rollback's stamp.
#include "session-log/event.hpp"
#include "session-log/generation.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace session_log::import {

struct MatchedGeneration {
  std::vector<GenerationEvent> events;  // the opening rollback first
  std::unordered_map<std::int64_t, std::int64_t> rebuilt_to_final;  // every rebuilt (scratch) seq
  std::unordered_map<std::int64_t, std::int64_t> old_to_final;      // matched and carried old seqs
  std::uint64_t carried = 0;  // old events copied without a rebuilt counterpart
  std::uint64_t dropped = 0;  // old events left out
};

// What ties an old event to a rebuilt one: equal keys. None for the kinds
// that a transcript never holds.
std::optional<std::string> match_key(const LogEvent& event);

// The generation for `old_events` (the live log, possibly cut) and `rebuilt`
// (the scratch log, rollbacks included), both in ascending seq, after the
// live log's `head`. Fails with "rollback to unknown rebuilt seq {}" when a
// rebuilt rollback names neither 0 nor a rebuilt event before it.
support::Result<MatchedGeneration> match_generation(std::span<const LogEvent> old_events,
                                                    std::span<const LogEvent> rebuilt, std::int64_t head,
                                                    const support::Clock& clock = support::real_clock());

}  // namespace session_log::import
