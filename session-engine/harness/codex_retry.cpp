// Codex messages that could not start are tried again on a back-off timer,
// and a message that could not be started, or whose failure could not be
// recorded, is settled here so the log always tells how it ended.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "session-engine/harness/codex_retry.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "support/blocking.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {


using boost::asio::awaitable;

// Stops at the largest value instead of wrapping to zero, so a counter checked against a budget
// cannot fall back under it after very many increments.
std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// Waits `delay`, then tells the actor once that the timer of `generation` ran
// out; an actor that has gone meanwhile is told nothing.
awaitable<void> codex_retry_timer_task(support::WeakActorRef<HarnessMessage> actor,
                                       std::chrono::milliseconds delay, std::uint64_t generation,
                                       RetrySleep sleep) {
  // A sleep function from the config, when set, replaces the steady timer; otherwise the timer
  // runs on the coroutine's own executor.
  if (sleep) {
    auto waiting = sleep(delay);
    co_await std::move(waiting);
  } else {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // The generation travels with the message so the handler can tell this timer's report from one
  // sent by a timer that was aborted and replaced; the result of the tell is discarded.
  auto told = actor.tell(HarnessMessage(RetryCodexTurn{generation}));
  (void)co_await std::move(told);
}

}  // namespace

// Worked values: attempts 0 gives 250 ms, 3 gives 2000 ms, and 5 or more gives 250 × 32 = 8000 ms;
// clamping the shift at 5 also keeps `1u <<` from overflowing on large counts.
std::chrono::milliseconds codex_retry_delay(std::uint32_t attempts) {
  return std::chrono::milliseconds(250) * (1u << std::min<std::uint32_t>(attempts, 5));
}

// At most one timer is armed at a time. A timer is armed only for a pending failure reason to
// record, or for a queued message that could start now: nothing in flight and no active turn.
void HarnessActor::schedule_codex_retry() {
  if (config_.driver != Driver::codex || persistence_blocked_ || retry_timer_.occupied()) return;
  const bool waiting_turn = !codex_queue_.empty() && !codex_in_flight_ && !tracker_.turn_active;
  if (!codex_failure_reason_ && !waiting_turn) return;
  // The delay uses the count before it is incremented, so the first arm after a reset waits 250 ms
  // and each later arm waits twice as long, up to 8 s.
  const std::uint32_t attempt = retry_attempts_;
  const auto delay = codex_retry_delay(attempt);
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("scheduling codex retry",
             {{"session_id", session_text},
              {"attempt", static_cast<std::uint64_t>(attempt)},
              {"delay_ms", static_cast<std::int64_t>(delay.count())},
              {"queued", static_cast<std::uint64_t>(codex_queue_.size())},
              {"terminal_failure", codex_failure_reason_.has_value()}});
  retry_attempts_ = saturating_increment(attempt);
  // The slot is empty here: the abort only moves it to the next generation.
  retry_timer_.abort();
  // The generation is read after the abort, so the timer carries the slot's new generation and
  // `handle_retry_codex_turn` accepts its report.
  retry_timer_.fill(support::spawn_task(
      executor_, codex_retry_timer_task(self_, delay, retry_timer_.generation(),
                                        config_.codex_retry_sleep)));
}

// Cancels any pending timer and restarts the back-off at 250 ms for the next arm.
void HarnessActor::reset_codex_retry() {
  retry_timer_.abort();
  retry_attempts_ = 0;
}

void HarnessActor::abort_codex_retry_timer() { retry_timer_.abort(); }

awaitable<void> HarnessActor::on(RetryCodexTurn message) {
  auto handling = handle_retry_codex_turn(message);
  co_await std::move(handling);
}

awaitable<void> HarnessActor::handle_retry_codex_turn(RetryCodexTurn message) {
  // A stale generation means the timer was aborted after it fired. Clearing the slot lets
  // `schedule_codex_retry`, which returns while the slot is occupied, arm again.
  if (message.generation != retry_timer_.generation()) co_return;
  retry_timer_.clear();
  // Retrying no longer applies in these states, so the back-off is dropped rather than kept
  // growing.
  if (config_.driver != Driver::codex || tracker_.turn_active || persistence_blocked_) {
    reset_codex_retry();
    co_return;
  }
  // A pending failure is recorded before anything is started. The following schedule re-arms if
  // the append failed and the reason is still set, or if more messages wait after a successful
  // record reset the back-off.
  if (codex_failure_reason_) {
    co_await record_failed_codex_message();
    schedule_codex_retry();
    co_return;
  }
  if (codex_queue_.empty()) {
    reset_codex_retry();
    co_return;
  }
  auto retried = co_await retry_codex_turn();
  if (retried) co_return;
  const std::string session_text = config_.session_id.to_string();
  // `retry_attempts_` was incremented when this timer was armed. With a budget of 6, the timer
  // armed at attempt 5 leaves the count at 6, and its failed start gives up instead of re-arming.
  if (retry_attempts_ < kCodexRetryBudget) {
    kLog.warn("failed to retry queued codex turn", {{"session_id", session_text}, {"err", retried.error()}});
    schedule_codex_retry();
    co_return;
  }
  kLog.warn("codex turn exhausted its retry budget",
            {{"session_id", session_text}, {"err", retried.error()}});
  // Setting the reason turns the message into a terminal failure, which is recorded at once and
  // again by later timers if this append fails.
  codex_failure_reason_ =
      "codex could not start the message after " + std::to_string(kCodexRetryBudget) + " retries";
  co_await record_failed_codex_message();
  schedule_codex_retry();
}

