// Carrying out a Codex rollback. The intent row is written before codex is
// asked to revert, and removed only in the transaction that appends the
// `rollback` event once the thread's turns prove the revert: whatever
// happens in between (a failed or lost answer, a crash) leaves the row for
// the next start to reconcile against the thread.
#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_actor.hpp"
#include "session-log/effective.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {


using boost::asio::awaitable;

std::vector<std::string> ids_of(const std::vector<CodexTurn>& turns) {
  std::vector<std::string> ids;
  for (const auto& turn : turns) ids.push_back(turn.id);
  return ids;
}

// The thread's rollout file, when the revert's answer names it.
std::optional<std::filesystem::path> rollout_path(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  auto thread = result.find("thread");
  if (thread == result.end() || !thread->is_object()) return std::nullopt;
  auto path = thread->find("path");
  if (path == thread->end() || !path->is_string()) return std::nullopt;
  return std::filesystem::path(path->get<std::string>());
}

}  // namespace

awaitable<support::Result<session_log::LogEvent>> HarnessActor::revert_codex_thread(
    CodexThreadAccess access, std::string thread_id, std::optional<std::int64_t> message_seq,
    std::int64_t to_seq) {
  using Reply = support::Result<session_log::LogEvent>;
  auto read = [log = config_.log] { return log->events_from(1); };
  CO_TRY(auto events, co_await support::blocking(std::move(read)));

  auto listed = co_await access.list_turns();
  if (!listed) {
    co_return support::failure(
        std::move(listed).error().context("codex turn history was unreadable before rollback"));
  }
  CO_TRY(auto revert, choose_codex_revert(events, message_seq, to_seq, listed.value()));

  const std::string session_text = config_.session_id.to_string();
  kLog.debug("recording codex rollback intent",
             {{"session_id", session_text},
              {"to_seq", to_seq},
              {"by_identity", revert.by_identity},
              {"before_turns", static_cast<std::uint64_t>(revert.before.size())},
              {"after_turns", static_cast<std::uint64_t>(revert.after.size())}});
  auto record = [log = config_.log, to_seq, before = revert.before, after = revert.after] {
    return log->record_codex_rollback(to_seq, before, after);
  };
  CO_TRY(co_await support::blocking(std::move(record)));

  nlohmann::json params = {{"threadId", thread_id}, {"beforeTurnId", revert.from_turn_id}};
  auto asking = support::within(config_.delivery_bound, access.revert(std::move(params)));
  auto answered = co_await std::move(asking);
  if (!answered) {
    co_await cut_turn_short("codex thread/revert outcome is unknown");
    co_return Reply(
        support::failure("codex thread/revert timed out; the next start will reconcile the durable "
                         "rollback intent"));
  }
  if (!*answered) {
    co_await cut_turn_short("codex thread/revert failed before reconciliation");
    co_return Reply(support::failure(std::move(*answered).error().context(
        "codex thread/revert failed; the next start will reconcile its outcome")));
  }
  const auto path = rollout_path(answered->value());

  auto after = co_await access.list_turns();
  if (!after || ids_of(after.value()) != revert.after) {
    co_await cut_turn_short("codex thread/revert returned an indeterminate state");
    co_return Reply(support::failure(
        "codex thread/revert left an unexpected turn history; the next start must reconcile the "
        "durable rollback intent"));
  }

  auto complete = [log = config_.log] { return log->complete_codex_rollback(); };
  auto completed = co_await support::blocking(std::move(complete));
  if (!completed) {
    co_await cut_turn_short("failed to commit the reconciled Codex rollback");
    co_return Reply(support::failure(std::move(completed).error().context(
        "Codex rolled back, but its local event is still pending reconciliation")));
  }
  co_await rederive_title();
  // The next context-usage question goes to codex again.
  codex_token_usage_.reset();
  // Clients' context figures described the turns that are gone.
  publish_state_update();

  // The rollout file was rewritten: read it again from its start.
  if (path) {
    auto reset = [log = config_.log]() -> support::Result<void> {
      TRY(auto cursor, log->import_state());
      return log->set_import_state(0, cursor.tip_uuid);
    };
    CO_TRY(co_await support::blocking(std::move(reset)));
    start_watcher(*path, std::chrono::seconds(1), /*live=*/true, /*force=*/true);
  }
  co_return std::move(completed).value();
}

}  // namespace session_engine::harness
