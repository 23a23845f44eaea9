#pragma once
// The five registries the router owns and hands to the handlers that take
// them: one of each per daemon, shared by the local listener and the hub, so
// a sign-in started through one can be finished through the other. Each is
// created empty here; the handlers that fill and empty them give them their
// contents. No lock here is held across a wait, except the harness listing's,
// which is one a coroutine waits for without blocking its thread.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/async_mutex.hpp"
#include "support/clock.hpp"
#include "support/url.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

// A codex MCP sign-in waiting for the address the browser landed on.
struct PendingMcpSignIn {
  support::Url redirect_uri;  // codex's listener
  std::string state;         // decoded
  support::Clock::MonotonicTime started_at;
};

// Pending codex MCP sign-ins, by session and server name (byte for byte),
// aged by the router's clock. The lock is held for map work only, never
// across a wait (mcp_sign_ins.hpp).
struct CodexSignIns {
  std::mutex mutex;
  std::map<std::pair<support::Uuid, std::string>, PendingMcpSignIn> pending;
};

// A claude login child waiting for its code (claude_login.cpp).
struct PendingClaudeLogin;

// The pending claude sign-in: at most one for the whole daemon, whichever
// session started it.
struct ClaudeLogins {
  ClaudeLogins();
  ~ClaudeLogins();  // ends a waiting login child

  std::mutex mutex;
  std::unique_ptr<PendingClaudeLogin> pending;  // guarded by `mutex`
  // How long a sign-in waits for its code: a finish after it refuses it, and
  // a timer ends its child then, so no login outlives it unseen.
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(900);
};

// A codex device-code attempt and its codex child (codex_login.cpp).
struct PendingCodexLogin;

// The codex device-code sign-in: at most one attempt waits for the whole
// daemon, and the last attempt's failure is kept for the status.
struct CodexLogins {
  CodexLogins();
  ~CodexLogins();  // ends a waiting attempt's codex child

  std::mutex mutex;
  std::unique_ptr<PendingCodexLogin> pending;  // guarded by `mutex`
  std::optional<std::string> last_error;       // guarded by `mutex`
  // How long an attempt waits for codex to report the user's sign-in.
  std::chrono::steady_clock::duration login_limit = std::chrono::seconds(960);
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
