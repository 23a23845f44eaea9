// What codex sends unasked: notifications keep the turn bookkeeping in step
// and become log events through the transcoder; its requests are approvals
// (recorded, answered when a person decides), tool calls (answered by a task)
// or refused, so that codex never waits for an answer that will not come.

#include <algorithm>
#include <utility>

#include "claude-agent-sdk/decode.hpp"
#include "codex-agent-sdk/request_id.hpp"
#include "session-engine/codex_dynamic_tools.hpp"
#include "session-engine/harness/answers.hpp"
#include "session-engine/harness/codex_turns.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/transcode/notifications.hpp"
#include "session-engine/transcode/server_requests.hpp"
#include "session-engine/transcode/turn_input.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;

// JSON-RPC "method not found". It answers codex requests that no handler here takes.
constexpr std::int64_t kMethodNotFound = -32601;
constexpr const char* kUnsupported = "unsupported by fernhollow";

// `params.item.type` when it is a string, else "".
std::string item_type(const nlohmann::json& params) {
  // Example: `{"item":{"type":"userMessage"}}` gives "userMessage"; a non-object params, a missing
  // item, or a numeric type gives "".
  if (!params.is_object()) return {};
  auto item = params.find("item");
  if (item == params.end() || !item->is_object()) return {};
  auto type = item->find("type");
  return type != item->end() && type->is_string() ? type->get<std::string>() : std::string();
}

// The client id of a "userMessage" item that `item/started` reports.
std::optional<std::string> shown_client_id(const nlohmann::json& params) {
  if (item_type(params) != "userMessage") return std::nullopt;
  // `item_type` has already proven that "item" is present and is an object.
  const auto& item = params["item"];
  auto id = item.find("clientId");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Context usage figures from codex's {"totalTokens", "maxTokens",
// "percentage"}: members that are absent or of another type are absent.
claude::ContextUsage usage_figures(const nlohmann::json& value) {
  // Example: `{"totalTokens":1200,"maxTokens":8000,"percentage":15}` fills all three. A
  // `totalTokens` of -5 is not unsigned and stays absent. `percentage` accepts any number.
  claude::ContextUsage usage;
  if (!value.is_object()) return usage;
  if (auto it = value.find("percentage"); it != value.end() && it->is_number()) {
    usage.percentage = it->get<double>();
  }
  if (auto it = value.find("totalTokens"); it != value.end() && it->is_number_unsigned()) {
    usage.total_tokens = it->get<std::uint64_t>();
  }
  if (auto it = value.find("maxTokens"); it != value.end() && it->is_number_unsigned()) {
    usage.max_tokens = it->get<std::uint64_t>();
  }
  return usage;
}

}  // namespace

// Maps an id from an approval event back to the JSON id codex sent, as stored by
// `handle_codex_request`. An unknown id is parsed as an integer.
nlohmann::json HarnessActor::codex_request_json_id(const std::string& request_id) const {
  if (auto it = codex_request_ids_.find(request_id); it != codex_request_ids_.end())
    return it->second;
  return codex::parse_i64(request_id);
}

awaitable<support::Result<void>> HarnessActor::answer_codex_approval(
    const std::string& request_id, bool allow, std::optional<nlohmann::json> prepared) {
  CO_TRY(auto client, codex_client());
  nlohmann::json id = codex_request_json_id(request_id);
  auto responding =
      client.respond(std::move(id), codex_approval_result(allow, std::move(prepared)));
  CO_TRY(co_await std::move(responding));
  // The mapping is erased only after a successful response, so a failed answer keeps the id for
  // another try.
  codex_request_ids_.erase(request_id);
  co_return support::success();
}

awaitable<void> HarnessActor::accept_codex_approval(const std::string& request_id) {
  auto answering = support::within(config_.delivery_bound,
                                   answer_codex_approval(request_id, true, std::nullopt));
  auto answered = co_await std::move(answering);
  // An empty `answered` means the time bound ran out. A value holding an error means delivery
  // failed. Either way codex would wait for an answer, so the actor gives up on it.
  if (answered && *answered) co_return;
  const std::string session_text = config_.session_id.to_string();
  if (answered) {
    kLog.warn(
        "failed to accept a codex approval request",
        {{"session_id", session_text}, {"request_id", request_id}, {"err", answered->error()}});
    co_await give_up_on_codex("approval response delivery failed");
  } else {
    kLog.warn("timed out accepting a codex approval request",
              {{"session_id", session_text}, {"request_id", request_id}});
    co_await give_up_on_codex("approval response delivery timed out");
  }
}

