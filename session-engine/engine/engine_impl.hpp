#pragma once
// The engine's state, shared by its source files.

#include <map>
#include <mutex>

#include "claude-agent-sdk/process.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/store.hpp"
#include "support/log.hpp"
#include "support/watch.hpp"

namespace session_engine::engine {

inline constinit support::log::Logger kEngineLog("session_engine::engine");

// One entry of the map of open sessions.
struct SessionEntry {
  enum class State { opening, open, closing };
  State state = State::opening;
  std::shared_ptr<SessionHandle> handle;  // when open
  // While opening or closing: set to true (or closed) once that is over, so
  // that whoever waits on the entry looks again.
  std::shared_ptr<support::WatchSender<bool>> settled;
};

struct Engine::Impl {
  boost::asio::any_io_executor executor;
  std::filesystem::path store_root;
  std::filesystem::path codex_bin = "codex";
  provider::ProviderRegistry providers;
  std::optional<std::filesystem::path> claude_bin;
  std::optional<std::string> mcp_config;
  std::shared_ptr<session_log::Catalog> catalog;
  session_log::SessionStore store;
  provider::Environment environment = provider::process_environment();
  std::filesystem::path private_dir;
  std::optional<std::chrono::steady_clock::duration> kill_wait;

  // Held only to read or change entries, never across an await.
  mutable std::mutex mutex;
  std::map<support::Uuid, SessionEntry> sessions;
  bool shutting_down = false;

  // Every log the engine opened, by session, while anyone may still hold it
  // (a reader keeps a closed session's handle): a delete closes them all.
  std::mutex logs_mutex;
  std::multimap<support::Uuid, std::weak_ptr<session_log::SessionLog>> logs;

  Impl(boost::asio::any_io_executor executor, std::filesystem::path root,
       std::shared_ptr<session_log::Catalog> catalog)
      : executor(std::move(executor)),
        store_root(root),
        catalog(std::move(catalog)),
        store(root),
        private_dir(root / "private") {}
};

// How long a delete waits for the connections of the session's log that are
// in use to come back.
inline constexpr std::chrono::seconds kLogDrainBound{30};

// Opens the session's log and remembers it for `remove_session_storage`.
support::Result<std::shared_ptr<session_log::SessionLog>> open_log(Engine::Impl& impl,
                                                                  const support::Uuid& id);

// The storage part of a delete, run under the session's closing mark on the
// blocking pool: closes every log of the session still held and waits until
// each of their connections has closed (so SQLite's own removal of the
// write-ahead log at its last close cannot hit the files of a session made
// later under the same id); then deletes the catalog rows in one transaction
// and removes the database files. Whether the row existed. A failure before
// the rows are gone leaves every row and file in place.
support::Result<bool> remove_session_storage(Engine::Impl& impl, const support::Uuid& id);

// A mark in the map that one opener or closer holds. Dropping it removes the
// entry (unless the opener published a handle) and wakes its waiters.
class SessionMark {
 public:
  SessionMark(Engine::Impl& impl, support::Uuid id,
              std::shared_ptr<support::WatchSender<bool>> settled)
      : impl_(&impl), id_(id), settled_(std::move(settled)) {}
  SessionMark(SessionMark&& other) noexcept
      : impl_(std::exchange(other.impl_, nullptr)),
        id_(other.id_),
        settled_(std::move(other.settled_)) {}
  SessionMark& operator=(SessionMark&&) = delete;
  ~SessionMark() { release(); }

  const support::Uuid& id() const { return id_; }

  // Spawns the actor of `config` and enters its handle as the open session,
  // unless the engine is shutting down (nothing is spawned then).
  support::Result<std::shared_ptr<SessionHandle>> publish(harness::HarnessConfig config);

  // Removes the entry and wakes the waiters.
  void release();

 private:
  Engine::Impl* impl_;
  support::Uuid id_;
  std::shared_ptr<support::WatchSender<bool>> settled_;
};

// What claiming a session for opening found.
struct OpenClaim {
  std::shared_ptr<SessionHandle> handle;  // open already
  std::optional<SessionMark> mark;        // ours to open
  bool closing = false;                   // being closed: not found
};

// Claims `id` for opening: its handle when open, `closing` while it is being
// closed, else a mark (after waiting out another opener). Fails only when
// the engine is shutting down.
boost::asio::awaitable<support::Result<OpenClaim>> claim_for_open(Engine::Impl& impl,
                                                                  const support::Uuid& id);

// The slow part of opening under `mark`: settles the launch options, writes
// the catalog row, opens the log and publishes the actor.
boost::asio::awaitable<support::Result<std::shared_ptr<SessionHandle>>> open_marked(
    Engine::Impl& impl, SessionMark mark, std::filesystem::path cwd, claude::ClaudeOptions options,
    std::optional<std::string> provider, Driver driver);

}  // namespace session_engine::engine
