/*
 * Carries a client's change to a session's title, effort, provider or keep-alive pin, either to
 * the open session's actor or, when no open session is found, straight to its catalog row. Catalog
 * reads and writes run inside support::blocking tasks that the coroutine awaits. The provider and
 * keep-alive changes first ask the engine for the open handle and fall back to the row. The effort
 * change takes a handle from its caller and may end by asking the actor to respawn once idle.
 */
#include "session-engine/engine/session_update.hpp"

#include <nlohmann/json.hpp>

#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/session_handle_impl.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"

namespace session_engine::engine {

namespace {

constinit support::log::Logger kUpdateLog("session_engine::engine");

// The failure set_session_provider returns when the driver look-up finds no session at all.
support::Error unknown_session(const support::Uuid& id) {
  return support::Error("unknown session " + id.to_string());
}

}  // namespace

// The title is moved into the blocking task. The result is the catalog's own answer of whether the
// row changed.
boost::asio::awaitable<support::Result<bool>> set_user_title(Engine& engine, support::Uuid id,
                                                             std::string title) {
  auto catalog = engine.catalog();
  auto writing = support::blocking([catalog, id, title = std::move(title)] {
    return session_log::catalog::set_user_title(*catalog, id, title);
  });
  co_return co_await std::move(writing);
}

boost::asio::awaitable<support::Result<void>> set_effort_live(SessionHandle& handle,
                                                              std::optional<std::string> effort) {
  auto asking = set_effort(handle, std::move(effort));
  auto live = co_await std::move(asking);
  // Only an error from set_effort is passed on as a failure.
  if (!live) co_return support::failure(std::move(live.error()));
  // An empty answer means the actor has nothing to push live, so the call succeeds without
  // contacting claude.
  if (!live.value()) co_return support::success();

  // The level the actor answered, say "high", reaches claude as {"effortLevel": "high"} inside an
  // apply_flag_settings control request.
  claude::ControlRequest request{
      claude::ApplyFlagSettingsRequest{nlohmann::json{{"effortLevel", *live.value()}}}};
  auto pushing = claude_control(handle, harness::control_purpose::Command{}, std::move(request));
  auto pushed = co_await std::move(pushing);
  if (pushed) co_return support::success();

  kUpdateLog.warn(kEffortNotLive,
                  {{"session_id", handle.id().to_string()}, {"err", pushed.error().full()}});
  // The next process starts with the new effort; whether the actor could
  // take the request changes nothing for the caller.
  auto respawning = handle.impl().ask_plain<bool>(
      [](support::Reply<bool> reply) { return harness::RespawnWhenIdle{std::move(reply)}; });
  // The reply is awaited but not inspected, so the call succeeds whatever the actor answered.
  co_await std::move(respawning);
  co_return support::success();
}

// Keeps `current` when there is no provider or the provider lists it. Otherwise it takes the
// provider's default, and falls back to `current` when there is none. With current "m-1" and a
// provider serving only "m-2" with default "m-2", the result is "m-2"; with no default it stays
// "m-1".
std::optional<std::string> model_for_provider(const std::optional<ProviderConfig>& provider,
                                              const std::optional<std::string>& current) {
  if (!provider) return current;
  if (current && provider->has_model(*current)) return current;
  if (auto model = provider->default_model()) return model;
  return current;
}

boost::asio::awaitable<support::Result<void>> set_session_provider(
    Engine& engine, support::Uuid id, std::optional<std::string> name) {
  // The driver look-up proves that the session exists and supplies the driver handed to
  // resolve_provider along with the name.
  auto reading_driver = engine.open_session_driver(id);
  auto driver = co_await std::move(reading_driver);
  if (!driver) co_return support::failure(std::move(driver.error()));
  if (!driver.value()) co_return support::failure(unknown_session(id));

  std::optional<ResolvedProvider> resolved;
  // No name means the daemon's own environment, allowed only while the registry has a built-in
  // provider; `resolved` then stays empty.
  if (!name) {
    if (!engine.providers().builtin()) {
      co_return support::failure("this daemon has no built-in provider; a session must name one");
    }
  } else {
    auto found = engine.resolve_provider(*name, *driver.value());
    if (!found) co_return support::failure(std::move(found.error()));
    resolved = std::move(found).value();
  }

  auto looking = engine.lookup_open(id);
  auto open = co_await std::move(looking);
  // An open session's actor takes the change with no model given, and this function writes no row
  // for it.
  if (open) {
    std::optional<harness::SessionProvider> provider;
    if (resolved) provider.emplace(resolved->name, resolved->config);
    auto switching = set_provider(**open, std::move(provider), std::nullopt);
    co_return co_await std::move(switching);
  }

  auto catalog = engine.catalog();
  std::optional<ProviderConfig> config;
  if (resolved) config = resolved->config;
  auto writing = support::blocking([catalog, id, name, config]() -> support::Result<void> {
    auto row = session_log::catalog::session(*catalog, id);
    if (!row) return support::failure(std::move(row.error()));
    // The row is read inside the same task as the write, so the kept model is derived from the
    // model the row holds then; a missing row gives no current model.
    const auto current = row.value() ? row.value()->model : std::nullopt;
    return session_log::catalog::set_provider(*catalog, id, name,
                                              model_for_provider(config, current));
  });
  co_return co_await std::move(writing);
}

boost::asio::awaitable<support::Result<bool>> set_keep_alive(Engine& engine, support::Uuid id,
                                                             bool keep_alive) {
  auto looking = engine.lookup_open(id);
  auto open = co_await std::move(looking);
  // The open session's pin goes through its actor and reports true; the row path runs only when no
  // open session is found.
  if (open) {
    auto pinning = set_keep_alive(**open, keep_alive);
    auto pinned = co_await std::move(pinning);
    if (!pinned) co_return support::failure(std::move(pinned.error()));
    co_return true;
  }
  auto catalog = engine.catalog();
  auto writing = support::blocking([catalog, id, keep_alive]() -> support::Result<bool> {
    auto row = session_log::catalog::session(*catalog, id);
    if (!row) return support::failure(std::move(row.error()));
    // A missing row is no error: false tells the caller that no such session exists.
    if (!row.value()) return false;
    auto pinned = session_log::catalog::set_keep_alive(*catalog, id, keep_alive);
    if (!pinned) return support::failure(std::move(pinned.error()));
    return true;
  });
  co_return co_await std::move(writing);
}

}  // namespace session_engine::engine
