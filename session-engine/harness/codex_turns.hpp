#pragma once
// The pieces of the codex turn machine that need no actor: the requests'
// params, how an answer or an error of codex is classified, what its error
// texts say about the running turn, and the tasks that send one bounded
// request each and report back to the actor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "codex-agent-sdk/client.hpp"
#include "session-engine/harness/codex_retry.hpp"
#include "session-engine/harness/codex_state.hpp"
#include "session-engine/harness/messages.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// The params of `turn/start` for `message` on thread `thread_id`.
nlohmann::json turn_start_params(const std::string& thread_id, const QueuedCodexMessage& message);

// The params of `turn/steer` of `message` into turn `expected_turn_id`.
nlohmann::json turn_steer_params(const std::string& thread_id, const std::string& expected_turn_id,
                                 const QueuedCodexMessage& message);

// The id under which codex knows a message: its seq in decimal.
std::string client_message_id(std::int64_t message_seq);

// `payload.turn.id` when it is a string.
std::optional<std::string> codex_turn_id(const nlohmann::json& payload);

// The turn id a refusal of codex names after "but found ": the first word
// after it, backticks stripped from both ends; none when no such word is
// left.
std::optional<std::string> reported_turn_id(std::string_view text);

// Whether a refused steer means the message may still run as a turn of its
// own: no turn runs, the turn cannot be steered, or it is another turn.
bool codex_steer_check(std::string_view text);

// The outcome of one codex request: its result, its error's own message, or
// nothing when `bound` passed first.
CodexRequestOutcome classify_request(std::optional<support::Result<nlohmann::json>> answered);

// The outcome of a `turn/start` request, classified as above, except that an
// error of codex's own ("codex error: …") is a rejection and an answer
// without a non-empty `turn.id` a failure.
TurnStartOutcome classify_turn_start(std::optional<support::Result<nlohmann::json>> answered);

// Sends `method` with `params` and waits at most `bound`.
boost::asio::awaitable<CodexRequestOutcome> codex_rpc_with_timeout(
    codex::AppServerClient client, std::string method, nlohmann::json params,
    std::chrono::steady_clock::duration bound);

// The model entries of a `model/list` answer's `data` (an empty list unless
// it is an array), leaving out the entries whose `hidden` is true.
nlohmann::json codex_model_entries(const nlohmann::json& data);

// The model entry of one `model/list` element (nulls for a non-object).
nlohmann::json codex_model_entry(const nlohmann::json& element);

// ---- tasks: each sends one request within `bound` and tells the actor
// what came of it; a gone actor gets nothing.

boost::asio::awaitable<void> codex_turn_start_task(support::WeakActorRef<HarnessMessage> actor,
                                                   codex::AppServerClient client,
                                                   nlohmann::json params,
                                                   std::uint64_t process_generation,
                                                   std::uint64_t request_generation,
                                                   std::chrono::steady_clock::duration bound);

// Sends `method` with `params` within `bound` and reports what came of it to
// the actor as `context`, with its `outcome` filled in. Made for the reports
// below (steer, interrupt, model listing, compaction start).
template <class Report>
boost::asio::awaitable<void> codex_request_task(support::WeakActorRef<HarnessMessage> actor,
                                                codex::AppServerClient client, std::string method,
                                                nlohmann::json params, Report context,
                                                std::chrono::steady_clock::duration bound);

extern template boost::asio::awaitable<void> codex_request_task<CodexSteerFinished>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexSteerFinished, std::chrono::steady_clock::duration);
extern template boost::asio::awaitable<void> codex_request_task<CodexInterrupted>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexInterrupted, std::chrono::steady_clock::duration);
extern template boost::asio::awaitable<void> codex_request_task<CodexModelsListed>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexModelsListed, std::chrono::steady_clock::duration);
extern template boost::asio::awaitable<void> codex_request_task<CodexCompactionStarted>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexCompactionStarted, std::chrono::steady_clock::duration);

}  // namespace session_engine::harness
