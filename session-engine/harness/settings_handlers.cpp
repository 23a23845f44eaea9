// Changing an open session's settings: each change is made durable in the
// catalog, applied to the actor's launch settings, recorded in the log, and
// then the running process is kept, reconfigured, replaced when idle, or
// stopped, according to what it can take live.

#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/provider/secrets.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {
using boost::asio::awaitable;

const char* flag_text(bool value) { return value ? "true" : "false"; }

// The names of `servers` joined by ",", in name order; none when empty.
std::optional<std::string> joined_names(const session_log::McpServers& servers) {
  if (servers.empty()) return std::nullopt;
  std::string out;
  for (const auto& [name, config] : servers) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

// ---- provider

awaitable<void> HarnessActor::on(SetProvider message) {
  auto outcome = co_await set_provider(message);
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<void>> HarnessActor::set_provider(SetProvider& message) {
  CO_TRY(ensure_not_reimporting());
  const auto& next = message.provider;
  if (next && next->second.driver() != config_.driver) {
    co_return support::failure(std::string(driver_name(next->second.driver())) +
                               " provider cannot be applied to a " + std::string(driver_name(config_.driver)) +
                               " session");
  }
  if (config_.driver == Driver::codex && (tracker_.turn_active || !codex_queue_.empty())) {
    co_return support::failure("cannot switch codex provider while a turn is active or queued");
  }

  std::optional<std::string> model = message.model;
  if (!model) {
    const auto& current = config_.launch.model;
    if (!next || (current && next->second.has_model(*current))) {
      model = current;
    } else {
      model = next->second.default_model();
      // A claude provider without a default keeps the current model.
      if (!model && next->second.driver() == Driver::claude) model = current;
    }
  }
  if (next && model && !next->second.has_model(*model)) {
    co_return support::failure("model " + *model + " is not configured for the selected provider");
  }

  // Without a provider nothing is set or removed: the child sees the
  // daemon's own environment.
  claude::AnthropicEnv anthropic_env;
  if (config_.driver == Driver::claude && next) {
    auto built = provider::claude_env(next->second, config_.environment);
    if (!built) co_return support::failure(std::move(built).error());
    anthropic_env = std::move(built).value();
  }

  std::optional<std::string> name;
  if (next) name = next->first;
  auto store = [catalog = config_.catalog, id = config_.session_id, name, model] {
    return session_log::catalog::set_provider(*catalog, id, name, model);
  };
  CO_TRY(co_await support::blocking(std::move(store)));

  std::optional<std::string> old_name;
  if (config_.provider) old_name = config_.provider->first;
  const auto old_model = config_.launch.model;
  config_.provider = std::move(message.provider);
  if (config_.driver == Driver::claude) config_.launch.anthropic_env = std::move(anthropic_env);
  if (model) config_.launch.model = model;

  co_await persist_settings_change("provider", old_name, name);
  co_await persist_settings_change("model", old_model, config_.launch.model);

  if (config_.driver == Driver::claude) {
    // A running claude keeps the endpoint it was started with: replace it
    // once it is idle.
    respawn_pending_ = true;
    co_await respawn_for_settings();
  } else {
    co_await cut_turn_short("session provider changed");
  }
  co_return support::success();
}

// ---- keep-alive

awaitable<void> HarnessActor::on(SetKeepAlive message) {
  auto outcome = co_await set_keep_alive(message.keep_alive);
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<void>> HarnessActor::set_keep_alive(bool keep_alive) {
  auto read = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::session(*catalog, id);
  };
  CO_TRY(auto row, co_await support::blocking(std::move(read)));
  const bool old = row && row->keep_alive;
  auto store = [catalog = config_.catalog, id = config_.session_id, keep_alive] {
    return session_log::catalog::set_keep_alive(*catalog, id, keep_alive);
  };
  CO_TRY(co_await support::blocking(std::move(store)));
  const std::optional<std::string> from = flag_text(old), to = flag_text(keep_alive);
  co_await persist_settings_change("keep_alive", from, to);
  co_return support::success();
}

// ---- skip permissions

awaitable<void> HarnessActor::on(SetSkipPermissions message) {
  auto outcome = co_await set_skip_permissions(message.skip_permissions);
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<void>> HarnessActor::set_skip_permissions(bool skip_permissions) {
  CO_TRY(ensure_not_reimporting());
  // Durable first: a setting the catalog does not hold would come back the
  // other way at the next reopen, so a failed write changes nothing.
  auto store = [catalog = config_.catalog, id = config_.session_id, cwd = config_.cwd.string(),
                skip_permissions] {
    return session_log::catalog::upsert_session(*catalog, id, cwd, skip_permissions);
  };
  if (auto stored = co_await support::blocking(std::move(store)); !stored) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to persist skip-permissions setting",
              {{"session_id", session_text}, {"err", stored.error()}});
    co_return support::failure(std::move(stored).error());
  }
  const bool old = std::exchange(config_.launch.skip_permissions, skip_permissions);
  const std::optional<std::string> from = flag_text(old), to = flag_text(skip_permissions);
  co_await persist_settings_change("skip_permissions", from, to);
  // A running claude started with permissions skipped would go on skipping
  // them: replace it (once idle) so approvals are asked again.
  if (old && !skip_permissions && config_.driver == Driver::claude && process_) {
    respawn_pending_ = true;
    co_await respawn_for_settings();
  }
  co_return support::success();
}

// ---- codex model

awaitable<void> HarnessActor::on(SetCodexModel message) {
  auto outcome = co_await set_codex_model(message.model);
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<void>> HarnessActor::set_codex_model(const std::string& model) {
  if (config_.driver != Driver::codex) {
    co_return support::failure("native model update requires a codex session");
  }
  const bool turn_active = tracker_.turn_active;
  if (config_.provider) {
    if (!config_.provider->second.has_model(model)) {
      co_return support::failure("model " + model + " is not configured for provider " +
                                 config_.provider->first);
    }
    if (tracker_.turn_active || !codex_queue_.empty()) {
      co_return support::failure(
          "cannot switch configured codex model while a turn is active or queued");
    }
  }
  auto store = [catalog = config_.catalog, id = config_.session_id, model] {
    return session_log::catalog::set_model(*catalog, id, model);
  };
  CO_TRY(co_await support::blocking(std::move(store)));
  const auto old = std::exchange(config_.launch.model, model);
  co_await persist_settings_change("model", old, model);
  if (config_.provider) {
    // The provider's configuration is built for one model at the start.
    co_await cut_turn_short("configured codex model changed");
    co_return support::success();
  }
  // Without a provider the thread switches models live: messages accepted
  // from now on carry the new model, and the dispatch of their turn records
  // the switch. An idle session announces it at once.
  if (turn_active) co_return support::success();
  co_return co_await ingest_codex_event(model);
}

// ---- MCP servers

awaitable<void> HarnessActor::on(SetCodexMcpServers message) {
  auto outcome = co_await set_codex_mcp_servers(message.servers);
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<void>> HarnessActor::set_codex_mcp_servers(
    const session_log::McpServers& servers) {
  for (const auto& own : sdk_mcp_->server_names()) {
    if (servers.count(own) != 0) {
      co_return support::failure(
          control_refused(own + " is fernhollow's own MCP server and cannot be replaced"));
    }
  }
  auto read = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::session_mcp_servers(*catalog, id);
  };
  CO_TRY(auto stored, co_await support::blocking(std::move(read)));
  auto store = [catalog = config_.catalog, id = config_.session_id, servers] {
    return session_log::catalog::set_mcp_servers(*catalog, id, servers);
  };
  CO_TRY(co_await support::blocking(std::move(store)));
  // The running process keeps its servers; every later start gets these.
  const auto from = joined_names(stored), to = joined_names(servers);
  co_await persist_settings_change("mcp_servers", from, to);
  co_return support::success();
}

// ---- respawn when idle

awaitable<void> HarnessActor::on(RespawnWhenIdle message) {
  // Asked when the running process would not take a setting live: it is
  // replaced now if idle, else before the next message reaches it.
  if (process_) respawn_pending_ = true;
  co_await respawn_for_settings();
  if (message.reply) message.reply->send(true);
}

// ---- reasoning effort

awaitable<void> HarnessActor::on(SetEffort message) {
  auto outcome = co_await set_effort(std::move(message.effort));
  message.reply.send(std::move(outcome));
}

awaitable<support::Result<std::optional<std::string>>> HarnessActor::set_effort(
    std::optional<std::string> effort) {
  CO_TRY(ensure_not_reimporting());
  const auto& model = config_.launch.model;
  if (effort && model && config_.provider &&
      !config_.provider->second.model_allows_value(*model, *effort)) {
    co_return support::failure("reasoning effort " + *effort + " is not configured for model " +
                               *model + " on provider " + config_.provider->first);
  }
  const auto old = std::exchange(config_.launch.effort, effort);
  // In force for the next start whatever the catalog says; a failed write
  // only leaves the stored value behind until the next one.
  auto store = [catalog = config_.catalog, id = config_.session_id, effort] {
    return session_log::catalog::set_effort(*catalog, id, effort);
  };
  if (auto stored = co_await support::blocking(std::move(store)); !stored) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to persist reasoning-effort setting",
              {{"session_id", session_text}, {"err", stored.error()}});
  }
  co_await persist_settings_change("effort", old, effort);
  if (config_.driver == Driver::codex || !process_) co_return std::optional<std::string>();
  // A running claude takes a new effort live (the caller sends it); only a
  // cleared one needs a new process.
  if (effort) co_return effort;
  respawn_pending_ = true;
  co_await respawn_for_settings();
  co_return std::optional<std::string>();
}

}  // namespace session_engine::harness
