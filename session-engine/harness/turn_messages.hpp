#pragma once
// The messages that put a user's message into a session and run codex turns:
// sending content, interrupting, the codex side requests (models, terminals,
// context usage, compaction), and the reports of the tasks that send codex's
// requests on the actor's behalf.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codex-agent-sdk/client.hpp"
#include "session-engine/harness/codex_state.hpp"
#include "session-log/event.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// A user's message for the agent. Answered with its `user_message` event as
// appended, or an error; for codex the answer may wait until codex has taken
// the message into a turn.
struct SendContent {
  nlohmann::json content;  // a text or content blocks, uploads block included
  std::vector<session_log::UserUpload> uploads;
  std::optional<std::string> author;
  // Codex only: keep the message for a turn of its own instead of steering it
  // into the running turn.
  bool queue = false;
  SendReply reply;
};

// Stops the running turn.
struct Interrupt {
  support::Reply<support::Result<void>> reply;
};

// ---- what a task learned from one bounded codex request

struct CodexAnswered {
  nlohmann::json result;
};
struct CodexFailed {
  std::string message;  // the request error's own message, without causes
};
struct CodexTimedOut {};
using CodexRequestOutcome = std::variant<CodexAnswered, CodexFailed, CodexTimedOut>;

// ---- turn start

struct TurnStarted {
  std::string turn_id;
};
// Codex answered the request with an error.
struct TurnRejected {
  std::string message;
};
// Any other failure, an answer without a turn id included.
struct TurnFailed {
  std::string message;
};
struct TurnTimedOut {};
using TurnStartOutcome = std::variant<TurnStarted, TurnRejected, TurnFailed, TurnTimedOut>;

// The report of the turn/start task of dispatch `request_generation` on the
// process of `process_generation`.
struct CodexTurnStartFinished {
  TurnStartOutcome outcome;
  std::uint64_t process_generation = 0;
  std::uint64_t request_generation = 0;
};

// The report of a turn/steer task; carries the send's held answer.
struct CodexSteerFinished {
  QueuedCodexMessage message;
  std::string expected_turn_id;
  session_log::LogEvent event;  // the message's `user_message`
  std::uint64_t process_generation = 0;
  SendReply reply;
  bool retried = false;  // this steer already named a corrected turn id
  CodexRequestOutcome outcome;
};

// The report of a turn/interrupt task.
struct CodexInterrupted {
  std::optional<support::Reply<support::Result<void>>> reply;
  CodexRequestOutcome outcome;
  std::uint64_t process_generation = 0;
  bool resend = false;  // this request already named the turn codex reported
};

// The answer to codex's tool call `request_id` (its id as text) could not be
// written to the process of `generation` within the delivery bound.
struct CodexToolCallUnanswered {
  std::uint64_t generation = 0;
  std::string request_id;
};

// ---- codex side requests

// The running codex client and its thread, for requests sent from outside.
struct CodexAccess {
  codex::AppServerClient client;
  std::string thread_id;
};
struct CodexHandle {
  support::Reply<support::Result<CodexAccess>> reply;
};

// The models codex offers: an array of model entries. (A JSON value is
// wrapped: an ask's answer type must not be constructible from anything.)
struct CodexModels {
  nlohmann::json entries;
};
struct ListCodexModels {
  support::Reply<support::Result<CodexModels>> reply;
};
struct CodexModelsListed {
  CodexRequestOutcome outcome;
  std::uint64_t generation = 0;
  support::Reply<support::Result<CodexModels>> reply;
};

// Stops the background terminal codex started as item `item_id`.
struct StopCodexTerminal {
  std::string item_id;
  support::Reply<support::Result<void>> reply;
};

// How full codex's context is, from its last token usage ({} before any).
struct CodexContextUsage {
  nlohmann::json figures;
};
struct GetCodexContextUsage {
  support::Reply<CodexContextUsage> reply;
};

// Compacts the codex thread; answered once codex has accepted or refused.
struct Compact {
  support::Reply<support::Result<void>> reply;
};
struct CodexCompactionStarted {
  CodexRequestOutcome outcome;
  std::uint64_t generation = 0;
  std::uint64_t compaction_generation = 0;
  support::Reply<support::Result<void>> reply;
};

}  // namespace session_engine::harness
