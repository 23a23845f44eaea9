#pragma once
// The daemon's registry of sessions: the store root and the catalog, the
// provider registry, the agent programs and the MCP configuration every
// session starts with, and the map of open sessions.
//
// A session is open while the map holds its handle. The map has one lock,
// held only to read or change entries, never across an await: the slow part
// of opening (catalog writes, creating and migrating the session's database)
// and of closing (an actor's stop) runs outside it, under a mark in the map
// that others see:
//   opening  another open or attach of the session waits for it and then
//            takes its handle, so a session never has two actors;
//   closing  look-ups and attaches answer "not found" until the session's
//            actor has ended and, for a delete, its rows and files are gone.
// A closed session is one with a catalog row and no entry.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session-engine/engine/driver.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/broadcast.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"
#include "support/uuid.hpp"

namespace boost::asio {
class io_context;
}
namespace claude {
struct ClaudeOptions;
struct AnthropicEnv;
}  // namespace claude
namespace support {
class BlockingPool;
}
namespace session_log {
class Catalog;
struct TitleChange;
}  // namespace session_log
namespace session_engine::provider {
class ProviderRegistry;
}

namespace session_engine::engine {

struct NewSessionSettings;
struct ResolvedProvider;
struct ReapReport;
struct SweepReport;

// One open session as the session list shows it.
struct OpenSessionState {
  bool process_alive = false;                  // its agent process runs
  std::optional<std::string> harness_version;  // the version that process reported
  friend bool operator==(const OpenSessionState&, const OpenSessionState&) = default;
};

// How long the shutdown waits for the actors to end.
inline constexpr std::chrono::seconds kShutdownBound{30};

class Engine {
 public:
  // Creates the store directory (and its parents), resolves it to its
  // canonical absolute form and opens the catalog in it, applying the
  // migrations not yet applied. Failures: "failed to create store root",
  // "failed to resolve the store root", "failed to open catalog at {path}".
  // Actors are spawned on `executor`.
  static boost::asio::awaitable<support::Result<std::unique_ptr<Engine>>> open(
      boost::asio::any_io_executor executor, std::filesystem::path store);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- configuration, before the engine is shared
  Engine& with_providers(provider::ProviderRegistry registry);
  Engine& with_claude_bin(std::filesystem::path program);
  Engine& with_codex_bin(std::filesystem::path program);
  Engine& with_mcp_config(std::string text);
  // Where files handed to agents by path are written (0700); by default
  // "private" under the store root.
  Engine& with_private_dir(std::filesystem::path dir);
  // How long a session waits for its killed agent before abandoning it (10 s
  // by default).
  Engine& with_kill_wait(std::chrono::steady_clock::duration wait);

  // ---- paths and subscriptions
  const std::filesystem::path& store_root() const;
  std::filesystem::path blobs_dir() const;
  std::filesystem::path uploads_dir(const support::Uuid& session_id) const;
  const std::shared_ptr<session_log::Catalog>& catalog() const;
  const provider::ProviderRegistry& providers() const;
  // The claude program configured with `with_claude_bin`, else "claude".
  std::filesystem::path claude_program() const;
  // The codex program configured with `with_codex_bin`, else "codex".
  std::filesystem::path codex_program() const;
  support::BroadcastReceiver<session_log::TitleChange> subscribe_titles() const;

  // The environment provider secrets are read from (the daemon's own by
  // default); for tests.
  Engine& with_environment(
      std::function<std::optional<std::string>(const std::string&)> environment);

  // ---- new-session settings and provider queries (provider_queries.hpp)
  support::Result<NewSessionSettings> resolve_new_session(
      const session_log::UserDefaults& requested, const session_log::UserDefaults& defaults) const;
  support::Result<void> check_defaults(const session_log::UserDefaults& defaults) const;
  support::Result<ResolvedProvider> resolve_provider(std::string_view name, Driver driver) const;
  bool provider_serves_driver(std::string_view name, Driver driver) const;
  // The Anthropic endpoint values of the claude provider `name`, its secrets
  // read from the engine's environment.
  support::Result<claude::AnthropicEnv> provider_claude_env(std::string_view name) const;

  // ---- opening, attaching, closing

  // Opens the session with these settings, or returns its handle when it is
  // open already (the settings are then ignored). Writes the catalog row,
  // opens the log and spawns the actor; no agent process starts.
  boost::asio::awaitable<support::Result<std::shared_ptr<SessionHandle>>> open_session(
      support::Uuid id, std::filesystem::path cwd, claude::ClaudeOptions options,
      std::optional<std::string> provider, Driver driver);

  // The handle of an open session; none while it is being closed.
  boost::asio::awaitable<std::optional<std::shared_ptr<SessionHandle>>> lookup_open(
      const support::Uuid& id);

