/*
 * Pure rollback decisions over a log already in memory, with no I/O and no shared state.
 * latest_point_before and choose_codex_revert each reduce the whole log to its effective events
 * and turn boundaries themselves. latest_user_message_uuid expects a list that is already
 * effective. choose_codex_revert weighs the local boundaries against the thread's turns and fails
 * when the two disagree.
 */
#include "session-engine/harness/rollback.hpp"

#include <algorithm>

#include "session-engine/harness/harness_error.hpp"
#include "session-log/effective.hpp"

namespace session_engine::harness {

using session_log::EventPayload;
using session_log::LogEvent;

std::int64_t latest_point_before(std::span<const LogEvent> events, std::int64_t seq) {
  const auto effective = session_log::effective_events(events);
  const auto boundaries = session_log::turn_boundaries(effective);
  const auto& turns = boundaries.turns;
  // lower_bound needs `turns` in ascending order and finds the first boundary at or after `seq`,
  // so the one before it is the last strictly earlier. With turns {5, 12, 20} and seq 12 it lands
  // on 12 and gives 5; with seq 3 it lands on begin and gives `boundaries.start`.
  auto after = std::lower_bound(turns.begin(), turns.end(), seq);
  if (after == turns.begin()) return boundaries.start;
  return *std::prev(after);
}

std::optional<std::string> latest_user_message_uuid(std::span<const LogEvent> effective,
                                                    const TranscriptIds& ids) {
  // With no uuids known, no user message can qualify, so the scan is skipped.
  if (ids.empty()) return std::nullopt;
  // The walk runs from the newest event backward. User messages with no uuid are skipped rather
  // than ending the search, so the first hit is the newest message that has one.
  for (auto it = effective.rbegin(); it != effective.rend(); ++it) {
    if (!it->payload.is<EventPayload::UserMessage>()) continue;
    if (auto found = ids.find(it->seq); found != ids.end()) return found->second;
  }
  return std::nullopt;
}

support::Result<CodexRevert> choose_codex_revert(std::span<const LogEvent> events,
                                                 std::optional<std::int64_t> message_seq,
                                                 std::int64_t to_seq,
                                                 std::span<const CodexTurn> turns) {
  const auto effective = session_log::effective_events(events);
  const auto completed = session_log::turn_boundaries(effective).turns;

  CodexRevert revert;
  std::size_t keep = 0;
  std::optional<std::size_t> index;
  if (message_seq) {
    // A thread turn is matched when its client_id equals the message's seq written as decimal
    // text.
    const std::string client_id = std::to_string(*message_seq);
    auto named = std::find_if(turns.begin(), turns.end(),
                              [&](const CodexTurn& turn) { return turn.client_id == client_id; });
    if (named != turns.end()) index = static_cast<std::size_t>(named - turns.begin());
  }
  if (index) {
    // This counts the completed boundaries at or below `to_seq`, the turns the log keeps. With
    // completed {5, 12, 20} and to_seq 12, upper_bound stops at index 2, so upstream turn 2 must
    // be the target's.
    const auto local = static_cast<std::size_t>(
        std::upper_bound(completed.begin(), completed.end(), to_seq) - completed.begin());
    if (*index != local) {
      return support::failure("codex rollback history mismatch: the target opened upstream turn " +
                              std::to_string(*index) + " but " + std::to_string(local) +
                              " turns precede it locally");
    }
    keep = *index;
    revert.by_identity = true;
  } else {
    auto counted = session_log::scan_effective(events, to_seq);
    if (!counted) {
      return support::failure(invalid_rollback_target(counted.error().message()));
    }
    const std::size_t removed = counted.value();
    const std::size_t local = completed.size();
    // Without a named turn, `keep` is derived from the local count, so that count must equal the
    // thread's turn count.
    if (local != turns.size()) {
      return support::failure("codex rollback history mismatch: local log has " +
                              std::to_string(local) + " effective turns but upstream has " +
                              std::to_string(turns.size()));
    }
    if (local < removed)
      return support::failure("codex rollback turn count exceeds the effective history");
    // With 4 local turns and 1 removed, keep is 3: turns 0 to 2 stay, and turn 3's id becomes
    // `from_turn_id`.
    keep = local - removed;
  }
  for (const auto& turn : turns) revert.before.push_back(turn.id);
  revert.after.assign(revert.before.begin(),
                      revert.before.begin() + static_cast<std::ptrdiff_t>(keep));
  // at() throws std::out_of_range when `keep` is not below the number of turns.
  revert.from_turn_id = revert.before.at(keep);
  return revert;
}

}  // namespace session_engine::harness
