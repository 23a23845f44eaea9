/*
 * Runs one idle sweep. `Engine::reap_idle` copies each open session's handle out of the map while
 * holding the map mutex, so the lock is released before any await. It wraps each handle in a
 * `ReapSession` and builds a `KeepAliveRead` that loads the catalog row on the blocking pool. It
 * then hands both to `reap_sessions`, which visits the sessions strictly one after another and
 * tallies the answers.
 */
#include "session-engine/engine/idle_reap.hpp"

#include <limits>

#include "session-engine/engine/engine_impl.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"
#include "support/duration.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;

awaitable<ReapReport> reap_sessions(std::vector<ReapSession> sessions, KeepAliveRead read_keep_alive) {
  ReapReport report;
  for (auto& session : sessions) {
    // A session without a running process is skipped and counted nowhere.
    if (!session.process_alive()) continue;
    const std::string id = session.id.to_string();
    auto reading = read_keep_alive(session.id);
    auto keep_alive = co_await std::move(reading);
    if (!keep_alive) {
      kEngineLog.warn("skipping reap check; catalog read failed",
                      {{"session_id", id}, {"err", keep_alive.error()}});
      continue;
    }
    // Only `true` pins a session. A session with no row (an empty optional) is asked like any
    // other.
    if (keep_alive.value().value_or(false)) {
      ++report.pinned;
      continue;
    }
    auto asking = session.ask();
    auto outcome = co_await std::move(asking);
    // A failed ask is neither counted nor logged.
    if (!outcome) continue;
    // Any other answer, such as `NotRunning`, matches neither branch and counts nothing.
    if (std::holds_alternative<harness::Reaped>(outcome.value())) {
      kEngineLog.debug("idle session reaped", {{"session_id", id}});
      ++report.reaped;
    } else if (const auto* held = std::get_if<harness::Held>(&outcome.value())) {
      kEngineLog.trace("session held open", {{"session_id", id}, {"reason", held->reason}});
      ++report.held;
    }
  }
  co_return report;
}

awaitable<ReapReport> Engine::reap_idle(support::Duration idle_after) {
  // A threshold beyond what a clock difference can hold is never reached.
  const std::chrono::nanoseconds threshold = support::saturating_nanoseconds(idle_after);
  std::vector<ReapSession> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, entry] : impl_->sessions) {
      // Entries still opening or closing, or without a handle, are left out of the sweep.
      if (entry.state != SessionEntry::State::open || !entry.handle) continue;
      std::shared_ptr<SessionHandle> handle = entry.handle;
      ReapSession session;
      session.id = id;
      // Both lambdas hold their own copy of the handle, so a session closed during the sweep can
      // still be asked.
      session.process_alive = [handle] { return handle->process_alive(); };
      session.ask = [handle, threshold]() -> awaitable<support::Result<harness::ReapOutcome>> {
        auto asking = reap_if_idle(*handle, threshold);
        co_return co_await std::move(asking);
      };
      sessions.push_back(std::move(session));
    }
  }
  KeepAliveRead read = [catalog = impl_->catalog](const support::Uuid& id)
      -> awaitable<support::Result<std::optional<bool>>> {
    auto load = [catalog, id]() -> support::Result<std::optional<bool>> {
      TRY(auto row, session_log::catalog::session(*catalog, id));
      if (!row) return std::optional<bool>();
      return std::optional<bool>(row->keep_alive);
    };
    co_return co_await support::blocking(std::move(load));
  };
  auto sweeping = reap_sessions(std::move(sessions), std::move(read));
  co_return co_await std::move(sweeping);
}

}  // namespace session_engine::engine
