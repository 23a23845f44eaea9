#pragma once
// The messages about the agent process's life and about attaching clients.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "session-engine/harness/live_update.hpp"
#include "session-log/import/snapshot.hpp"
#include "support/actor.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// What an idle reap did.
struct Reaped {};  // the process was retired
struct Held {      // the process keeps running
  std::string reason;
};
struct NotRunning {};  // there was no process
using ReapOutcome = std::variant<Reaped, Held, NotRunning>;

// Retires the process when the session is not busy and has been idle for at
// least `idle_after`.
struct ReapIfIdle {
  std::chrono::nanoseconds idle_after{0};
  support::Reply<ReapOutcome> reply;
};

// What a restart did.
struct Restarted {};
struct Busy {  // refused: the reasons the session is busy, nothing changed
  std::vector<std::string> reasons;
};
using RestartOutcome = std::variant<Restarted, Busy>;

// Replaces the process with a fresh one; `force` also replaces a busy one.
struct Restart {
  bool force = false;
  support::Reply<support::Result<RestartOutcome>> reply;
};

// The session's live state for one attaching client, all of one moment: the
// client receives every live update sent after the snapshot and none that it
// already holds.
struct AttachSnapshot {
  session_log::import::SessionSnapshot snapshot;
  support::BroadcastReceiver<LiveUpdate> updates;
  bool turn_active = false;
};

struct AttachState {
  support::Reply<support::Result<AttachSnapshot>> reply;
};

}  // namespace session_engine::harness
