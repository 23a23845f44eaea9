// Rollback points and the rollback plan. Both first catch the log up with
// claude's transcript, so that every record claude already wrote can be a
// target.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-log/effective.hpp"
#include "support/blocking.hpp"

namespace session_engine::harness {

namespace {

using boost::asio::awaitable;
using session_log::LogEvent;

// The log and the transcript uuids of its user messages.
struct LogView {
  std::vector<LogEvent> events;
  TranscriptIds ids;
};

support::Result<LogView> read_log_view(session_log::SessionLog& log) {
  LogView view;
  TRY(view.events, log.events_from(1));
  TRY(auto ids, log.user_message_jsonl_uuids());
  for (auto& [seq, uuid] : ids) view.ids.emplace(seq, std::move(uuid));
  return view;
}

session_log::Driver log_driver(Driver driver) {
  return driver == Driver::codex ? session_log::Driver::codex : session_log::Driver::claude;
}

}  // namespace

awaitable<support::Result<std::vector<std::int64_t>>> HarnessActor::rollback_points() {
  co_await catch_up_transcript();
  auto read = [log = config_.log] { return read_log_view(*log); };
  CO_TRY(auto view, co_await support::blocking(std::move(read)));
  co_return session_log::rollback_points_filtered(log_driver(config_.driver), view.events,
                                                  view.ids);
}

awaitable<void> HarnessActor::on(RollbackPoints message) {
  message.reply.send(co_await rollback_points());
}

awaitable<support::Result<RollbackPlan>> HarnessActor::plan_rollback(
    std::int64_t message_seq, std::optional<std::int64_t> last_seen_seq) {
  last_activity_ = std::chrono::steady_clock::now();
  // The rewind this plan leads to is sent to a running claude. Starting it
  // now, before the intent below is recorded, lets the start settle only an
  // earlier intent: a start takes any intent it finds for one whose answer
  // was lost, and would clear this one before its rewind was even sent. A
  // rollback that start finds to have happened is then part of the log read
  // below.
  if (config_.driver == Driver::claude) {
    CO_TRY(co_await start_process());
  }
  co_await catch_up_transcript();
  auto read = [log = config_.log] { return read_log_view(*log); };
  CO_TRY(auto view, co_await support::blocking(std::move(read)));

  const auto points =
      session_log::rollback_points_filtered(log_driver(config_.driver), view.events, view.ids);
  if (std::find(points.begin(), points.end(), message_seq) == points.end()) {
    co_return support::failure(invalid_rollback_target("message " + std::to_string(message_seq) +
                                                       " is not a rollback point"));
  }
  const auto effective = session_log::effective_events(view.events);
  if (last_seen_seq) {
    for (const auto& event : effective) {
      if (event.seq > *last_seen_seq &&
          event.payload.is<session_log::EventPayload::UserMessage>()) {
        co_return support::failure(
            rollback_refused("a message was sent after the last one this client has seen"));
      }
    }
  }
  if (config_.driver == Driver::codex) {
    co_return RollbackPlan(CodexRollbackPlan{latest_point_before(view.events, message_seq)});
  }

  // How far the transcript reached when the rewind was asked for: what
  // claude writes past it tells, at a later start, whether the cut happened.
  std::optional<std::filesystem::path> path;
  if (config_.upstream_session_id) {
    path = claude_transcript_path(config_.launch, config_.cwd, *config_.upstream_session_id);
  }
  auto record = [log = config_.log, path, to_seq = message_seq - 1] {
    std::int64_t offset = 0;
    struct stat info {};
    if (path && ::stat(path->c_str(), &info) == 0) offset = static_cast<std::int64_t>(info.st_size);
    return log->record_claude_rewind(to_seq, offset);
  };
  CO_TRY(co_await support::blocking(std::move(record)));
  co_return RollbackPlan(
      ClaudeRewindPlan{view.ids.at(message_seq), latest_user_message_uuid(effective, view.ids)});
}

awaitable<void> HarnessActor::on(PlanRollback message) {
  message.reply.send(co_await plan_rollback(message.message_seq, message.last_seen_seq));
}

awaitable<support::Result<session_log::LogEvent>> HarnessActor::rollback_to(
    std::optional<std::int64_t> message_seq, std::int64_t to_seq) {
  last_activity_ = std::chrono::steady_clock::now();
  CO_TRY(ensure_not_reimporting());
  if (config_.driver == Driver::claude) {
    co_return support::failure("claude rolls back in place through rewind_conversation");
  }
  // The actor handles nothing else until the rollback has settled, so no
  // turn can start between this check and the revert.
  if (tracker_.turn_active || !codex_queue_.empty()) {
    co_return support::failure(
        rollback_refused("cannot roll back codex while a turn is active or queued"));
  }
  // A start also reconciles an intent an earlier rollback left behind.
  CO_TRY(co_await start_process());
  CO_TRY(auto access, codex_thread_access());
  co_return co_await revert_codex_thread(std::move(access.first), std::move(access.second),
                                         message_seq, to_seq);
}

awaitable<void> HarnessActor::on(RollbackTo message) {
  message.reply.send(co_await rollback_to(message.message_seq, message.to_seq));
}

support::Result<std::pair<CodexThreadAccess, std::string>> HarnessActor::codex_thread_access() {
  // Only a thread that lists its turns can show which ones a revert removed.
  if (codex_history_mode_ != "paginated") {
    return support::failure(invalid_rollback_target(
        "this codex session predates paginated thread history and cannot be rolled back"));
  }
  const auto* driver = process_ ? std::get_if<CodexDriver>(&*process_) : nullptr;
  if (driver == nullptr) return support::failure("session has no running codex process");
  TRY(auto thread_id, codex_thread_id());
  CodexThreadAccess access;
  access.list_turns = [this, client = driver->client, thread_id] {
    return list_codex_turns(client, thread_id);
  };
  access.revert = [client = driver->client](nlohmann::json params) {
    return client.request("thread/revert", std::move(params));
  };
  return std::pair(std::move(access), std::move(thread_id));
}

}  // namespace session_engine::harness
