/*
 * Keeps the engine's map from session id to an entry that is opening, closing or open, and
 * forwards its configuration and queries to the provider and catalog helpers. claim_for_open and
 * claim_for_close either install their own entry with a fresh sender whose value starts false, or
 * subscribe to the existing entry's sender, wait for it to turn true and read the map again. The
 * SessionMark a claim returns ends in publish, which turns the entry open with a handle, or
 * release, which removes it; both send true to wake waiters. Shutdown sets shutting_down, which
 * claim_for_open and publish refuse on, then drains the open handles. shutdown_in_order runs that
 * drain on the I/O context from another thread before stopping the runtime.
 */
#include "session-engine/engine/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <system_error>

#include "session-engine/engine/engine_impl.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "support/file_sync.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
using Handle = std::shared_ptr<SessionHandle>;

namespace {

// Waits until `settled` says the opening or closing it belongs to is over.
awaitable<void> wait_settled(support::WatchReceiver<bool> settled) {
  // Senders start at false and are set true only by publish or release, so this returns once the
  // mark that owns the entry has finished.
  auto done = [](bool value) { return value; };
  co_await settled.wait_for(done);
}

// Gives stop_and_wait a bool result so it can be handed to support::within, whose empty result
// means the bound passed first.
awaitable<bool> stopped(Handle handle) {
  co_await handle->stop_and_wait();
  co_return true;
}

// The mark holds the closing entry in the map; the handle is null when the session had no entry.
struct CloseClaim {
  SessionMark mark;
  Handle handle;  // the session was open
};

// Marks `id` as closing, taking its handle out of the map; waits out an
// opening or another closing first.
awaitable<CloseClaim> claim_for_close(Engine::Impl& impl, const support::Uuid& id) {
  // A missing or open entry is claimed at once; an opening or closing one is waited on and the map
  // is read again, since the entry may be gone or replaced by then.
  for (;;) {
    std::optional<support::WatchReceiver<bool>> wait;
    {
      std::lock_guard lock(impl.mutex);
      auto found = impl.sessions.find(id);
      if (found == impl.sessions.end() || found->second.state == SessionEntry::State::open) {
        Handle handle;
        if (found != impl.sessions.end()) handle = std::move(found->second.handle);
        auto settled = std::make_shared<support::WatchSender<bool>>(false);
        // The closing entry replaces an open one or stands in for a missing one, so lookups and
        // attaches find nothing until the mark ends, even for a session that was never open.
        impl.sessions[id] = SessionEntry{SessionEntry::State::closing, nullptr, settled};
        co_return CloseClaim{SessionMark(impl, id, std::move(settled)), std::move(handle)};
      }
      // The subscription is taken while the lock holds the entry; the wait itself runs after the
      // lock is dropped, so nothing is awaited under it.
      wait.emplace(found->second.settled->subscribe());
    }
    co_await wait_settled(std::move(*wait));
  }
}

}  // namespace

// ---- marks

support::Result<Handle> SessionMark::publish(harness::HarnessConfig config) {
  Handle handle;
  {
    std::lock_guard lock(impl_->mutex);
    // On this failure impl_ stays set, so the mark can still be released and its opening entry
    // removed.
    if (impl_->shutting_down) return support::failure("the session engine is shutting down");
    // Spawning under the lock means shutdown either finds this entry open and drains it, or
    // publish sees shutting_down and spawns nothing.
    handle = SessionHandle::spawn(impl_->executor, std::move(config));
    auto& entry = impl_->sessions[id_];
    entry = SessionEntry{SessionEntry::State::open, handle, nullptr};
  }
  // Waiters wake after the lock is dropped, read the map again and find the open entry with its
  // handle.
  if (settled_) std::exchange(settled_, nullptr)->send(true);
  // A cleared impl_ makes a later release do nothing, so the published entry stays.
  impl_ = nullptr;
  return handle;
}

void SessionMark::release() {
  if (impl_ == nullptr) return;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->sessions.find(id_);
    // The entry is erased only while it still carries this mark's own sender, so an entry
    // installed by a later claim is left alone.
    if (found != impl_->sessions.end() && found->second.settled == settled_) {
      impl_->sessions.erase(found);
    }
  }
  if (settled_) std::exchange(settled_, nullptr)->send(true);
  impl_ = nullptr;
}

// No entry: an opening entry and a mark the caller must publish or release. Open: its handle, no
// mark. Closing: no handle, the last field true. Opening: wait and retry.
awaitable<support::Result<OpenClaim>> claim_for_open(Engine::Impl& impl, const support::Uuid& id) {
  for (;;) {
    std::optional<support::WatchReceiver<bool>> wait;
    {
      std::lock_guard lock(impl.mutex);
      // Tested on every pass, so a claim that waited out another opening fails once shutdown has
      // begun.
      if (impl.shutting_down) co_return support::failure("the session engine is shutting down");
      auto found = impl.sessions.find(id);
      if (found == impl.sessions.end()) {
        auto settled = std::make_shared<support::WatchSender<bool>>(false);
        impl.sessions.emplace(id, SessionEntry{SessionEntry::State::opening, nullptr, settled});
        OpenClaim claim;
        claim.mark.emplace(impl, id, std::move(settled));
        co_return claim;
      }
      switch (found->second.state) {
        case SessionEntry::State::open:
          co_return OpenClaim{found->second.handle, std::nullopt, false};
        case SessionEntry::State::closing:
          co_return OpenClaim{nullptr, std::nullopt, true};
        case SessionEntry::State::opening:
          wait.emplace(found->second.settled->subscribe());
          break;
      }
    }
    co_await wait_settled(std::move(*wait));
  }
}

