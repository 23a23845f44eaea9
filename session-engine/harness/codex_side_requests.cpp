// Requests about a codex session beside its turns: its client and thread,
// the models codex offers, the stop of a background terminal, the context
// usage, and a manual compaction. The two that may take long run as tasks
// and hand the caller's answer on with their report.

#include <utility>

#include "claude-agent-sdk/decode.hpp"
#include "session-engine/harness/codex_turns.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/transcode/items.hpp"
#include "session-engine/transcode/turn_input.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;
// Sent when the config has no upstream session id, which every thread request needs as its
// `threadId`.
constexpr const char* kNoThread = "codex session has no thread id";

// Makes sure codex runs and gives its client: what every side request needs
// before it can ask codex anything.
awaitable<support::Result<codex::AppServerClient>> started_codex_client(HarnessActor& actor) {
  // A start error is returned as it stands, and the client is read only after the start succeeded.
  auto starting = actor.ensure_started();
  CO_TRY(co_await std::move(starting));
  co_return actor.codex_client();
}
}  // namespace

// The checks run in order: driver, then start, then thread id. The caller gets the client together
// with the thread id to talk to codex itself.
awaitable<void> HarnessActor::on(CodexHandle message) {
  if (config_.driver != Driver::codex) {
    message.reply.send(support::failure("not a codex session"));
    co_return;
  }
  auto starting = started_codex_client(*this);
  auto client = co_await std::move(starting);
  if (!client) {
    message.reply.send(support::failure(std::move(client).error()));
    co_return;
  }
  if (!config_.upstream_session_id) {
    message.reply.send(support::failure(kNoThread));
    co_return;
  }
  message.reply.send(CodexAccess{std::move(client).value(), *config_.upstream_session_id});
}

awaitable<void> HarnessActor::on(ListCodexModels message) {
  // The reply is moved out first so it can be checked after the start is awaited; if the caller
  // has gone by then, no request is spawned.
  auto reply = std::move(message.reply);
  if (config_.driver != Driver::codex) {
    reply.send(support::failure("codex model/list requires a codex session"));
    co_return;
  }
  auto starting = started_codex_client(*this);
  auto client = co_await std::move(starting);
  if (reply.closed()) co_return;
  if (!client) {
    reply.send(support::failure(std::move(client).error()));
    co_return;
  }
  // The context holds the process generation at spawn time and carries the reply, so the answer is
  // sent from the `CodexModelsListed` handler. Unlike compaction, this task is kept in no slot.
  CodexModelsListed context{CodexTimedOut{}, process_generation_, std::move(reply)};
  support::spawn_task(executor_,
                      codex_request_task(self_, std::move(client).value(), "model/list",
                                         nlohmann::json::object(), std::move(context),
                                         config_.delivery_bound));
}

awaitable<void> HarnessActor::on(CodexModelsListed report) {
  // The process was replaced while the request ran, so its outcome no longer describes the current
  // codex.
  if (report.generation != process_generation_) {
    report.reply.send(support::failure("Codex process changed during model/list"));
    co_return;
  }
  if (std::holds_alternative<CodexTimedOut>(report.outcome)) {
    // A codex that leaves a side request unanswered is taken as hung.
    static constexpr const char* kTimedOut = "codex model/list timed out";
    co_await give_up_on_codex(kTimedOut);
    report.reply.send(support::failure(kTimedOut));
    co_return;
  }
  if (const auto* failed = std::get_if<CodexFailed>(&report.outcome)) {
    report.reply.send(support::failure("codex model/list failed: " + failed->message));
    co_return;
  }
  const auto& result = std::get<CodexAnswered>(report.outcome).result;
  // A result that is not an object, or one lacking `data`, passes null JSON to
  // `codex_model_entries`.
  const nlohmann::json data =
      result.is_object() ? result.value("data", nlohmann::json()) : nlohmann::json();
  report.reply.send(CodexModels{codex_model_entries(data)});
}