awaitable<void> HarnessActor::on(CodexMessage message) {
  // An item of a process that has since been stopped or replaced: a request
  // of it goes unanswered, that process is gone.
  if (message.generation != process_generation_) co_return;
  if (auto* notification = std::get_if<codex::ServerNotification>(&message.message)) {
    auto handling = handle_codex_notification(std::move(*notification));
    co_await std::move(handling);
  } else {
    auto handling =
        handle_codex_request(std::move(std::get<codex::ServerRequest>(message.message)));
    co_await std::move(handling);
  }
}

// The turn bookkeeping for `turn/started`, `item/started` and `turn/completed` runs before the
// translator check, so it works without a translator. Events are then persisted in order. The
// first persistence failure blocks later turns, cuts this one short and returns, so usage
// publishing and turn completion are skipped. Turn completion runs last, after its result event is
// in the log.
awaitable<void> HarnessActor::handle_codex_notification(codex::ServerNotification notification) {
  const std::string session_text = config_.session_id.to_string();
  const std::string& method = notification.method;
  const nlohmann::json& params = notification.params;
  SUPPORT_LOG(kLog, support::log::Level::trace, "codex notification",
              {{"session_id", session_text}, {"method", method}, {"item_type", item_type(params)}});

  std::optional<std::string> completed_turn;
  // Captured before transcoding so that the completed turn's result event can be keyed below.
  if (method == "turn/completed") completed_turn = codex_turn_id(params);
  if (method == "turn/started") {
    if (auto turn = codex_turn_id(params)) {
      codex_turn_id_ = *turn;
      codex_turn_started_ = true;
      // An interrupt requested before the turn id was known is sent now that `turn/started` names
      // the turn, and it is sent only once.
      if (std::exchange(codex_interrupt_held_, false)) {
        kLog.debug("delivering a held codex interrupt",
                   {{"session_id", session_text}, {"turn_id", *turn}});
        // Nobody waits for it: a failure to send it is dropped.
        spawn_codex_interrupt(*turn, std::nullopt, /*resend=*/false);
      }
    }
  }
  if (method == "item/started") {
    // Seeing the user-message item proves delivery. Removing the entry stops the steer report and
    // turn completion from failing it.
    if (auto client_id = shown_client_id(params)) undelivered_.erase(*client_id);
  }
  if (!codex_translator_) co_return;

  transcode::Events events = transcode::transcode_notification(*codex_translator_, method, params);
  std::optional<nlohmann::json> usage;
  // Read from the translator after `transcode_notification` has seen this notification. An absent
  // value becomes JSON null.
  if (method == "thread/tokenUsage/updated")
    usage = codex_translator_->token_usage.value_or(nullptr);

  for (const auto& object : events) {
    claude::Event event = claude::decode_event(object);
    std::optional<std::string> key;
    // Only the result event of a completed turn is keyed, for example "codex-turn-completed:t1".
    // All other events are ingested without a key.
    if (completed_turn && std::holds_alternative<claude::ResultEvent>(event)) {
      key = "codex-turn-completed:" + *completed_turn;
    }
    auto ingesting = ingest_driver_event(std::move(event), std::move(key));
    if (auto ingested = co_await std::move(ingesting); !ingested) {
      kLog.warn("failed to persist Codex event; blocking further turns",
                {{"session_id", session_text}, {"err", ingested.error()}});
      // From here on `dispatch_codex_turn` refuses every later turn.
      persistence_blocked_ = ingested.error().message();
      co_await cut_turn_short("Codex canonical event persistence failed");
      co_return;
    }
  }
  if (usage) {
    publish_usage_update(usage_figures(transcode::context_usage(*usage)));
    codex_token_usage_ = std::move(*usage);
  }
  if (method == "turn/completed") {
    auto completing = complete_codex_turn(completed_turn);
    co_await std::move(completing);
  }
}

