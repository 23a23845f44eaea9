// Interrupting the running turn. Claude takes the interrupt on its input at
// once; codex gets `turn/interrupt` from a task, and an interrupt that codex
// refuses because its turn has not started yet is held until it starts.

#include <utility>

#include "session-engine/harness/codex_turns.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;
using InterruptReply = support::Reply<support::Result<void>>;
}  // namespace

awaitable<void> HarnessActor::on(Interrupt message) {
  touch_activity();
  InterruptReply reply = std::move(message.reply);
  // Without a process there is no turn to stop, so the interrupt succeeds at once.
  if (!process_) {
    reply.send(support::success());
    co_return;
  }
  if (auto* claude_driver = std::get_if<ClaudeDriver>(&*process_)) {
    static constexpr const char* kTimedOut = "claude interrupt delivery timed out";
    // With claude's stdin closed the interrupt cannot arrive, so the turn is cut short rather than
    // left active.
    if (!claude_driver->stdin_writer) {
      co_await cut_turn_short("claude interrupt delivery failed");
      reply.send(support::failure(
          support::Error("claude stdin is closed").context("failed to deliver claude interrupt")));
      co_return;
    }
    // `within` bounds the write by `config_.delivery_bound`: an empty result means the bound
    // expired, and a present but failed one carries the write's own error.
    auto writing =
        support::within(config_.delivery_bound, claude_driver->stdin_writer->interrupt());
    auto written = co_await std::move(writing);
    if (!written) {
      co_await cut_turn_short(kTimedOut);
      reply.send(support::failure(kTimedOut));
    } else if (!*written) {
      co_await cut_turn_short("claude interrupt delivery failed");
      reply.send(support::failure(
          std::move(*written).error().context("failed to deliver claude interrupt")));
    } else {
      reply.send(support::success());
    }
    co_return;
  }
  // A codex session with no active turn has nothing to interrupt.
  if (!tracker_.turn_active) {
    reply.send(support::success());
    co_return;
  }
  // Records the seqs of the messages queued when the interrupt was asked for; a refusal that is
  // not held clears them again.
  std::vector<std::int64_t> seqs;
  for (const auto& queued : codex_queue_) seqs.push_back(queued.message_seq);
  codex_interrupted_seqs_ = std::move(seqs);
  // An unknown turn id goes out empty; if codex's refusal names a turn, the single resend targets
  // that id.
  spawn_codex_interrupt(codex_turn_id_.value_or(""), std::move(reply), /*resend=*/false);
}

void HarnessActor::spawn_codex_interrupt(std::string turn_id, std::optional<InterruptReply> reply,
                                         bool resend) {
  auto client = codex_client();
  // Without a client or a thread id the request cannot be built; the failure reaches only a caller
  // that is waiting on a reply.
  if (!client || !config_.upstream_session_id) {
    if (reply) {
      reply->send(client ? support::failure("codex session has no thread id")
                         : support::failure(client.error()));
    }
    return;
  }
  // The current `process_generation_` travels with the request, so a report that arrives after the
  // process was replaced fails instead of acting on the new one.
  CodexInterrupted context{std::move(reply), CodexTimedOut{}, process_generation_, resend};
  // Not kept: an interrupt request is never cancelled.
  support::spawn_task(
      executor_,
      codex_request_task(self_, std::move(client).value(), "turn/interrupt",
                         {{"threadId", *config_.upstream_session_id}, {"turnId", std::move(turn_id)}},
                         std::move(context), config_.delivery_bound));
}

awaitable<void> HarnessActor::on(CodexInterrupted report) {
  auto answer = [&](support::Result<void> result) {
    if (report.reply) report.reply->send(std::move(result));
  };
  if (report.process_generation != process_generation_) {
    answer(support::failure("Codex process changed during interrupt"));
    co_return;
  }
  // A timed-out interrupt is handled as a failure of the codex process through `give_up_on_codex`
  // before the caller hears of it.
  if (std::holds_alternative<CodexTimedOut>(report.outcome)) {
    static constexpr const char* kTimedOut = "codex turn/interrupt timed out";
    co_await give_up_on_codex(kTimedOut);
    answer(support::failure(kTimedOut));
    co_return;
  }
  if (std::holds_alternative<CodexAnswered>(report.outcome)) {
    // The turn's end arrives as a notification.
    answer(support::success());
    co_return;
  }
  const std::string text = std::get<CodexFailed>(report.outcome).message;
  // Only a first attempt may resend. If the failure text names a turn id, the request goes once
  // more to that turn with `resend=true`, so a second failure cannot loop.
  if (!report.resend) {
    if (auto named = reported_turn_id(text)) {
      spawn_codex_interrupt(std::move(*named), std::move(report.reply), /*resend=*/true);
      co_return;
    }
  }
  // "no active turn" while the tracker still holds an active turn that codex has not started means
  // the turn is queued. The interrupt is held in `codex_interrupt_held_` and reported as a
  // success.
  if (text.find("no active turn") != std::string::npos && tracker_.turn_active &&
      !codex_turn_started_) {
    const std::string session_text = config_.session_id.to_string();
    kLog.debug("codex refused an interrupt before its turn started; holding it",
               {{"session_id", session_text}});
    codex_interrupt_held_ = true;
    answer(support::success());
    co_return;
  }
  // Any other failure means the interrupt did not take, so the recorded seqs are dropped.
  codex_interrupted_seqs_.reset();
  answer(support::failure("codex turn/interrupt failed: " + text));
}

}  // namespace session_engine::harness
