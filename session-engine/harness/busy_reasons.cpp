/*
 * Reads an actor's busy conditions in a single call and turns them into text reasons. busy_state
 * takes its values from the tracker, the codex queue and the pending tables. busy_reasons walks a
 * fixed table, so the reasons always come out in table order.
 */
#include "session-engine/harness/busy_reasons.hpp"

#include "session-engine/harness/harness_actor.hpp"

namespace session_engine::harness {

std::vector<std::string_view> busy_reasons(const BusyState& state) {
  // The order of this table is the order of the returned reasons.
  const std::pair<bool, std::string_view> tests[] = {
      {state.turn_active, kBusyTurnActive},
      {state.codex_turn_or_queue, kBusyCodexTurn},
      {state.codex_compacting, kBusyCodexCompaction},
      {state.approvals_pending, kBusyApprovals},
      {state.control_requests_pending, kBusyControlRpcs},
      {state.compacting, kBusyCompacting},
      {state.background_tasks, kBusyBackgroundTasks},
  };
  std::vector<std::string_view> reasons;
  for (const auto& [holds, text] : tests) {
    if (holds) reasons.push_back(text);
  }
  return reasons;
}

BusyState HarnessActor::busy_state() const {
  BusyState state;
  state.turn_active = tracker_.turn_active;
  // A codex message counts as busy while it is in flight and also while it merely waits in the
  // queue.
  state.codex_turn_or_queue = codex_in_flight_.has_value() || !codex_queue_.empty();
  state.codex_compacting = codex_compacting_;
  state.compacting = tracker_.compacting;
  state.background_tasks = !tracker_.background_tasks.empty();
  state.approvals_pending = !pending_approvals_.empty();
  // A question or a measurement only reads: losing its answer to a reap or
  // a restart costs nothing.
  for (const auto kind : control_waiters_.purposes()) {
    // One waiter whose purpose counts is enough to set the flag. If no waiter counts, or there are
    // none, it stays false.
    if (counts_as_busy(kind)) state.control_requests_pending = true;
  }
  return state;
}

}  // namespace session_engine::harness
