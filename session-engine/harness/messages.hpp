#pragma once
// The messages of the per-session actor: what clients ask of it, what the
// agent's pumps tell it, and the reports of its own tasks.

#include <variant>

#include "claude-agent-sdk/pumps.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// Makes sure an agent process runs; answers the start's outcome.
struct EnsureStarted {
  support::Reply<support::Result<void>> reply;
};

using HarnessMessage = std::variant<EnsureStarted, claude::ClaudeEvent, claude::DriverEnded>;

}  // namespace session_engine::harness
