// Opening a session and resuming one from its catalog row.

#include "session-engine/engine/engine_impl.hpp"
#include "session-engine/provider/secrets.hpp"
#include "session-log/catalog/defaults.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
using Handle = std::shared_ptr<SessionHandle>;

namespace {

// What opening reads and opens off the I/O threads.
struct OpenedStorage {
  // The row's `claude_session_id` as read after the upsert; when it is set, the debug log reports
  // the session as resumed.
  std::optional<std::string> upstream_session_id;
  // Opened through `open_log`, so a later delete can find it and close it.
  std::shared_ptr<session_log::SessionLog> log;
};

// The codex session's model from its newest `session_init` event, written to
// its row; none when the log has no such event.
support::Result<std::optional<std::string>> model_from_log(Engine::Impl& impl,
                                                           const support::Uuid& id) {
  // Stays empty when the log has no `session_init` event or the newest payload is of another kind;
  // in those cases the row is not written.
  std::optional<std::string> model;
  {
    TRY(auto log, open_log(impl, id));
    TRY(auto payload, log->latest_session_init());
    if (!payload) return model;
    const auto* init = payload->get_if<session_log::EventPayload::SessionInit>();
    if (init == nullptr) return model;
    model = init->model;
  }  // the log is released here; the actor opens its own
  // Writes the model back to the row, so the next attach finds it there and does not need the log.
  TRY(session_log::catalog::set_model(*impl.catalog, id, model));
  return model;
}

}  // namespace

// Steps run in a fixed order: resolve the provider, settle the options, write the row and open the
// log on the blocking pool, then publish the actor. Any early `co_return` drops `mark`, which
// removes the map entry and wakes the waiters.
awaitable<support::Result<Handle>> open_marked(Engine::Impl& impl, SessionMark mark,
                                               std::filesystem::path cwd,
                                               claude::ClaudeOptions options,
                                               std::optional<std::string> provider, Driver driver) {
  std::optional<ResolvedProvider> resolved;
  if (provider) {
    auto found = resolve_provider(impl.providers, *provider, driver);
    if (!found) co_return support::failure(std::move(found).error());
    resolved = std::move(found).value();
  }

  // The actor answers claude's permission requests itself.
  options.permission_prompt_tool_stdio = true;
  // The engine's own MCP config and claude binary override anything the caller passed.
  if (impl.mcp_config) options.mcp_config = impl.mcp_config;
  if (impl.claude_bin) options.program = impl.claude_bin->string();
  if (resolved) {
    // With no model given, the provider's default is used. A model given but missing from the
    // provider's list fails, for example with "model X is not configured for provider P".
    if (!options.model) {
      options.model = resolved->config.default_model();
    } else if (!resolved->config.has_model(*options.model)) {
      co_return support::failure("model " + *options.model + " is not configured for provider " +
                                 resolved->name);
    }
    // Only claude gets the provider env through the options; codex receives the provider through
    // `config.provider` below.
    if (driver == Driver::claude) {
      auto env = provider::claude_env(resolved->config, impl.environment);
      if (!env) co_return support::failure(std::move(env).error());
      options.anthropic_env = std::move(env).value();
    }
  } else if (driver == Driver::claude && !impl.providers.builtin()) {
    // The agent's own sign-in, and none of the daemon's endpoint values.
    options.anthropic_env = claude::AnthropicEnv{};
    options.anthropic_env.clear_inherited = true;
  }

  const support::Uuid id = mark.id();
  // The row records the launch settings as settled above, including a model defaulted from the
  // provider.
  session_log::OpenSession row{
      .id = id,
      .cwd = cwd.string(),
      .skip_permissions = options.skip_permissions,
      .provider = provider,
      .model = options.model,
      .effort = options.effort,
      .driver = driver == Driver::codex ? std::optional<std::string>("codex") : std::nullopt,
  };
  // The upsert comes before the read, so the read sees the row as it now stands, including a
  // `claude_session_id` kept from an earlier open of the same id.
  auto store = [&impl, row = std::move(row)]() -> support::Result<OpenedStorage> {
    TRY(session_log::catalog::upsert_open_session(*impl.catalog, row));
    TRY(auto stored, session_log::catalog::session(*impl.catalog, row.id));
    OpenedStorage out;
    if (stored) out.upstream_session_id = stored->claude_session_id;
    TRY(out.log, open_log(impl, row.id));
    return out;
  };
  // A failure here, whether from the upsert, the read or the log, returns the error and drops the
  // mark.
  auto opened = co_await support::blocking(std::move(store));
  if (!opened) co_return support::failure(std::move(opened).error());
  auto storage = std::move(opened).value();

  if (kEngineLog.enabled(support::log::Level::debug)) {
    std::size_t open_sessions = 0;
    {
      // The mutex is held only for the size read and is released before logging.
      std::lock_guard lock(impl.mutex);
      open_sessions = impl.sessions.size();
    }
    const std::string id_text = id.to_string();
    const std::string none;
    kEngineLog.debug("session opened",
                     {{"session_id", id_text},
                      {"driver", driver_name(driver)},
                      {"provider", provider.value_or(none)},
                      {"model", options.model.value_or(none)},
                      {"effort", options.effort.value_or(none)},
                      {"cwd", cwd.string()},
                      {"resumed", storage.upstream_session_id.has_value()},
                      {"open_sessions", static_cast<std::uint64_t>(open_sessions)}});
  }

  harness::HarnessConfig config;
  config.session_id = id;
  config.driver = driver;
  config.cwd = cwd;
  config.launch = std::move(options);
  config.blobs_dir = impl.store.blobs_dir();
  config.upstream_session_id = std::move(storage.upstream_session_id);
  config.log = std::move(storage.log);
  config.catalog = impl.catalog;
  config.private_dir = impl.private_dir;
  // `config.provider` is set only when a provider was resolved.
  if (resolved) config.provider.emplace(std::move(resolved->name), std::move(resolved->config));
  config.codex_program = impl.codex_bin;
  // The harness default stands unless the engine has its own kill wait.
  if (impl.kill_wait) config.kill_wait = *impl.kill_wait;
  // Publishing spawns nothing when the engine is shutting down.
  co_return mark.publish(std::move(config));
}

