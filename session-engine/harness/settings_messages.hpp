#pragma once
// The messages that change an open session's settings. Each answers once the
// change is durable (or refused) and the running process has been dealt with.

#include <optional>
#include <string>
#include <utility>

#include "session-engine/provider/config.hpp"
#include "session-log/catalog/mcp.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// The provider a session runs on: its name in the providers file, and its
// configuration.
using SessionProvider = std::pair<std::string, provider::ProviderConfig>;

// Moves the session to `provider` (absent: the agent program's own sign-in)
// and `model` (absent: kept when the provider offers it, else its default).
struct SetProvider {
  std::optional<SessionProvider> provider;
  std::optional<std::string> model;
  support::Reply<support::Result<void>> reply;
};

struct SetKeepAlive {
  bool keep_alive = false;
  support::Reply<support::Result<void>> reply;
};

struct SetSkipPermissions {
  bool skip_permissions = false;
  support::Reply<support::Result<void>> reply;
};

// Changes the model of a codex session.
struct SetCodexModel {
  std::string model;
  support::Reply<support::Result<void>> reply;
};

// Replaces the session's MCP servers (by name; empty removes them all).
struct SetCodexMcpServers {
  session_log::McpServers servers;
  support::Reply<support::Result<void>> reply;
};

// Marks a running process for replacement, because a setting did not reach
// it live, and replaces it now if the session is idle (else before the next
// message is delivered). The answer only says the check ran.
struct RespawnWhenIdle {
  std::optional<support::Reply<bool>> reply;
};

// Sets (or clears) the reasoning effort. The answer carries the effort when
// the caller is to apply it to the running claude process itself.
struct SetEffort {
  std::optional<std::string> effort;
  support::Reply<support::Result<std::optional<std::string>>> reply;
};

}  // namespace session_engine::harness
