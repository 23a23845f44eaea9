// The session's log files: opening them through the engine, and removing
// them when the session is deleted.

#include <system_error>

#include "session-engine/engine/engine_impl.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/session_db.hpp"

namespace session_engine::engine {

support::Result<std::shared_ptr<session_log::SessionLog>> open_log(Engine::Impl& impl,
                                                                  const support::Uuid& id) {
  TRY(auto log, impl.store.open(id));
  std::lock_guard lock(impl.logs_mutex);
  auto [first, last] = impl.logs.equal_range(id);
  for (auto it = first; it != last;) it = it->second.expired() ? impl.logs.erase(it) : std::next(it);
  impl.logs.emplace(id, log);
  return log;
}

support::Result<bool> remove_session_storage(Engine::Impl& impl, const support::Uuid& id) {
  std::vector<std::shared_ptr<session_log::SessionLog>> held;
  {
    std::lock_guard lock(impl.logs_mutex);
    auto [first, last] = impl.logs.equal_range(id);
    for (auto it = first; it != last; ++it) {
      if (auto log = it->second.lock()) held.push_back(std::move(log));
    }
  }
  // A reader that still holds a log finds it closed rather than writing into
  // files that are about to go; its connection in use closes when it is done.
  for (const auto& log : held) log->pool().close();
  for (const auto& log : held) {
    if (!log->pool().wait_closed(kLogDrainBound)) {
      return support::failure(support::Error("the session's event log is still in use")
                                  .context("failed to delete session " + id.to_string()));
    }
  }
  held.clear();
  {
    std::lock_guard lock(impl.logs_mutex);
    impl.logs.erase(id);
  }

  TRY(auto existed, session_log::catalog::delete_session(*impl.catalog, id));
  // A session never opened in this run may still have one from an earlier
  // run that ended abruptly.
  harness::remove_mcp_config_file(impl.private_dir, id);
  auto path = impl.store.db_path(id);
  if (path) {
    std::error_code ignored;
    std::filesystem::remove(path.value(), ignored);
    std::filesystem::remove(path.value().string() + "-wal", ignored);
    std::filesystem::remove(path.value().string() + "-shm", ignored);
  }
  return existed;
}

}  // namespace session_engine::engine
