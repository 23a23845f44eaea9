// The codex turn machine: accepted messages wait in `codex_queue_` and start
// one turn at a time; a message sent while a turn runs may be steered into
// it instead. Codex's requests run as tasks and report back, so the actor
// never waits on codex here.

#include <utility>

#include "session-engine/harness/codex_turns.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;

// The failure text for a steered message that codex accepted into a turn which is no longer the
// current one, and which never appeared as an item of that turn.
constexpr const char* kTurnEndedUnseen =
    "the turn ended before codex showed the message to the model";
}  // namespace

// Returns a client only when `process_` holds a `CodexDriver`. No process, or a process of another
// driver, gives the same failure, so callers treat both as "no codex to talk to".
support::Result<codex::AppServerClient> HarnessActor::codex_client() const {
  if (process_) {
    if (const auto* driver = std::get_if<CodexDriver>(&*process_)) return driver->client;
  }
  return support::failure("session has no running codex process");
}

// Starts at most one turn: the front of `codex_queue_` moves into `codex_in_flight_`, and a start
// task is spawned whose `CodexTurnStartFinished` report settles it. Success does not mean a turn
// began. It is also returned when a turn already runs or the queue is empty. While event
// persistence is blocked or a failure still awaits persistence, nothing is dispatched.
awaitable<support::Result<void>> HarnessActor::dispatch_codex_turn() {
  // Keeps the attempt count: the retry handler applies the budget.
  abort_codex_retry_timer();
  if (persistence_blocked_) {
    co_return support::failure("Codex event persistence is blocked: " + *persistence_blocked_);
  }
  if (codex_failure_reason_) {
    co_return support::failure("codex message failure is awaiting durable persistence");
  }
  if (codex_in_flight_ || tracker_.turn_active) co_return support::success();
  // An empty queue ends the current retry streak, so the next failure counts its budget from zero.
  if (codex_queue_.empty()) {
    retry_attempts_ = 0;
    co_return support::success();
  }
  // A message that names a model first records it through `ingest_codex_event`, which does nothing
  // when the model is unchanged. If recording fails, the message stays queued.
  if (const auto model = codex_queue_.front().model) {
    auto announcing = ingest_codex_event(*model);
    CO_TRY(co_await std::move(announcing));
  }
  if (!config_.upstream_session_id) co_return support::failure("codex session has no thread id");
  // The params and the client are obtained before the message leaves the queue. A failure here
  // leaves the message at the front for the next retry.
  nlohmann::json params = turn_start_params(*config_.upstream_session_id, codex_queue_.front());
  CO_TRY(auto client, codex_client());

  QueuedCodexMessage message = std::move(codex_queue_.front());
  codex_queue_.pop_front();
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("dispatching codex turn",
             {{"session_id", session_text},
              {"message_seq", message.message_seq},
              {"model", message.model.value_or("")},
              {"effort", message.effort.value_or("")},
              {"skip_permissions", message.skip_permissions},
              {"remaining_queue", static_cast<std::uint64_t>(codex_queue_.size())},
              {"retry_attempt", static_cast<std::uint64_t>(retry_attempts_)}});
  // The turn id is learned later, from `turn/started` or the start answer. `turn_active` is set
  // now, so messages that arrive meanwhile queue or steer instead of opening a second turn.
  codex_turn_id_.reset();
  codex_in_flight_ = std::move(message);
  codex_turn_started_ = false;
  tracker_.turn_active = true;
  // A start task of an earlier dispatch is released, not stopped; the new
  // generation makes its report stale.
  codex_request_task_.clear();
  codex_request_task_.abort();
  // The task carries both the process generation and the slot's generation. Its report is acted on
  // only while both still match.
  codex_request_task_.fill(support::spawn_task(
      executor_,
      codex_turn_start_task(self_, std::move(client), std::move(params), process_generation_,
                            codex_request_task_.generation(), config_.delivery_bound)));
  co_return support::success();
}