// The first error is returned as it stands. The process is started before the queued turn is
// dispatched to it.
awaitable<support::Result<void>> HarnessActor::retry_codex_turn() {
  CO_TRY(co_await start_process());
  CO_TRY(co_await dispatch_codex_turn());
  co_return support::success();
}

// A failed append is only logged. Nothing is counted or blocked here, unlike in
// `record_failed_codex_message`.
awaitable<void> HarnessActor::persist_message_failure(std::int64_t message_seq, std::string reason) {
  session_log::EventPayload payload = session_log::EventPayload::MessageFailed{message_seq, std::move(reason)};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  if (auto appended = co_await support::blocking(std::move(append)); !appended) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to persist message failure",
              {{"session_id", session_text}, {"err", appended.error()}, {"message_seq", message_seq}});
  }
}

// The in-flight message comes before the queue front as the subject of the failure. With neither
// present, the reason has nothing to describe, so it is dropped and the back-off reset.
awaitable<void> HarnessActor::record_failed_codex_message() {
  if (!codex_failure_reason_) co_return;
  const QueuedCodexMessage* subject = nullptr;
  if (codex_in_flight_) {
    subject = &*codex_in_flight_;
  } else if (!codex_queue_.empty()) {
    subject = &codex_queue_.front();
  }
  if (subject == nullptr) {
    codex_failure_reason_.reset();
    reset_codex_retry();
    co_return;
  }
  session_log::EventPayload payload =
      session_log::EventPayload::MessageFailed{subject->message_seq, *codex_failure_reason_};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  auto appended = co_await support::blocking(std::move(append));
  // The message is removed only after its failure is durably appended, so a failed append leaves
  // it in place for the next try. The removal repeats the in-flight-or-front choice made above.
  if (appended) {
    if (codex_in_flight_) {
      codex_in_flight_.reset();
    } else {
      codex_queue_.pop_front();
    }
    codex_failure_reason_.reset();
    // A success resets the count, so `kFailureRecordAttempts` counts failed appends in a row.
    failure_record_attempts_ = 0;
    reset_codex_retry();
    co_return;
  }
  // Attempts 1 to 4 only log and keep the message and reason for the next timer. The fifth failure
  // in a row sets `persistence_blocked_`, after which `schedule_codex_retry` and the retry handler
  // stop.
  failure_record_attempts_ = saturating_increment(failure_record_attempts_);
  const std::string session_text = config_.session_id.to_string();
  const auto attempts = static_cast<std::uint64_t>(failure_record_attempts_);
  if (failure_record_attempts_ < kFailureRecordAttempts) {
    kLog.warn("failed to record exhausted codex turn",
              {{"session_id", session_text}, {"err", appended.error()}, {"attempts", attempts}});
    co_return;
  }
  // Turns whose failures cannot be recorded must not be started at all.
  kLog.warn("giving up on recording a failed codex message; blocking further turns",
            {{"session_id", session_text}, {"err", appended.error()}, {"attempts", attempts}});
  persistence_blocked_ = "cannot durably record the failed message: " + appended.error().full();
}

// The exchange empties the held reply before it is answered, so the reply is sent once and the
// slot is left empty.
void HarnessActor::abort_codex_tasks(const std::string& reason) {
  retry_timer_.abort();
  codex_request_task_.abort();
  compaction_task_.abort();
  if (auto held = std::exchange(pending_turn_reply_, std::nullopt)) {
    held->reply.send(support::failure(reason));
  }
}

// Per-process turn state is cleared for every driver. Only a codex in-flight message is recorded
// as failed; queued messages stay queued.
awaitable<void> HarnessActor::settle_codex_in_flight(const std::string& reason) {
  codex_translator_.reset();
  codex_turn_id_.reset();
  codex_compacting_ = false;
  if (config_.driver != Driver::codex || !codex_in_flight_) co_return;
  codex_failure_reason_ = reason;
  co_await record_failed_codex_message();
}

awaitable<void> HarnessActor::settle_codex_steers() {
  codex_interrupted_seqs_.reset();
  codex_turn_started_ = false;
  codex_interrupt_held_ = false;
  // Request ids restart with every process.
  codex_request_ids_.clear();
  // The exchange empties `undelivered_` before the awaits. Each message gets its own failure
  // event, and a failed append is only logged.
  auto steered = std::exchange(undelivered_, {});
  for (const auto& [client_id, message] : steered) {
    auto recording = persist_message_failure(message.message_seq,
                                             "the agent process stopped before it read the message");
    co_await std::move(recording);
  }
}

awaitable<void> HarnessActor::terminalize_codex_messages() {
  if (config_.driver != Driver::codex) co_return;
  // Each pass records at most one message. If neither the in-flight slot nor the queue length
  // changed, the append failed, and the loop stops instead of spinning.
  while (codex_in_flight_ || !codex_queue_.empty()) {
    const bool had_in_flight = codex_in_flight_.has_value();
    const std::size_t queued = codex_queue_.size();
    // The reason is set again on each pass because a successful record clears it.
    codex_failure_reason_ = "session actor terminated before submission";
    co_await record_failed_codex_message();
    if (had_in_flight == codex_in_flight_.has_value() && queued == codex_queue_.size()) {
      kLog.warn("could not durably terminalize all accepted Codex messages",
                {{"session_id", config_.session_id.to_string()}});
      break;
    }
  }
}

}  // namespace session_engine::harness
