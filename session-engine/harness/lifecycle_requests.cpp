// The requests about the agent process's life: the idle reap, the restart,
// the replacement for new settings, and the state an attaching client starts
// from.

#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_actor.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;
}  // namespace

awaitable<void> HarnessActor::respawn_for_settings() {
  if (!respawn_pending_ || !process_) co_return;
  // A busy process is replaced at a later call, once it is idle.
  if (!busy_reasons(busy_state()).empty()) co_return;
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("replacing the process for settings it cannot take live",
             {{"session_id", session_text}});
  co_await retire_process();
}

awaitable<void> HarnessActor::on(ReapIfIdle message) {
  // Asking does not count as activity.
  if (!process_) {
    message.reply.send(NotRunning{});
    co_return;
  }
  if (auto reasons = busy_reasons(busy_state()); !reasons.empty()) {
    message.reply.send(Held{std::string(reasons.front())});
    co_return;
  }
  const auto idle = std::max(std::chrono::steady_clock::duration::zero(),
                             std::chrono::steady_clock::now() - last_activity_);
  if (idle < message.idle_after) {
    message.reply.send(Held{"recently active"});
    co_return;
  }
  const bool graceful = co_await retire_process();
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("reaped idle session process",
             {{"session_id", session_text},
              {"idle_s", static_cast<std::int64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(idle).count())},
              {"generation", process_generation_},
              {"graceful", graceful}});
  message.reply.send(Reaped{});
}

awaitable<void> HarnessActor::on(Restart message) {
  auto outcome = co_await restart(message.force);
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<RestartOutcome>> HarnessActor::restart(bool force) {
  CO_TRY(ensure_not_reimporting());
  std::vector<std::string> cut;
  for (auto reason : busy_reasons(busy_state())) cut.emplace_back(reason);
  if (!cut.empty() && !force) co_return RestartOutcome{Busy{std::move(cut)}};
  // A busy process is stopped, so that what waited on it is settled with the
  // restart as its reason; an idle one is only retired.
  if (!cut.empty()) {
    co_await stop_process("session restarted");
  } else {
    co_await retire_process();
  }
  const std::string session_text = config_.session_id.to_string();
  nlohmann::json cut_list = cut;
  kLog.info("restarting session process", {{"session_id", session_text}, {"cut", cut_list.dump()}});
  session_log::EventPayload payload = session_log::EventPayload::Restarted{cut};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  if (auto appended = co_await support::blocking(std::move(append)); appended) {
    last_seq_ = appended.value().seq;
  } else {
    kLog.warn("failed to persist restart",
              {{"session_id", session_text}, {"err", appended.error()}});
  }
  last_activity_ = std::chrono::steady_clock::now();
  // As any other start on demand: a codex session's waiting messages get
  // their retry armed.
  CO_TRY(co_await ensure_started());
  co_return RestartOutcome{Restarted{}};
}

awaitable<void> HarnessActor::on(AttachState message) {
  auto outcome = co_await attach_state();
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<AttachSnapshot>> HarnessActor::attach_state() {
  last_activity_ = std::chrono::steady_clock::now();
  auto read = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::session(*catalog, id);
  };
  CO_TRY(auto row, co_await support::blocking(std::move(read)));
  const bool keep_alive = row && row->keep_alive;
  // From here on nothing waits: the snapshot, the subscription and the flags
  // all describe one moment.
  auto snapshot = tracker_.snapshot();
  snapshot.reimporting = config_.reimporting.borrow();
  snapshot.harness_version = config_.cells->harness_version.get();
  snapshot.settings = session_log::import::SnapshotSettings{
      .skip_permissions = config_.launch.skip_permissions,
      .effort = config_.launch.effort,
      .provider =
          config_.provider ? std::optional<std::string>(config_.provider->first) : std::nullopt,
      .keep_alive = keep_alive,
  };
  snapshot.context_usage = context_usage_;
  std::vector<PendingApproval> approvals;
  for (const auto& [id, approval] : pending_approvals_) approvals.push_back(approval);
  co_return AttachSnapshot{std::move(snapshot), std::move(approvals), live_.subscribe(),
                           tracker_.turn_active};
}

}  // namespace session_engine::harness