// ---- construction and configuration

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

awaitable<support::Result<std::unique_ptr<Engine>>> Engine::open(
    boost::asio::any_io_executor executor, std::filesystem::path store) {
  // The directory creation, canonical resolution and catalog opening all touch the filesystem, so
  // they run through support::blocking and only the Impl is built on the caller's executor.
  auto prepare =
      [store]() -> support::Result<std::pair<std::filesystem::path, session_log::Catalog>> {
    // The store holds whole conversations and the catalog's MCP secrets.
    auto created = support::create_directories_durably(store, support::system_file_sync(),
                                                       support::NewFolders::owner_only);
    if (!created) return support::failure(std::move(created).error().context("failed to create store root"));
    std::error_code error;
    // canonical needs the path to exist, which is why it follows the directory creation.
    auto root = std::filesystem::canonical(store, error);
    if (error) {
      return support::failure(
          support::Error(error.message()).context("failed to resolve the store root"));
    }
    auto path = root / "catalog.db";
    auto catalog = session_log::Catalog::open(path);
    if (!catalog) {
      return support::failure(
          std::move(catalog).error().context("failed to open catalog at " + path.string()));
    }
    return std::pair{root, std::move(catalog).value()};
  };
  auto prepared = co_await support::blocking(std::move(prepare));
  if (!prepared) co_return support::failure(std::move(prepared).error());
  auto [root, catalog] = std::move(prepared).value();
  auto impl = std::make_unique<Impl>(executor, root,
                                     std::make_shared<session_log::Catalog>(std::move(catalog)));
  // The constructor is private, so make_unique cannot reach it.
  co_return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

// The setters change impl_ without the map's lock.
Engine& Engine::with_providers(provider::ProviderRegistry registry) {
  impl_->providers = std::move(registry);
  return *this;
}
Engine& Engine::with_claude_bin(std::filesystem::path program) {
  impl_->claude_bin = std::move(program);
  return *this;
}
Engine& Engine::with_kill_wait(std::chrono::steady_clock::duration wait) {
  impl_->kill_wait = wait;
  return *this;
}

Engine& Engine::with_codex_bin(std::filesystem::path program) {
  impl_->codex_bin = std::move(program);
  return *this;
}
Engine& Engine::with_mcp_config(std::string text) {
  impl_->mcp_config = std::move(text);
  return *this;
}
Engine& Engine::with_private_dir(std::filesystem::path dir) {
  impl_->private_dir = std::move(dir);
  return *this;
}
Engine& Engine::with_environment(
    std::function<std::optional<std::string>(const std::string&)> environment) {
  impl_->environment = std::move(environment);
  return *this;
}

// ---- paths and queries

const std::filesystem::path& Engine::store_root() const { return impl_->store_root; }
std::filesystem::path Engine::blobs_dir() const { return impl_->store.blobs_dir(); }
std::filesystem::path Engine::uploads_dir(const support::Uuid& session_id) const {
  return impl_->store.uploads_dir(session_id);
}
const std::shared_ptr<session_log::Catalog>& Engine::catalog() const { return impl_->catalog; }
const provider::ProviderRegistry& Engine::providers() const { return impl_->providers; }
std::filesystem::path Engine::claude_program() const {
  return impl_->claude_bin.value_or("claude");
}
std::filesystem::path Engine::codex_program() const { return impl_->codex_bin; }
support::BroadcastReceiver<session_log::TitleChange> Engine::subscribe_titles() const {
  return impl_->catalog->subscribe_titles();
}

support::Result<NewSessionSettings> Engine::resolve_new_session(
    const session_log::UserDefaults& requested, const session_log::UserDefaults& defaults) const {
  return engine::resolve_new_session(impl_->providers, requested, defaults);
}
support::Result<void> Engine::check_defaults(const session_log::UserDefaults& defaults) const {
  return engine::check_defaults(impl_->providers, defaults);
}
support::Result<ResolvedProvider> Engine::resolve_provider(std::string_view name,
                                                           Driver driver) const {
  return engine::resolve_provider(impl_->providers, name, driver);
}
bool Engine::provider_serves_driver(std::string_view name, Driver driver) const {
  return engine::provider_serves_driver(impl_->providers, name, driver);
}
support::Result<claude::AnthropicEnv> Engine::provider_claude_env(std::string_view name) const {
  return engine::claude_provider_env(impl_->providers, name, impl_->environment);
}

// Opening and closing entries are not counted.
std::size_t Engine::open_count() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& [id, entry] : impl_->sessions) {
    if (entry.state == SessionEntry::State::open) ++count;
  }
  return count;
}

