#pragma once
// The daemon's answers to codex's questions: approval decisions and calls of
// the in-process tools.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codex-agent-sdk/client.hpp"
#include "session-engine/harness/messages.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace claude {
class SdkMcpServer;
}

namespace session_engine::harness {

// The result codex is sent for an approval decision: `prepared` when the
// caller built one (the answers of a question), else {"decision": "accept"}
// for `allow` and {"decision": "cancel"} for a denial.
nlohmann::json codex_approval_result(bool allow, std::optional<nlohmann::json> prepared);

// Runs codex's `item/tool/call` request `id` with `params` on the in-process
// tools of `servers`, however long the tool takes, then writes the answer
// to codex within `bound`. A failed write logs WARN "failed to answer a codex
// tool call"; a write that outlasts `bound` logs the same and tells the actor
// `CodexToolCallUnanswered` for `generation`, which stops that process.
boost::asio::awaitable<void> answer_codex_tool_call(support::WeakActorRef<HarnessMessage> actor,
                                                    codex::AppServerClient client,
                                                    std::shared_ptr<claude::SdkMcpServer> servers,
                                                    std::string session_id, nlohmann::json id,
                                                    nlohmann::json params, std::uint64_t generation,
                                                    std::chrono::steady_clock::duration bound);

}  // namespace session_engine::harness