// If the session is already open, its handle is returned and this call's cwd, options, provider
// and driver are ignored. A session that is being closed fails with a conflict error.
awaitable<support::Result<Handle>> Engine::open_session(support::Uuid id, std::filesystem::path cwd,
                                                        claude::ClaudeOptions options,
                                                        std::optional<std::string> provider,
                                                        Driver driver) {
  // Claiming fails only while the engine shuts down.
  auto claimed = co_await claim_for_open(*impl_, id);
  if (!claimed) co_return support::failure(std::move(claimed).error());
  auto claim = std::move(claimed).value();
  if (claim.handle) co_return claim.handle;
  if (claim.closing) {
    co_return support::failure(
        support::Error::conflict("session " + id.to_string() + " is being closed"));
  }
  auto opening = open_marked(*impl_, std::move(*claim.mark), std::move(cwd), std::move(options),
                             std::move(provider), driver);
  co_return co_await std::move(opening);
}

// Resumes a session from its catalog row. Unlike `open_session`, a session that is being closed or
// has no row gives an empty optional, not an error. The cwd, permissions, effort, driver and
// provider all come from the row.
awaitable<support::Result<std::optional<Handle>>> Engine::attach(support::Uuid id,
                                                                 claude::ClaudeOptions options) {
  using Found = std::optional<Handle>;
  auto claimed = co_await claim_for_open(*impl_, id);
  if (!claimed) co_return support::failure(std::move(claimed).error());
  auto claim = std::move(claimed).value();
  if (claim.handle) co_return Found(claim.handle);
  if (claim.closing) co_return Found();
  // The row is read under the mark: a delete cannot run between this read
  // and the open, so a deleted session is never brought back from its row.

  struct Resumed {
    session_log::SessionRow row;
    Driver driver;
    std::optional<std::string> model;
  };
  // Reads the row and, when needed, the model from the log in one blocking call.
  auto read = [impl = impl_.get(), id]() -> support::Result<std::optional<Resumed>> {
    TRY(auto row, session_log::catalog::session(*impl->catalog, id));
    if (!row) return std::optional<Resumed>();
    TRY(auto driver, parse_driver(row->driver));
    std::optional<std::string> model = row->model;
    // A codex row without a model falls back to the newest `session_init` event in its log.
    if (!model && driver == Driver::codex) {
      TRY(model, model_from_log(*impl, id));
    }
    return std::optional<Resumed>(Resumed{std::move(*row), driver, std::move(model)});
  };
  auto read_result = co_await support::blocking(std::move(read));
  if (!read_result) co_return support::failure(std::move(read_result).error());
  auto resumed = std::move(read_result).value();
  // With no row, returning here drops the mark, which frees the map entry.
  if (!resumed) co_return Found();
  auto& row = resumed->row;

  std::optional<std::string> provider = row.provider;
  auto model = std::move(resumed->model);
  // The provider is dropped only when it no longer serves the row's driver and a builtin provider
  // exists. Otherwise it is passed on unchanged, and `resolve_provider` in `open_marked` decides.
  if (provider && !engine::provider_serves_driver(impl_->providers, *provider, resumed->driver) &&
      impl_->providers.builtin()) {
    kEngineLog.warn("provider is no longer configured; opening on the driver's own login",
                    {{"session_id", id.to_string()},
                     {"provider", *provider},
                     {"driver", driver_name(resumed->driver)}});
    provider.reset();
    // The claude program's catalogue names claude models, which codex would
    // refuse on every turn; and the stored model was the gone provider's.
    // So a codex session opens without a model: codex, signed in on its own,
    // runs its own default.
    if (resumed->driver == Driver::codex) {
      model.reset();
      row.model.reset();
    } else {
      // For claude, the model is settled against the cached catalogue. A failed or empty cache
      // read leaves the model as it was.
      auto cached_read = [catalog = impl_->catalog] {
        return session_log::catalog::provider_models(*catalog, "(claude-harness)");
      };
      auto cached = co_await support::blocking(std::move(cached_read));
      if (cached && cached.value()) model = settle_catalogue_model(model, cached.value()->models);
    }
  }

  // The row's permissions and effort override whatever the caller passed.
  options.skip_permissions = row.skip_permissions;
  options.effort = row.effort;
  // The caller's model is used only when neither the row nor the fallback above supplied one.
  options.model = model ? model : options.model;
  std::filesystem::path cwd = row.cwd;
  auto opening = open_marked(*impl_, std::move(*claim.mark), std::move(cwd), std::move(options),
                             std::move(provider), resumed->driver);
  auto opened = co_await std::move(opening);
  if (!opened) co_return support::failure(std::move(opened).error());
  co_return Found(std::move(opened).value());
}

}  // namespace session_engine::engine