std::map<support::Uuid, OpenSessionState> Engine::open_sessions() const {
  // Handles are copied under the lock; the shared pointers keep them valid even if a close takes
  // them out of the map meanwhile.
  std::vector<Handle> handles;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, entry] : impl_->sessions) {
      if (entry.state == SessionEntry::State::open) handles.push_back(entry.handle);
    }
  }
  // The flags are read outside the map's lock: they have locks of their own.
  std::map<support::Uuid, OpenSessionState> out;
  for (const auto& handle : handles) {
    out.emplace(handle->id(), OpenSessionState{handle->process_alive(), handle->harness_version()});
  }
  return out;
}

// ---- the map of open sessions

awaitable<std::optional<Handle>> Engine::lookup_open(const support::Uuid& id) {
  // Nothing suspends while the lock is held; opening and closing entries give none.
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->sessions.find(id);
  if (found == impl_->sessions.end() || found->second.state != SessionEntry::State::open) {
    co_return std::nullopt;
  }
  co_return found->second.handle;
}

awaitable<void> Engine::close_session(const support::Uuid& id) {
  auto claim = co_await claim_for_close(*impl_, id);
  // Null when the session had no entry, so there is no actor to stop.
  if (claim.handle) {
    kEngineLog.debug("closing session", {{"session_id", id.to_string()}});
    co_await claim.handle->stop_and_wait();
  }
}

awaitable<support::Result<bool>> Engine::delete_session(const support::Uuid& id) {
  // The mark stays until the rows and files are gone: an attach meanwhile
  // finds nothing rather than reopening the session from its doomed row.
  auto claim = co_await claim_for_close(*impl_, id);
  if (claim.handle) {
    kEngineLog.debug("closing session", {{"session_id", id.to_string()}});
    co_await claim.handle->stop_and_wait();
  }
  // This coroutine's reference to the handle is dropped before the storage is removed.
  claim.handle.reset();
  // Runs on the blocking pool with a raw Impl pointer, so the engine must outlive the call; the
  // result says whether the session's row existed.
  auto remove = [impl = impl_.get(), id] { return remove_session_storage(*impl, id); };
  co_return co_await support::blocking(std::move(remove));
}

awaitable<void> Engine::shutdown(std::chrono::steady_clock::duration bound) {
  std::vector<Handle> handles;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock that publish and claim_for_open test, so no session is published after
    // this point.
    impl_->shutting_down = true;
    // Only open entries are taken; opening and closing ones keep their marks, and a pending
    // publish now fails.
    for (auto found = impl_->sessions.begin(); found != impl_->sessions.end();) {
      if (found->second.state == SessionEntry::State::open) {
        handles.push_back(std::move(found->second.handle));
        found = impl_->sessions.erase(found);
      } else {
        ++found;
      }
    }
  }
  kEngineLog.debug("engine shutdown draining sessions",
                   {{"sessions", static_cast<std::uint64_t>(handles.size())}});
  // Every actor is told at once, so a slow one does not hold up the others'
  // agents; then each end is awaited within what is left of the bound.
  for (const auto& handle : handles) handle->request_stop();
  // One deadline for all: with a 30 s bound and a first actor taking 25 s, the second gets about 5
  // s and any after the deadline get zero.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& handle : handles) {
    // Clamped at zero so a passed deadline gives no wait instead of a negative one.
    auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto stop = stopped(handle);
    auto ended = co_await support::within(left, std::move(stop));
    // A late actor is only logged; the remaining handles are still awaited.
    if (!ended) {
      kEngineLog.warn("session actor did not end within the shutdown bound",
                      {{"session_id", handle->id().to_string()}});
    }
  }
}

void shutdown_in_order(Engine& engine, support::BlockingPool& pool, boost::asio::io_context& io,
                       std::chrono::steady_clock::duration bound, support::HttpClient& http) {
  // The completion handler sets the promise whether shutdown returned or threw, since the
  // exception_ptr is ignored.
  std::promise<void> drained;
  auto done = drained.get_future();
  boost::asio::co_spawn(io, engine.shutdown(bound),
                        [&drained](std::exception_ptr) { drained.set_value(); });
  // Blocks this thread until the drain ends on io; on one of io's own threads this wait could stop
  // the drain from running.
  done.wait();
  stop_runtime(pool, io, http);
}

void stop_runtime(support::BlockingPool& pool, boost::asio::io_context& io,
                  support::HttpClient& http) {
  // The HTTP client and the blocking pool resume their callers on the I/O
  // context, so they go first; then nothing is left to run there.
  http.shutdown();
  pool.shutdown();
  // Stopped last, once nothing else will resume a caller on it.
  io.stop();
}

}  // namespace session_engine::engine