// Clears all per-turn state before dispatching again, so the dispatch sees no turn running. It
// answers any parked sender with success, fails steered messages accepted into this turn that
// never appeared, drops queued messages an interrupt cancelled, and then starts the next queued
// message.
awaitable<void> HarnessActor::complete_codex_turn(std::optional<std::string> turn_id) {
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("codex turn completed", {{"session_id", session_text},
                                      {"turn_id", turn_id.value_or("")},
                                      {"queued", static_cast<std::uint64_t>(codex_queue_.size())}});
  if (auto held = std::exchange(pending_turn_reply_, std::nullopt))
    held->reply.send(std::move(held->event));
  codex_request_task_.abort();
  codex_in_flight_.reset();
  codex_failure_reason_.reset();
  codex_turn_id_.reset();
  codex_compacting_ = false;
  codex_turn_started_ = false;
  codex_interrupt_held_ = false;

  // Example: with entries a (t1, accepted), b (t1, not accepted) and c (t2, accepted), completing
  // t1 fails only a. b and c stay in `undelivered_`.
  if (turn_id) {
    std::vector<std::int64_t> unseen;
    for (auto it = undelivered_.begin(); it != undelivered_.end();) {
      if (it->second.accepted && it->second.turn_id == *turn_id) {
        unseen.push_back(it->second.message_seq);
        it = undelivered_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto seq : unseen) {
      auto recording = persist_message_failure(
          seq, "the turn ended before codex showed the message to the model");
      co_await std::move(recording);
    }
  }

  // Taken with `exchange`, so the interrupt's list is applied once. Messages it does not list keep
  // their queue order, and each dropped one gets a persisted failure.
  if (auto cancelled = std::exchange(codex_interrupted_seqs_, std::nullopt)) {
    std::vector<std::int64_t> dropped;
    std::deque<QueuedCodexMessage> kept;
    for (auto& queued : codex_queue_) {
      const bool listed =
          std::find(cancelled->begin(), cancelled->end(), queued.message_seq) != cancelled->end();
      if (listed) {
        dropped.push_back(queued.message_seq);
      } else {
        kept.push_back(std::move(queued));
      }
    }
    codex_queue_ = std::move(kept);
    for (const auto seq : dropped) {
      auto recording =
          persist_message_failure(seq, "the turn was interrupted before this message was sent");
      co_await std::move(recording);
    }
  }

  // A failure to start the next message goes to the retry timer.
  auto dispatching = dispatch_codex_turn();
  if (auto dispatched = co_await std::move(dispatching); !dispatched) {
    kLog.warn("failed to start queued codex turn",
              {{"session_id", session_text}, {"err", dispatched.error()}});
    schedule_codex_retry();
  }
}

// Tool calls are answered by a spawned task. Requests that the transcoder turns into events are
// recorded and wait for a person's decision. Everything else is refused with `kMethodNotFound`, so
// codex never waits indefinitely.
awaitable<void> HarnessActor::handle_codex_request(codex::ServerRequest request) {
  const std::string session_text = config_.session_id.to_string();
  if (request.method == "item/tool/call") {
    auto client = codex_client();
    // Without a running process, the tool call is logged and left unanswered.
    if (!client) {
      kLog.warn("codex process ended before a tool call",
                {{"session_id", session_text}, {"err", client.error()}});
      co_return;
    }
    support::spawn_task(
        executor_, answer_codex_tool_call(self_, std::move(client).value(), sdk_mcp_, session_text,
                                          std::move(request.id), std::move(request.params),
                                          process_generation_, config_.delivery_bound));
    co_return;
  }

  transcode::Events events;
  if (codex_translator_) {
    events = transcode::transcode_server_request(*codex_translator_, request.id, request.method,
                                                 request.params);
  }
  if (!events.empty()) {
    // Answered when a person decides, under the id exactly as codex sent it.
    codex_request_ids_[dynamic_tool_call_id(request.id)] = request.id;
    for (const auto& object : events) {
      auto ingesting = ingest_driver_event(claude::decode_event(object));
      if (auto ingested = co_await std::move(ingesting); !ingested) {
        kLog.warn("failed to persist Codex approval request",
                  {{"session_id", session_text}, {"err", ingested.error()}});
        persistence_blocked_ = ingested.error().message();
        co_await cut_turn_short("Codex approval persistence failed");
        co_return;
      }
    }
    co_return;
  }

  kLog.warn("rejecting unsupported codex request",
            {{"session_id", session_text}, {"method", request.method}});
  auto client = codex_client();
  if (!client) {
    kLog.warn("codex process ended before request rejection",
              {{"session_id", session_text}, {"err", client.error()}});
    co_return;
  }
  // The refusal is bounded by `delivery_bound`. A timeout or a delivery failure makes the actor
  // give up on codex.
  auto rejecting = support::within(
      config_.delivery_bound,
      client.value().respond_error(std::move(request.id), kMethodNotFound, kUnsupported));
  auto rejected = co_await std::move(rejecting);
  if (rejected && *rejected) co_return;
  if (!rejected) {
    kLog.warn("timed out rejecting codex request", {{"session_id", session_text}});
    co_await give_up_on_codex("codex response delivery timed out");
  } else {
    kLog.warn("failed to reject codex request",
              {{"session_id", session_text}, {"err", rejected->error()}});
    co_await give_up_on_codex("codex response delivery failed");
  }
}

// The tool-call task could not deliver its answer in time. Only the current process is given up
// on.
awaitable<void> HarnessActor::on(CodexToolCallUnanswered report) {
  if (report.generation != process_generation_) co_return;
  co_await give_up_on_codex("codex tool call answer delivery timed out");
}

}  // namespace session_engine::harness
