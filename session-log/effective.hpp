#pragma once
// The effective list of a session's log, and where a conversation may be
// rolled back to.
//
// The log only grows: a rollback appends a `rollback` event whose `to_seq`
// names the last event that stays. The rule: a rollback returns the list to
// exactly what it was when the newest earlier event with seq ≤ `to_seq` was
// the head of the log (so rollbacks nest, and a rollback to a seq that an
// earlier rollback removed brings back the list as it stood then), and is
// itself never part of the list.
//
// Taken literally the rule recomputes a prefix per rollback, and the prefix's
// rollbacks again, which doubles the cost with each nested rollback. Here
// each event that is not a rollback becomes a node whose parent is the list
// state before it; a state is just a node, and a rollback's state is the state
// after its cut (found by binary search). One pass, O(n log n), and the list
// is read off the final node's parent chain. The literal rule lives in the
// tests as the reference that this is checked against.
//
// Every function takes the events in ascending seq order, as the store returns
// them, recomputes from scratch, and caches nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "session-log/event.hpp"
#include "support/error.hpp"

namespace session_log {

// The positions in `events` of the effective list, ascending.
std::vector<std::size_t> effective_positions(std::span<const LogEvent> events);

// The effective list: copies of the events that survive the rollbacks, in log
// order, without any `rollback` event.
std::vector<LogEvent> effective_events(std::span<const LogEvent> events);

// The seqs of the user messages a rollback may return to: effective
// `user_message`s that were not sent mid-turn and that no effective
// `message_failed` names.
std::vector<std::int64_t> rollback_points(std::span<const LogEvent> events);

// Which agent program drives a session.
enum class Driver { claude, codex };

// `rollback_points`, narrowed to what the driver can act on: a Claude rewind
// names its target by transcript uuid, so only points that `transcript_ids`
// (seq of a user message → its transcript uuid) knows are kept.
std::vector<std::int64_t> rollback_points_filtered(
    Driver driver, std::span<const LogEvent> events,
    const std::unordered_map<std::int64_t, std::string>& transcript_ids);

// The whole-turn boundaries of an effective list.
struct TurnBoundaries {
  // The seq of the last of the `session_init`s that open the list, else 0.
  // Rolling back to it removes every turn.
  std::int64_t start = 0;
  // The seqs of the `turn_completed` events, ascending.
  std::vector<std::int64_t> turns;
};

// The boundaries of `effective`, which must already be an effective list.
TurnBoundaries turn_boundaries(std::span<const LogEvent> effective);

// How many completed turns a Codex rollback that keeps `target_seq` as its
// last event removes. Fails when `target_seq` is neither the start boundary
// nor a turn boundary, or when no completed turn lies after it.
support::Result<std::size_t> scan_effective(std::span<const LogEvent> events,
                                            std::int64_t target_seq);

// The `to_seq` of a rollback that drops the last `dropped_turns` turns: the
// start boundary when that is every turn, else the (dropped_turns + 1)-th turn
// boundary counted from the end. The rollout importer uses it when a Codex
// rollout records dropped turns.
std::int64_t rollback_target_for_dropped_turns(const TurnBoundaries& boundaries,
                                               std::uint64_t dropped_turns);

}  // namespace session_log