// Queues the message, then either leaves it for the running turn's end or dispatches it at once.
// The sender is answered with the event right away, except when this dispatch started this very
// message. In that case the reply waits in `pending_turn_reply_` for the start's outcome. A failed
// dispatch still answers with the event: the message stays queued and a retry is scheduled.
awaitable<void> HarnessActor::dispatch_accepted_codex_message(QueuedCodexMessage message,
                                                              session_log::LogEvent event,
                                                              SendReply reply) {
  const bool turn_was_active = tracker_.turn_active;
  const std::int64_t seq = message.message_seq;
  codex_queue_.push_back(std::move(message));
  co_await touch_session();
  if (turn_was_active) {
    // It waits for the running turn's end, which starts the next message.
    reply.send(std::move(event));
    co_return;
  }
  auto dispatching = dispatch_codex_turn();
  if (auto dispatched = co_await std::move(dispatching); !dispatched) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to dispatch accepted Codex message",
              {{"session_id", session_text}, {"err", dispatched.error()}});
    schedule_codex_retry();
    reply.send(std::move(event));
    co_return;
  }
  // The dispatch may have started an earlier queued message instead of this one. The message_seq
  // check keeps this sender from waiting on another message's start.
  if (codex_request_task_.occupied() && codex_in_flight_ && codex_in_flight_->message_seq == seq) {
    // Answered with the outcome of this very turn's start.
    pending_turn_reply_.emplace(PendingTurnReply{std::move(event), std::move(reply)});
    co_return;
  }
  reply.send(std::move(event));
}

// Sends `message` into turn `expected_turn_id` as a detached `turn/steer` task. `retried` marks
// the single second attempt made with a turn id taken from codex's error.
awaitable<void> HarnessActor::steer_codex_turn(QueuedCodexMessage message,
                                               std::string expected_turn_id,
                                               session_log::LogEvent event, SendReply reply,
                                               bool retried) {
  auto client = codex_client();
  support::Result<void> ready = support::success();
  if (!client) {
    ready = support::failure(client.error());
  } else if (!config_.upstream_session_id) {
    ready = support::failure("codex session has no thread id");
  }
  // Without a client or a thread id, the message fails at once. The failure is persisted before
  // the sender hears of it.
  if (!ready) {
    auto recording = persist_message_failure(event.seq, ready.error().message());
    co_await std::move(recording);
    reply.send(support::failure(std::move(ready).error()));
    co_return;
  }
  nlohmann::json params =
      turn_steer_params(*config_.upstream_session_id, expected_turn_id, message);
  // Registered before the request goes out. If an `item/started` for this client id arrives before
  // the steer answer, it has already cleared the entry.
  undelivered_[client_message_id(message.message_seq)] =
      UndeliveredMessage{expected_turn_id, message.message_seq, false};
  CodexSteerFinished context{std::move(message), std::move(expected_turn_id),
                             std::move(event),   process_generation_,
                             std::move(reply),   retried,
                             CodexTimedOut{}};
  // Not kept: steers may overlap, and each carries its own answer.
  support::spawn_task(executor_,
                      codex_request_task(self_, std::move(client).value(), "turn/steer",
                                         std::move(params), std::move(context),
                                         config_.delivery_bound));
}

// Settles one steer. A report from an older process only fails the sender. A timeout persists a
// failure and cuts the turn short. A failure is retried once with the turn id codex names; failing
// that, it falls back to the normal accept path when `codex_steer_check` allows it, and otherwise
// fails. A success is settled by whether the message was already shown and whether its turn is
// still current.
awaitable<void> HarnessActor::on(CodexSteerFinished report) {
  if (report.process_generation != process_generation_) {
    // The stop of that process settled its steered messages.
    report.reply.send(support::failure("codex stopped before confirming the message"));
    co_return;
  }
  const std::string key = client_message_id(report.message.message_seq);
  const std::int64_t seq = report.message.message_seq;

  if (std::holds_alternative<CodexTimedOut>(report.outcome)) {
    static constexpr const char* kTimedOut =
        "codex turn/steer timed out; whether the message reached the turn is unknown";
    undelivered_.erase(key);
    auto recording = persist_message_failure(seq, kTimedOut);
    co_await std::move(recording);
    co_await cut_turn_short(kTimedOut);
    report.reply.send(support::failure(kTimedOut));
    co_return;
  }

  if (const auto* failed = std::get_if<CodexFailed>(&report.outcome)) {
    undelivered_.erase(key);
    const std::string text = failed->message;
    // Only the first attempt may retry, so a second mismatch cannot loop.
    if (!report.retried) {
      if (auto found = reported_turn_id(text)) {
        auto steering = steer_codex_turn(std::move(report.message), std::move(*found),
                                         std::move(report.event), std::move(report.reply),
                                         /*retried=*/true);
        co_await std::move(steering);
        co_return;
      }
    }
    // Codex refused the steer in a way `codex_steer_check` recognises. The message is queued and
    // dispatched as a turn of its own, and that path answers the sender.
    if (codex_steer_check(text)) {
      auto accepting = dispatch_accepted_codex_message(
          std::move(report.message), std::move(report.event), std::move(report.reply));
      co_await std::move(accepting);
      co_return;
    }
    const std::string reason = "codex turn/steer failed: " + text;
    auto recording = persist_message_failure(seq, reason);
    co_await std::move(recording);
    report.reply.send(support::failure(reason));
    co_return;
  }

  co_await touch_session();
  auto entry = undelivered_.find(key);
  if (entry == undelivered_.end()) {
    // Codex has already shown the message in the turn.
    report.reply.send(std::move(report.event));
    co_return;
  }
  // Marked accepted: when this turn completes without showing the message, `complete_codex_turn`
  // fails it.
  if (codex_turn_id_ && *codex_turn_id_ == report.expected_turn_id) {
    entry->second.accepted = true;
    report.reply.send(std::move(report.event));
    co_return;
  }
  // No current turn, or a different one: the targeted turn ended before codex showed the message.
  undelivered_.erase(entry);
  auto recording = persist_message_failure(seq, kTurnEndedUnseen);
  co_await std::move(recording);
  report.reply.send(support::failure(kTurnEndedUnseen));
}

