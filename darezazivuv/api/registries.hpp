#pragma once
// The five registries the router owns and hands to the handlers that take
// them: one of each per daemon, shared by the local listener and the hub, so
// a sign-in started through one can be finished through the other. Each is
// created empty here; the handlers that fill and empty them give them their
// contents. No lock here is held across a wait, except the harness listing's,
// which is one a coroutine waits for without blocking its thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/async_mutex.hpp"
#include "support/clock.hpp"

namespace darezazivuv::api {

// Pending MCP sign-ins, by session and server.
struct CodexSignIns {
  std::mutex mutex;
};

// Pending claude sign-ins.
struct ClaudeLogins {
  std::mutex mutex;
};

// Pending codex device-code sign-ins.
struct CodexLogins {
  std::mutex mutex;
};

// What the last update of one harness came to since the daemon started.
struct HarnessUpdateIdle {};
struct HarnessUpdateRunning {};
struct HarnessUpdateDone {
  std::string output;                 // what the updater printed
  std::optional<std::string> before;  // version words around the run, when known
  std::optional<std::string> after;
};
struct HarnessUpdateFailed {
  std::string output;  // what the updater printed, or why it did not run
};
using HarnessUpdateState =
    std::variant<HarnessUpdateIdle, HarnessUpdateRunning, HarnessUpdateDone, HarnessUpdateFailed>;

// The state of each harness's last update: one slot per harness, each lock
// held only to read or replace its state.
struct HarnessUpdates {
  struct Slot {
    std::mutex mutex;
    HarnessUpdateState state;  // guarded by `mutex`
  };
  Slot claude;
  Slot codex;
  // How long an updater may run before it is killed and the run failed.
  std::chrono::steady_clock::duration run_limit = std::chrono::seconds(300);
};

// The agent programs found on this host with their versions, as the last
// probe found them. Finding them runs programs, so the lock is held across
// the probe: requests that come meanwhile wait and take its result.
struct InstalledHarnesses {
  struct Listing {
    support::Clock::MonotonicTime taken_at;  // when the probe ended
    // (agent name, trimmed version text), in probe order, one per program
    // that answered.
    std::vector<std::pair<std::string, std::string>> entries;
  };
  support::AsyncMutex mutex;
  std::optional<Listing> listing;  // guarded by `mutex`
};

}  // namespace darezazivuv::api
