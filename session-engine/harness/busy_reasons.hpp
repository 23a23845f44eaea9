#pragma once
// Why a session cannot be treated as idle: what the restart answers, and what
// keeps the idle reap, a re-import and a respawn for new settings away from a
// process that is still doing something.

#include <string_view>
#include <vector>

namespace session_engine::harness {

inline constexpr std::string_view kBusyTurnActive = "turn active";
inline constexpr std::string_view kBusyCodexTurn = "codex turn active or queued";
inline constexpr std::string_view kBusyCodexCompaction = "codex compaction in flight";
inline constexpr std::string_view kBusyApprovals = "unanswered approvals";
inline constexpr std::string_view kBusyControlRpcs = "control rpcs in flight";
inline constexpr std::string_view kBusyCompacting = "compacting";
inline constexpr std::string_view kBusyBackgroundTasks = "background tasks running";

// The parts of an actor's state that make it busy, read in one moment.
struct BusyState {
  bool turn_active = false;               // the agent runs a turn
  bool codex_turn_or_queue = false;       // a codex message is in flight or queued
  bool codex_compacting = false;          // a codex compaction request runs
  bool approvals_pending = false;         // a permission request waits for its answer
  bool control_requests_pending = false;  // a control request other than a question or
                                          // a measurement waits for claude's answer
  bool compacting = false;                // the agent reported that it compacts
  bool background_tasks = false;          // the agent has background tasks running
};

// The reasons that hold, in the order above; empty means idle.
std::vector<std::string_view> busy_reasons(const BusyState& state);

}  // namespace session_engine::harness