// `codex_client()` is used without `ensure_started`, so a codex that is not running is answered
// with the client's error. In each bounded request, an empty outer result means the bound ran out,
// and a failed inner result is codex's own error.
awaitable<void> HarnessActor::on(StopCodexTerminal message) {
  touch_activity();
  auto client = codex_client();
  if (!client) {
    message.reply.send(support::failure(std::move(client).error()));
    co_return;
  }
  if (!config_.upstream_session_id) {
    message.reply.send(support::failure(kNoThread));
    co_return;
  }
  const std::string thread_id = *config_.upstream_session_id;
  auto listing = support::within(
      config_.delivery_bound,
      client.value().request("thread/backgroundTerminals/list", {{"threadId", thread_id}}));
  auto listed = co_await std::move(listing);
  if (!listed) {
    message.reply.send(support::failure("codex thread/backgroundTerminals/list timed out"));
    co_return;
  }
  if (!*listed) {
    message.reply.send(support::failure(std::move(*listed).error()));
    co_return;
  }
  // The first entry whose `itemId` matches ends the search, even when it has no string
  // `processId`. When no process id is found, no terminate request is sent, yet the local stop and
  // the success reply still follow.
  std::optional<std::string> process_id;
  const nlohmann::json& answer = listed->value();
  if (answer.is_object()) {
    if (auto data = answer.find("data"); data != answer.end() && data->is_array()) {
      for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        auto item = entry.find("itemId");
        if (item == entry.end() || !item->is_string() || *item != message.item_id) continue;
        if (auto pid = entry.find("processId"); pid != entry.end() && pid->is_string()) {
          process_id = pid->get<std::string>();
        }
        break;
      }
    }
  }
  if (process_id) {
    auto terminating = support::within(
        config_.delivery_bound,
        client.value().request("thread/backgroundTerminals/terminate",
                               {{"threadId", thread_id}, {"processId", *process_id}}));
    auto terminated = co_await std::move(terminating);
    if (!terminated) {
      message.reply.send(support::failure("codex thread/backgroundTerminals/terminate timed out"));
      co_return;
    }
    if (!*terminated) {
      message.reply.send(support::failure(std::move(*terminated).error()));
      co_return;
    }
  }
  // With a live translator, a stop event for the item is made and ingested as a driver event; an
  // ingest failure is the reply.
  if (codex_translator_) {
    if (auto event = transcode::stop_background_task(*codex_translator_, message.item_id)) {
      auto ingesting = ingest_driver_event(claude::decode_event(*event));
      if (auto ingested = co_await std::move(ingesting); !ingested) {
        message.reply.send(support::failure(std::move(ingested).error()));
        co_return;
      }
    }
  }
  message.reply.send(support::success());
}

awaitable<void> HarnessActor::on(GetCodexContextUsage message) {
  // No usage is known yet, or it was dropped after a rollback, so an empty object is sent.
  if (!codex_token_usage_) {
    message.reply.send(CodexContextUsage{nlohmann::json::object()});
    co_return;
  }
  message.reply.send(CodexContextUsage{transcode::context_usage(*codex_token_usage_)});
}

awaitable<void> HarnessActor::on(Compact message) {
  touch_activity();
  auto reply = std::move(message.reply);
  if (config_.driver != Driver::codex) {
    reply.send(support::failure(compact_refusal(CompactRefusal::UnsupportedDriver)));
    co_return;
  }
  // Also refused while messages wait in the queue, not only during an active turn.
  if (tracker_.turn_active || !codex_queue_.empty()) {
    reply.send(support::failure(compact_refusal(CompactRefusal::TurnActive)));
    co_return;
  }
  auto starting = started_codex_client(*this);
  auto client = co_await std::move(starting);
  if (reply.closed()) co_return;
  if (!client) {
    reply.send(support::failure(std::move(client).error()));
    co_return;
  }
  if (!config_.upstream_session_id) {
    reply.send(support::failure(kNoThread));
    co_return;
  }
  // These flags are set before the task is spawned. `turn_active` makes `schedule_codex_retry` and
  // the retry handler leave the queue alone, and it refuses a second compaction.
  tracker_.turn_active = true;
  codex_compacting_ = true;
  // An earlier compaction task is released, not stopped.
  compaction_task_.clear();
  compaction_task_.abort();
  // Both the process generation and the compaction slot's new generation are recorded, so the
  // report can be matched against each.
  CodexCompactionStarted context{CodexTimedOut{}, process_generation_,
                                 compaction_task_.generation(), std::move(reply)};
  compaction_task_.fill(support::spawn_task(
      executor_, codex_request_task(self_, std::move(client).value(), "thread/compact/start",
                                    {{"threadId", *config_.upstream_session_id}},
                                    std::move(context), config_.delivery_bound)));
}

awaitable<void> HarnessActor::on(CodexCompactionStarted report) {
  // A report from a released or aborted compaction task, or from an earlier process, is answered
  // with a failure and changes nothing.
  if (report.generation != process_generation_ ||
      report.compaction_generation != compaction_task_.generation()) {
    report.reply.send(support::failure("Codex process changed during thread/compact/start"));
    co_return;
  }
  // The slot is cleared before the outcome is handled, so a later `Compact` starts from an empty
  // slot.
  compaction_task_.clear();
  if (std::holds_alternative<CodexTimedOut>(report.outcome)) {
    static constexpr const char* kTimedOut = "codex thread/compact/start timed out";
    co_await give_up_on_codex(kTimedOut);
    report.reply.send(support::failure(kTimedOut));
    co_return;
  }
  if (const auto* failed = std::get_if<CodexFailed>(&report.outcome)) {
    // The flags are cleared because no compaction turn will run. Queued messages were held back by
    // `turn_active`, so one is dispatched now; if that fails, the retry timer takes over.
    codex_compacting_ = false;
    tracker_.turn_active = false;
    report.reply.send(support::failure("codex thread/compact/start failed: " + failed->message));
    auto dispatching = dispatch_codex_turn();
    if (auto dispatched = co_await std::move(dispatching); !dispatched) {
      const std::string session_text = config_.session_id.to_string();
      kLog.warn("failed to resume queued Codex turn after compaction error",
                {{"session_id", session_text}, {"err", dispatched.error()}});
      schedule_codex_retry();
    }
    co_return;
  }
  // Codex runs the compaction as a turn; its completion clears the flags.
  report.reply.send(support::success());
}

}  // namespace session_engine::harness
