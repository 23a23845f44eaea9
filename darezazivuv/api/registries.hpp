#pragma once
// The five registries the router owns and hands to the handlers that take
// them: one of each per daemon, shared by the local listener and the hub, so
// a sign-in started through one can be finished through the other. Each is
// created empty here; the handlers that fill and empty them give them their
// contents.

#include <mutex>

#include "support/async_mutex.hpp"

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

// The state of each harness's last update.
struct HarnessUpdates {
  std::mutex mutex;
};

// The agent programs found on this host with their versions. Finding them
// runs programs, so the lock is one a coroutine waits for without blocking
// its thread.
struct InstalledHarnesses {
  support::AsyncMutex mutex;
};

}  // namespace darezazivuv::api
