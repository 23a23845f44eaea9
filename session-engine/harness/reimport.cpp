// Re-import: rebuilding a claude session's log from claude's own transcript.
// The actor holds the session (the reimporting flag, the agent stopped) while
// a task of its own runs the rebuild, so the actor keeps answering meanwhile.
#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "support/blocking.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {


using boost::asio::awaitable;

using ReimportReply = support::Reply<ReimportResult>;

awaitable<void> reimport_task(std::shared_ptr<session_log::SessionLog> log,
                              std::optional<std::filesystem::path> transcript,
                              std::optional<std::int64_t> as_of,
                              support::WeakActorRef<HarnessMessage> actor, ReimportReply reply) {
  ReimportResult result = support::failure("the session has no claude transcript yet");
  if (transcript) {
    auto rebuild = [log, path = *transcript, as_of] {
      return session_log::import::rebuild_from_transcript(as_of, *log, path);
    };
    result = co_await support::blocking(std::move(rebuild));
  }
  // When the actor is gone the reply goes down with the message, and the
  // caller learns that no answer will come.
  auto told = actor.tell(ReimportFinished{std::move(result), std::move(reply)});
  (void)co_await std::move(told);
}

}  // namespace

awaitable<void> HarnessActor::on(Reimport message) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!message.reply) co_return;
  ReimportReply reply = std::move(*message.reply);
  if (config_.driver == Driver::codex) {
    reply.send(support::failure("reimport is not supported for codex sessions yet"));
    co_return;
  }
  if (auto allowed = ensure_not_reimporting(); !allowed) {
    reply.send(support::failure(std::move(allowed).error()));
    co_return;
  }
  if (auto reasons = busy_reasons(busy_state()); !reasons.empty()) {
    std::string text = "cannot reimport now: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      if (i > 0) text += ", ";
      text += reasons[i];
    }
    reply.send(support::failure(session_busy(std::move(text))));
    co_return;
  }
  config_.reimporting.send(true);
  co_await retire_process();

  // An adopted transcript is what the log was built from; else claude's own,
  // under the configuration directory the child was launched with.
  std::optional<std::filesystem::path> transcript;
  if (watcher_ && !watcher_->codex) {
    transcript = watcher_->path;
  } else if (config_.upstream_session_id) {
    transcript = claude_transcript_path(config_.launch, config_.cwd, *config_.upstream_session_id);
  }
  const std::string session_text = config_.session_id.to_string();
  const std::string transcript_text = transcript ? transcript->string() : std::string();
  if (message.as_of) {
    kLog.info(
        "reimporting session",
        {{"session_id", session_text}, {"transcript", transcript_text}, {"as_of", *message.as_of}});
  } else {
    kLog.info("reimporting session",
              {{"session_id", session_text}, {"transcript", transcript_text}});
  }
  support::spawn_task(executor_, reimport_task(config_.log, std::move(transcript), message.as_of,
                                               self_, std::move(reply)));
}

awaitable<void> HarnessActor::on(ReimportFinished message) {
  const std::string session_text = config_.session_id.to_string();
  if (message.result) {
    const auto& page = message.result.value();
    last_seq_ = page.generation_start + static_cast<std::int64_t>(page.events);
  } else {
    kLog.warn("reimport failed", {{"session_id", session_text}, {"err", message.result.error()}});
    session_log::EventPayload payload =
        session_log::EventPayload::AgentError{"Reimport failed: " + message.result.error().full(),
                                              std::nullopt, "reimport_failed", std::nullopt};
    auto append = [log = config_.log, payload = std::move(payload)]() mutable {
      return log->append(std::nullopt, std::move(payload));
    };
    auto appended = co_await support::blocking(std::move(append));
    if (appended) {
      last_seq_ = appended.value().seq;
    } else {
      kLog.warn("failed to record the reimport failure",
                {{"session_id", session_text}, {"err", appended.error()}});
    }
  }
  config_.reimporting.send(false);
  message.reply.send(std::move(message.result));
}

}  // namespace session_engine::harness
