#pragma once
// The messages of the per-session actor: what clients ask of it, what the
// agent's pumps tell it, and the reports of its own tasks.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "claude-agent-sdk/pumps.hpp"
#include "session-engine/harness/control_messages.hpp"
#include "session-engine/harness/codex_messages.hpp"
#include "session-engine/harness/lifecycle_messages.hpp"
#include "session-engine/harness/settings_messages.hpp"
#include "session-engine/harness/rollback_messages.hpp"
#include "session-engine/harness/turn_messages.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// Makes sure an agent process runs; answers the start's outcome.
struct EnsureStarted {
  support::Reply<support::Result<void>> reply;
};

// An in-process MCP server's answer to the `mcp_message` control request
// `request_id` of process `generation`, to be written to claude.
struct DeliverMcpResponse {
  std::string request_id;
  nlohmann::json response;
  std::uint64_t generation = 0;
};

// Every message the actor takes, one per line so that each area of the
// harness adds its own without touching the others' lines. Each alternative
// has a handler `HarnessActor::on(T)`.
using HarnessMessage = std::variant<
    // starting on demand
    EnsureStarted,
    // the claude output pump
    claude::ClaudeEvent,
    claude::DriverEnded,
    // claude control requests, approvals and SDK MCP calls
    DeliverMcpResponse,
    ControlRpc,
    ControlTimedOut,
    RespondApproval,
    // codex process and turns
    CodexMessage,
    RetryCodexTurn,
    // sending content, codex turns, side requests and interrupts
    SendContent,
    CodexTurnStartFinished,
    CodexSteerFinished,
    CodexToolCallUnanswered,
    CodexHandle,
    ListCodexModels,
    CodexModelsListed,
    StopCodexTerminal,
    GetCodexContextUsage,
    Compact,
    CodexCompactionStarted,
    Interrupt,
    CodexInterrupted,
    // lifecycle, settings and snapshot
    ReapIfIdle,
    Restart,
    AttachState,
    SetProvider,
    SetKeepAlive,
    SetSkipPermissions,
    SetCodexModel,
    SetCodexMcpServers,
    RespawnWhenIdle,
    SetEffort,
    // rollback, transcript watcher and re-import
    RollbackPoints,
    PlanRollback,
    RollbackTo,
    StartWatcher,
    WatcherTick,
    Reimport,
    ReimportFinished
    >;

}  // namespace session_engine::harness