  // The open session's handle, or the session resumed from its catalog row
  // with its stored settings; none when the catalog has no row (or the
  // session is being deleted).
  boost::asio::awaitable<support::Result<std::optional<std::shared_ptr<SessionHandle>>>> attach(
      support::Uuid id, claude::ClaudeOptions options);

  // Takes the session out of the map and, when it was open, stops its actor
  // and waits for its end. Never fails.
  boost::asio::awaitable<void> close_session(const support::Uuid& id);

  // Closes the session, deletes its catalog rows and removes its database
  // files (the log's connections are closed first); whether its row existed.
  // Until it returns, look-ups and attaches of the session find nothing.
  boost::asio::awaitable<support::Result<bool>> delete_session(const support::Uuid& id);

  // Stops every open session and refuses to open more: all actors are told
  // to stop at once, then each end is awaited, all within `bound`. Never fails.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration bound = kShutdownBound);

  // How many sessions are open now.
  std::size_t open_count() const;
  // What the session list shows of every session open now, by id.
  std::map<support::Uuid, OpenSessionState> open_sessions() const;

  // ---- liveness

  // One sweep of the idle reaper (idle_reap.hpp) over the sessions open now,
  // with the idle threshold `idle_after`. Reports no error: every failure is
  // handled per session.
  boost::asio::awaitable<ReapReport> reap_idle(support::Duration idle_after);

  // One sweep of the blob store (blob_sweep.hpp): deletes the blobs nothing
  // refers to and the debris of unfinished uploads, older than `age`; with
  // `dry_run` only counts them.
  boost::asio::awaitable<support::Result<SweepReport>> sweep_blobs(support::Duration age, bool dry_run);

  // ---- catalog accessors
  boost::asio::awaitable<support::Result<std::optional<session_log::ProjectRow>>> project(
      const support::Uuid& id);
  boost::asio::awaitable<support::Result<session_log::UserDefaults>> user_defaults(
      std::string user_id);
  // Replaces every default of `user_id` at once (an absent one is cleared);
  // the row keeps its `created_at`.
  boost::asio::awaitable<support::Result<void>> set_user_defaults(std::string user_id,
                                                                  session_log::UserDefaults defaults);
  // Every project, the most recently active first (its own `updated_at` or
  // its newest session's, whichever is later).
  boost::asio::awaitable<support::Result<std::vector<session_log::ProjectRow>>> list_projects();
  // The new project's row; a conflict whose text says the path is taken when
  // another project has exactly this `path`.
  boost::asio::awaitable<support::Result<session_log::ProjectRow>> create_project(
      std::string name, std::string path, std::vector<std::string> tags);
  // Renames the project; whether it existed.
  boost::asio::awaitable<support::Result<bool>> rename_project(support::Uuid id, std::string name);
  // Unlinks the project's sessions and removes it, in one transaction;
  // whether a project row existed (the links are cleared either way).
  boost::asio::awaitable<support::Result<bool>> delete_project(support::Uuid id);
  boost::asio::awaitable<support::Result<std::optional<Driver>>> open_session_driver(
      const support::Uuid& id);
  boost::asio::awaitable<support::Result<claude::AnthropicEnv>> session_provider(
      const support::Uuid& id);
  boost::asio::awaitable<support::Result<std::optional<std::string>>> session_provider_name(
      const support::Uuid& id);
  // Stores `models` as the cached listing of `provider`, fetched now from
  // `endpoint`; a key seen before has its listing, endpoint and time replaced.
  boost::asio::awaitable<support::Result<void>> cache_provider_models(std::string provider,
                                                                      std::string endpoint,
                                                                      nlohmann::json models);

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The coroutines above take their arguments by value: build the awaitable in
// a statement of its own and then await it (GCC 12 mishandles temporaries
// made inside a co_await expression).

// Takes the daemon's runtime down in order: every actor (within `bound`),
// then what `stop_runtime` stops. Called from a thread that is not one of
// `io`'s while they still run it; returns once all are down, so no agent
// process outlives it and nothing resumes on the stopped context.
void shutdown_in_order(Engine& engine, support::BlockingPool& pool, boost::asio::io_context& io,
                       std::chrono::steady_clock::duration bound = kShutdownBound,
                       support::HttpClient& http = support::http_client());

// The part of `shutdown_in_order` after the engine's drain, for a caller
// that has drained the engine already: the outgoing HTTP requests (cut
// short) and the blocking pool, then the I/O context.
void stop_runtime(support::BlockingPool& pool, boost::asio::io_context& io,
                  support::HttpClient& http = support::http_client());

}  // namespace session_engine::engine
