// The engine's small catalog and registry reads for the HTTP handlers: one
// catalog statement each at most, no actor or log involved.

#include <nlohmann/json.hpp>

#include "session-engine/engine/engine_impl.hpp"
#include "session-log/catalog/defaults.hpp"
#include "session-log/catalog/projects.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;

namespace {

// Looks up one session row on the blocking pool. The result is a failure when the read fails, an
// empty optional when there is no row, and the row otherwise.
awaitable<support::Result<std::optional<session_log::SessionRow>>> read_session(
    std::shared_ptr<session_log::Catalog> catalog, support::Uuid id) {
  // The catalog pointer and the id are captured by value, so both stay alive while the read runs
  // on another thread after this coroutine suspends.
  auto read = [catalog = std::move(catalog), id] {
    return session_log::catalog::session(*catalog, id);
  };
  co_return co_await support::blocking(std::move(read));
}

}  // namespace

// Each public read and write here follows the same pattern: it copies the shared catalog pointer
// into a lambda, runs exactly one catalog call on the blocking pool, and passes that call's Result
// back unchanged.
awaitable<support::Result<std::optional<session_log::ProjectRow>>> Engine::project(
    const support::Uuid& id) {
  auto read = [catalog = impl_->catalog, id] {
    return session_log::catalog::project(*catalog, id);
  };
  co_return co_await support::blocking(std::move(read));
}

awaitable<support::Result<session_log::UserDefaults>> Engine::user_defaults(std::string user_id) {
  // The user id is moved into the lambda, so the string lives as long as the pooled work does.
  auto read = [catalog = impl_->catalog, user_id = std::move(user_id)] {
    return session_log::catalog::user_defaults(*catalog, user_id);
  };
  co_return co_await support::blocking(std::move(read));
}

awaitable<support::Result<void>> Engine::set_user_defaults(std::string user_id,
                                                           session_log::UserDefaults defaults) {
  auto write = [catalog = impl_->catalog, user_id = std::move(user_id),
                defaults = std::move(defaults)] {
    return session_log::catalog::put_user_defaults(*catalog, user_id, defaults);
  };
  co_return co_await support::blocking(std::move(write));
}

awaitable<support::Result<std::vector<session_log::ProjectRow>>> Engine::list_projects() {
  auto read = [catalog = impl_->catalog] { return session_log::catalog::list_projects(*catalog); };
  co_return co_await support::blocking(std::move(read));
}

awaitable<support::Result<session_log::ProjectRow>> Engine::create_project(
    std::string name, std::string path, std::vector<std::string> tags) {
  auto write = [catalog = impl_->catalog, name = std::move(name), path = std::move(path),
                tags = std::move(tags)] {
    // Returns the row the catalog created, not the arguments passed in.
    return session_log::catalog::create_project(*catalog, name, path, tags);
  };
  co_return co_await support::blocking(std::move(write));
}

// The bool comes straight from the catalog call; nothing here interprets it.
awaitable<support::Result<bool>> Engine::rename_project(support::Uuid id, std::string name) {
  auto write = [catalog = impl_->catalog, id, name = std::move(name)] {
    return session_log::catalog::rename_project(*catalog, id, name);
  };
  co_return co_await support::blocking(std::move(write));
}

awaitable<support::Result<bool>> Engine::delete_project(support::Uuid id) {
  auto write = [catalog = impl_->catalog, id] {
    return session_log::catalog::delete_project(*catalog, id);
  };
  co_return co_await support::blocking(std::move(write));
}

// An already open session answers from its live handle without touching the catalog. Otherwise the
// driver is parsed from the catalog row.
awaitable<support::Result<std::optional<Driver>>> Engine::open_session_driver(
    const support::Uuid& id) {
  if (auto open = co_await lookup_open(id)) co_return std::optional<Driver>((*open)->driver());
  auto reading = read_session(impl_->catalog, id);
  auto row = co_await std::move(reading);
  if (!row) co_return support::failure(std::move(row).error());
  // A missing row yields an empty optional, not a failure.
  if (!row.value()) co_return std::optional<Driver>();
  // The row's driver text is what `open_marked` stored: "codex" for codex, and no text for claude.
  auto driver = parse_driver(row.value()->driver);
  // Driver text that cannot be parsed makes the whole call fail.
  if (!driver) co_return support::failure(std::move(driver).error());
  co_return std::optional<Driver>(driver.value());
}

// Builds the Anthropic environment for a session. If the row names a provider that serves claude,
// that provider's env is built against the engine's environment. A missing row, a row without a
// provider, or a provider that does not serve claude all fall back to the builtin env.
awaitable<support::Result<claude::AnthropicEnv>> Engine::session_provider(const support::Uuid& id) {
  auto reading = read_session(impl_->catalog, id);
  auto row = co_await std::move(reading);
  // Only a failed catalog read is reported as an error here; the env builders return their own
  // Results.
  if (!row) co_return support::failure(std::move(row).error());
  const auto& found = row.value();
  // Only claude providers are looked at, whatever the session's own driver.
  if (found && found->provider &&
      engine::provider_serves_driver(impl_->providers, *found->provider, Driver::claude)) {
    co_return claude_provider_env(impl_->providers, *found->provider, impl_->environment);
  }
  co_return builtin_anthropic_env(impl_->providers);
}

awaitable<support::Result<std::optional<std::string>>> Engine::session_provider_name(
    const support::Uuid& id) {
  auto reading = read_session(impl_->catalog, id);
  auto row = co_await std::move(reading);
  if (!row) co_return support::failure(std::move(row).error());
  // No row and a row without a provider both give an empty optional; the caller cannot tell them
  // apart.
  if (!row.value()) co_return std::optional<std::string>();
  co_return row.value()->provider;
}

// Stores a provider's model list under its name and endpoint. `Engine::attach` later reads such a
// list back under "(claude-harness)".
awaitable<support::Result<void>> Engine::cache_provider_models(std::string provider,
                                                               std::string endpoint,
                                                               nlohmann::json models) {
  auto write = [catalog = impl_->catalog, provider = std::move(provider),
                endpoint = std::move(endpoint), models = std::move(models)] {
    return session_log::catalog::cache_provider_models(*catalog, provider, endpoint, models);
  };
  co_return co_await support::blocking(std::move(write));
}

}  // namespace session_engine::engine
