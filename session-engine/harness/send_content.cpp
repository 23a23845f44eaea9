// Putting a user's message into the session: recorded first, then handed to
// the agent (claude: written to its input; codex: queued for a turn or
// steered into the running one).

#include <utility>

#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/title.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;

// This text is both recorded against the message's seq and sent as the reply's error.
constexpr const char* kProcessGone = "session process exited before message delivery";
constexpr const char* kDeliveryTimedOut = "claude message delivery timed out";
}  // namespace

void HarnessActor::touch_activity() { last_activity_ = std::chrono::steady_clock::now(); }

// The catalog error is discarded, so a failed stamp never fails the send.
awaitable<void> HarnessActor::touch_session() {
  // Only bookkeeping: a failure to stamp `updated_at` changes nothing else.
  auto touch = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::touch_session(*catalog, id);
  };
  (void)co_await support::blocking(std::move(touch));
}

awaitable<void> HarnessActor::on(SendContent message) {
  touch_activity();
  SendReply reply = std::move(message.reply);
  // A blocked log refuses the message before any respawn or start is attempted.
  if (persistence_blocked_) {
    reply.send(support::failure("Codex event persistence is blocked: " + *persistence_blocked_));
    co_return;
  }
  // The settings respawn is awaited before ensure_started, so the start check sees whatever
  // process that step leaves.
  auto respawning = respawn_for_settings();
  co_await std::move(respawning);
  if (auto started = co_await ensure_started(); !started) {
    reply.send(support::failure(std::move(started).error()));
    co_return;
  }
  // This check comes before the append, so a caller that stopped waiting leaves no user message in
  // the log.
  if (reply.closed()) co_return;

  // The message is marked mid-turn when a claude turn is active, a codex request is in flight, or
  // codex messages are still queued.
  const bool mid_turn = tracker_.turn_active || codex_in_flight_ || !codex_queue_.empty();
  session_log::EventPayload payload = session_log::EventPayload::UserMessage{
      message.content, message.author, message.uploads, mid_turn};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  auto appended = co_await support::blocking(std::move(append));
  if (!appended) {
    reply.send(support::failure(std::move(appended).error()));
    co_return;
  }
  session_log::LogEvent event = std::move(appended).value();
  const std::string session_text = config_.session_id.to_string();

  if (auto title = message_title(message.content)) {
    // Rank limit -1: it takes effect only while the session has no title.
    auto store = [catalog = config_.catalog, id = config_.session_id, title = std::move(*title)] {
      return session_log::catalog::set_title(*catalog, id, title, session_log::TitleSource::derived,
                                             -1);
    };
    if (auto stored = co_await support::blocking(std::move(store)); !stored) {
      kLog.warn("failed to derive a session title",
                {{"session_id", session_text}, {"err", stored.error()}});
    }
  }

  // Read access is granted for each upload one at a time, all before the agent sees the message.
  for (const auto& upload : message.uploads) {
    auto granting = grant_upload_read(upload.path);
    co_await std::move(granting);
  }

  if (config_.driver == Driver::codex) {
    // The queued message snapshots the model, effort and skip-permissions setting as they are at
    // send time, together with the seq of the recorded event.
    QueuedCodexMessage queued{message.uploads,
                              config_.launch.model,
                              config_.launch.effort,
                              std::move(message.content),
                              event.seq,
                              config_.launch.skip_permissions};
    // The message is steered into the running turn only when a turn id is known, the client did
    // not ask to queue, a turn is active and no compaction runs. Otherwise it goes to dispatch.
    if (codex_turn_id_ && !message.queue && tracker_.turn_active && !codex_compacting_) {
      const std::string turn_id = *codex_turn_id_;
      auto steering =
          steer_codex_turn(std::move(queued), turn_id, std::move(event), std::move(reply),
                           /*retried=*/false);
      co_await std::move(steering);
    } else {
      auto accepting =
          dispatch_accepted_codex_message(std::move(queued), std::move(event), std::move(reply));
      co_await std::move(accepting);
    }
    co_return;
  }

  auto* driver = process_ ? std::get_if<ClaudeDriver>(&*process_) : nullptr;
  // With no claude process or no writer, the message stays in the log with a recorded failure and
  // is never delivered.
  if (driver == nullptr || !driver->stdin_writer) {
    auto recording = persist_message_failure(event.seq, kProcessGone);
    co_await std::move(recording);
    reply.send(support::failure(kProcessGone));
    co_return;
  }
  // `within` yields an empty outer result when `delivery_bound` elapses and an inner failure when
  // the write itself fails, so the two cases below are told apart.
  auto writing = support::within(
      config_.delivery_bound, driver->stdin_writer->send_user_message(std::move(message.content)));
  auto written = co_await std::move(writing);
  if (!written) {
    // The turn is cut short before the failure is recorded.
    co_await cut_turn_short(kDeliveryTimedOut);
    auto recording = persist_message_failure(event.seq, kDeliveryTimedOut);
    co_await std::move(recording);
    reply.send(support::failure(kDeliveryTimedOut));
    co_return;
  }
  if (!*written) {
    co_await cut_turn_short("claude message delivery failed");
    auto recording = persist_message_failure(event.seq, "failed to deliver claude message");
    co_await std::move(recording);
    reply.send(
        support::failure(std::move(*written).error().context("failed to deliver claude message")));
    co_return;
  }
  // The turn counts as active only once the write succeeded, and the reply carries the appended
  // event.
  tracker_.turn_active = true;
  co_await touch_session();
  reply.send(std::move(event));
}

}  // namespace session_engine::harness
