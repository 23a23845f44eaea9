/*
 * Builds the results codex is sent for approval decisions and answers codex's in-process tool
 * calls. A tool call runs to completion first, and only the write of its answer is bounded. A
 * write that fails is logged. A write that outlasts the bound is also reported to the harness
 * actor, tagged with the process generation.
 */
#include "session-engine/harness/answers.hpp"

#include <utility>

#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "session-engine/codex_dynamic_tools.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

nlohmann::json codex_approval_result(bool allow, std::optional<nlohmann::json> prepared) {
  if (prepared) return std::move(*prepared);
  // With no prepared result, allow=true yields {"decision":"accept"} and allow=false yields
  // {"decision":"cancel"}.
  return {{"decision", allow ? "accept" : "cancel"}};
}

boost::asio::awaitable<void> answer_codex_tool_call(support::WeakActorRef<HarnessMessage> actor,
                                                    codex::AppServerClient client,
                                                    std::shared_ptr<claude::SdkMcpServer> servers,
                                                    std::string session_id, nlohmann::json id,
                                                    nlohmann::json params, std::uint64_t generation,
                                                    std::chrono::steady_clock::duration bound) {
  // The text form is taken before id is moved into respond, so the log and the unanswered message
  // can still name the request.
  const std::string request_text = dynamic_tool_call_id(id);
  auto calling = answer_dynamic_tool_call(*servers, id, std::move(params));
  nlohmann::json result = co_await std::move(calling);
  // The bound covers only the write of the answer, not the tool call awaited above.
  auto responding = support::within(bound, client.respond(std::move(id), std::move(result)));
  auto sent = co_await std::move(responding);
  // The outer optional is empty on timeout; the inner result tells whether the write itself
  // succeeded.
  if (sent && *sent) co_return;
  kLog.warn("failed to answer a codex tool call",
            {{"session_id", session_id}, {"request_id", request_text}});
  // A write that ended with an error is only logged; only a timeout goes on to stop the process.
  if (sent) co_return;
  // A write that never ended may have left codex waiting mid-line: the
  // process is stopped, as after every other delivery that timed out.
  auto told = actor.tell(CodexToolCallUnanswered{generation, request_text});
  (void)co_await std::move(told);
}

}  // namespace session_engine::harness