// Ignores reports from an older process or an older start task. A started turn records its id; an
// id that conflicts with one already learned from `turn/started` makes the actor give up on codex.
// A rejection fails the message or requeues it, and a retry is scheduled either way. Any other
// outcome leaves the turn state unknown, so codex is given up on.
awaitable<void> HarnessActor::on(CodexTurnStartFinished report) {
  if (report.process_generation != process_generation_ ||
      report.request_generation != codex_request_task_.generation()) {
    co_return;
  }
  codex_request_task_.clear();

  if (const auto* started = std::get_if<TurnStarted>(&report.outcome)) {
    // The turn already completed and cleared the in-flight message before this answer arrived.
    if (!codex_in_flight_) co_return;
    if (codex_turn_id_ && *codex_turn_id_ != started->turn_id) {
      co_await give_up_on_codex("Codex returned conflicting turn identities");
      co_return;
    }
    codex_turn_id_ = started->turn_id;
    retry_attempts_ = 0;
    if (auto held = std::exchange(pending_turn_reply_, std::nullopt)) {
      held->reply.send(std::move(held->event));
    }
    co_return;
  }

  if (const auto* rejected = std::get_if<TurnRejected>(&report.outcome)) {
    const std::string reason = "codex turn/start failed: " + rejected->message;
    auto held = std::exchange(pending_turn_reply_, std::nullopt);
    if (held) {
      // Its sender still waits: the message fails now, without retries.
      held->reply.send(support::failure(reason));
      // While this reason is set, `dispatch_codex_turn` refuses to start any turn.
      codex_failure_reason_ = reason;
      tracker_.turn_active = false;
      codex_turn_id_.reset();
      auto recording = record_failed_codex_message();
      co_await std::move(recording);
    } else if (retry_attempts_ < kCodexRetryBudget) {
      if (codex_in_flight_) {
        codex_queue_.push_front(std::move(*codex_in_flight_));
        codex_in_flight_.reset();
      }
      tracker_.turn_active = false;
      codex_turn_id_.reset();
    } else {
      codex_failure_reason_ = "codex rejected the message after " +
                              std::to_string(kCodexRetryBudget) + " retries: " + rejected->message;
      tracker_.turn_active = false;
      auto recording = record_failed_codex_message();
      co_await std::move(recording);
    }
    schedule_codex_retry();
    co_return;
  }

  if (const auto* failed = std::get_if<TurnFailed>(&report.outcome)) {
    co_await give_up_on_codex("codex turn/start failed: " + failed->message);
  } else {
    co_await give_up_on_codex("codex turn/start timed out; upstream outcome is unknown");
  }
}

// Ensures the process runs, then starts queued messages that were accepted while no turn could
// begin. A pending failure reason or a running turn prevents this. A dispatch failure is handed to
// the retry timer, and the caller still gets success because the process did start.
awaitable<void> HarnessActor::on(EnsureStarted message) {
  touch_activity();
  auto starting = ensure_started();
  if (auto started = co_await std::move(starting); !started) {
    message.reply.send(std::move(started));
    co_return;
  }
  if (config_.driver == Driver::codex && !tracker_.turn_active && !codex_queue_.empty() &&
      !codex_failure_reason_) {
    auto dispatching = dispatch_codex_turn();
    if (auto dispatched = co_await std::move(dispatching); !dispatched) {
      const std::string session_text = config_.session_id.to_string();
      kLog.warn("failed to start accepted codex turn",
                {{"session_id", session_text}, {"err", dispatched.error()}});
      schedule_codex_retry();
    }
  }
  message.reply.send(support::success());
}

}  // namespace session_engine::harness
