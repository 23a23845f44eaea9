/*
 * Works out the effective history of a session log, meaning the events still in force once every
 * rollback has cut the list back to an earlier seq. Several views are derived from it: the user
 * messages that can serve as rollback points, the start and turn-completion boundaries, validation
 * of a codex rollback target, and the target that drops a given number of turns.
 * `effective_positions` is the core; every other function except `turn_boundaries` and
 * `rollback_target_for_dropped_turns` calls it. `BoundaryScan` folds an effective list into
 * `TurnBoundaries` for both the turn functions.
 */
#include "session-log/effective.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace session_log {

namespace {

// Marks an empty list in `state` and the end of a chain in `parent`.
constexpr std::ptrdiff_t kEmpty = -1;

}  // namespace

// Events must be in ascending seq order, since `partition_point` assumes the earlier events split
// into seq ≤ target followed by seq > target. Example: seqs 1 A, 2 B, 3 Rollback(to 1), 4 C. The
// rollback finds cut 1, so state[3] = state[1] = 0. C is then appended to A, and the walk gives
// positions [0, 3]. Rollback events are never in the result.
std::vector<std::size_t> effective_positions(std::span<const LogEvent> events) {
  const std::size_t n = events.size();
  // state[k]: the list after the first k events, as the position of its last
  // event (kEmpty for the empty list). parent[i]: the list state that event i
  // was appended to. Together they hold every prefix's list in O(n).
  std::vector<std::ptrdiff_t> state(n + 1, kEmpty);
  std::vector<std::ptrdiff_t> parent(n, kEmpty);
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto* rollback = events[i].payload.get_if<EventPayload::Rollback>()) {
      // The cut: how many of the events before this one have seq ≤ to_seq.
      const auto cut =
          std::partition_point(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i),
                               [&](const LogEvent& e) { return e.seq <= rollback->to_seq; });
      // Restoring a prefix's state also restores the effect of any rollback inside that prefix, so
      // nested rollbacks compose without re-scanning.
      state[i + 1] = state[static_cast<std::size_t>(cut - events.begin())];
    } else {
      parent[i] = state[i];
      state[i + 1] = static_cast<std::ptrdiff_t>(i);
    }
  }
  std::vector<std::size_t> positions;
  // Following parent links from the final state visits the list newest to oldest, hence the
  // reverse below.
  for (std::ptrdiff_t at = state[n]; at != kEmpty; at = parent[static_cast<std::size_t>(at)]) {
    positions.push_back(static_cast<std::size_t>(at));
  }
  std::reverse(positions.begin(), positions.end());
  return positions;
}

std::vector<LogEvent> effective_events(std::span<const LogEvent> events) {
  const auto positions = effective_positions(events);
  std::vector<LogEvent> result;
  result.reserve(positions.size());
  for (const std::size_t at : positions) result.push_back(events[at]);
  return result;
}

// Failures are collected first because a `MessageFailed` event follows the message it marks. A
// user message qualifies only if it is in the effective list, not sent mid-turn, and not marked
// failed; results keep list order.
std::vector<std::int64_t> rollback_points(std::span<const LogEvent> events) {
  const auto positions = effective_positions(events);
  std::unordered_set<std::int64_t> failed;
  for (const std::size_t at : positions) {
    if (const auto* f = events[at].payload.get_if<EventPayload::MessageFailed>()) {
      failed.insert(f->message_seq);
    }
  }
  std::vector<std::int64_t> points;
  for (const std::size_t at : positions) {
    const auto* message = events[at].payload.get_if<EventPayload::UserMessage>();
    if (message && !message->mid_turn && !failed.contains(events[at].seq)) {
      points.push_back(events[at].seq);
    }
  }
  return points;
}

// Codex sessions keep every point; other drivers keep only the messages that have an entry in
// `transcript_ids`.
std::vector<std::int64_t> rollback_points_filtered(
    Driver driver, std::span<const LogEvent> events,
    const std::unordered_map<std::int64_t, std::string>& transcript_ids) {
  auto points = rollback_points(events);
  if (driver == Driver::codex) return points;
  std::erase_if(points, [&](std::int64_t seq) { return !transcript_ids.contains(seq); });
  return points;
}

namespace {

// Folds the events of an effective list, one `add` call each, in list order.
// (A callback rather than a range view: clang 14 cannot use libstdc++ 12's views.)
class BoundaryScan {
 public:
  // `start` takes the seq of the last `SessionInit` in the unbroken run at the head of the list;
  // the first other event ends that run for good. Every `TurnCompleted` seq is appended in list
  // order.
  void add(const LogEvent& event) {
    if (leading_ && event.payload.is<EventPayload::SessionInit>()) {
      result_.start = event.seq;
    } else {
      leading_ = false;
    }
    if (event.payload.is<EventPayload::TurnCompleted>()) result_.turns.push_back(event.seq);
  }
  TurnBoundaries take() { return std::move(result_); }

 private:
  TurnBoundaries result_;
  bool leading_ = true;
};

}  // namespace

// The input must already be an effective list; no rollbacks are applied here.
TurnBoundaries turn_boundaries(std::span<const LogEvent> effective) {
  BoundaryScan scan;
  for (const LogEvent& event : effective) scan.add(event);
  return scan.take();
}

// The target must be the start or a completed turn's seq. `binary_search` relies on `turns` being
// ascending, which holds for seq-ordered events. Example: turns [5, 9, 14] with target 9 gives
// `upper_bound` at 14, so 1 turn is removed. A target of 14 removes 0 and fails.
support::Result<std::size_t> scan_effective(std::span<const LogEvent> events,
                                            std::int64_t target_seq) {
  BoundaryScan scan;
  for (const std::size_t at : effective_positions(events)) scan.add(events[at]);
  const TurnBoundaries boundaries = scan.take();
  const auto& turns = boundaries.turns;
  const bool whole_turn =
      target_seq == boundaries.start || std::binary_search(turns.begin(), turns.end(), target_seq);
  if (!whole_turn) {
    return support::failure("codex rollback target " + std::to_string(target_seq) +
                            " is not an effective whole-turn boundary");
  }
  const auto removed = static_cast<std::size_t>(
      turns.end() - std::upper_bound(turns.begin(), turns.end(), target_seq));
  if (removed == 0) {
    return support::failure("codex rollback target " + std::to_string(target_seq) +
                            " does not remove any completed turn");
  }
  return removed;
}

// Maps a count of turns to drop back to the seq to roll back to. With turns [5, 9, 14], dropping 1
// gives 9 and dropping 0 gives 14. Dropping 3 or more falls back to `start`, which removes every
// turn.
std::int64_t rollback_target_for_dropped_turns(const TurnBoundaries& boundaries,
                                               std::uint64_t dropped_turns) {
  const auto& turns = boundaries.turns;
  if (dropped_turns >= turns.size()) return boundaries.start;
  return turns[turns.size() - 1 - static_cast<std::size_t>(dropped_turns)];
}

}  // namespace session_log
