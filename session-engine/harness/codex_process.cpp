// Starting a codex app-server for the session: its arguments, the model
// catalogue, the thread it opens or resumes, and the rollback it may have to
// reconcile; plus the reader that forwards what codex sends unasked.

#include <nlohmann/json.hpp>
#include <system_error>

#include "claude-agent-sdk/decode.hpp"
#include "session-engine/codex_dynamic_tools.hpp"
#include "session-engine/harness/codex_start.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/private_file.hpp"
#include "session-engine/provider/catalog.hpp"
#include "session-engine/provider/secrets.hpp"
#include "session-engine/transcode/turn_input.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "support/json/writer.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {


using boost::asio::awaitable;
using nlohmann::json;

// Tells the actor every message of one codex process, then the end of its
// output. Holds the actor weakly: a stopped session ends the reader.
awaitable<void> pump_codex_messages(support::WeakActorRef<HarnessMessage> actor,
                                    codex::IncomingMessages incoming, std::uint64_t generation) {
  for (;;) {
    auto next = incoming.next();
    auto item = co_await std::move(next);
    if (!item) {
      auto told = actor.tell(HarnessMessage(claude::DriverEnded{generation}));
      (void)co_await std::move(told);
      co_return;
    }
    auto told = actor.tell(HarnessMessage(CodexMessage{std::move(*item), generation}));
    if (!(co_await std::move(told))) co_return;
  }
}

// What is prepared off the actor's thread before the spawn.
struct CodexLaunch {
  std::vector<std::pair<std::string, std::string>> env;
  json config = json::object();  // the provider's configuration overrides
  std::optional<std::filesystem::path> catalog_file;
  session_log::McpServers mcp_servers;
};

void remove_quietly(const std::optional<std::filesystem::path>& file) {
  if (!file) return;
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
}

// The provider's overrides, the catalogue file (in the private directory,
// never under a predictable name in a shared one) and the session's MCP
// servers. The file is gone again when a later step fails.
support::Result<CodexLaunch> prepare_codex_launch(
    const std::optional<std::pair<std::string, provider::ProviderConfig>>& provider,
    const std::optional<std::string>& model, const std::filesystem::path& private_dir,
    session_log::Catalog& catalog, const support::Uuid& session_id) {
  CodexLaunch launch;
  if (provider) {
    if (!model) return support::failure("configured codex provider has no selected model");
    TRY(auto overrides, provider::codex_config_overrides(provider->second, provider->first, *model));
    launch.env = std::move(overrides.env);
    launch.config = std::move(overrides.overrides);
    TRY(auto catalogue,
        provider::codex_model_catalog(provider->second, provider::process_environment()));
    if (catalogue) {
      const std::string name = provider::codex_model_catalog_file_name(session_id.to_string());
      auto written = write_private_file(private_dir, name, support::json::to_text(*catalogue));
      if (!written) {
        return support::failure(std::move(written).error().context(
            "failed to write Codex model catalog " + (private_dir / name).string()));
      }
      launch.catalog_file = std::move(written).value();
    }
  }
  auto servers = session_log::catalog::session_mcp_servers(catalog, session_id);
  if (!servers) {
    remove_quietly(launch.catalog_file);
    return support::failure(
        std::move(servers).error().context("failed to load the session's MCP servers"));
  }
  launch.mcp_servers = std::move(servers).value();
  return launch;
}

// Deletes `file` (when there is one), ignoring failures.
awaitable<void> discard_file(std::optional<std::filesystem::path> file) {
  if (!file) co_return;
  auto remove = [target = file->string()] {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
  };
  co_await support::blocking(std::move(remove));
}

json member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? json() : *it;
}

bool same_ids(const std::vector<std::string>& listed, const std::vector<std::string>& recorded) {
  return listed == recorded;
}

}  // namespace

awaitable<support::Result<void>> HarnessActor::start_codex_process() {
  const std::optional<std::string> model = config_.launch.model;
  auto prepare = [provider = config_.provider, model, dir = config_.private_dir,
                  catalog = config_.catalog, id = config_.session_id] {
    return prepare_codex_launch(provider, model, dir, *catalog, id);
  };
  CO_TRY(auto launch, co_await support::blocking(std::move(prepare)));

  auto options = codex_spawn_options(config_.codex_program, config_.cwd, launch.env, launch.catalog_file);
  // Over standard input with the thread's configuration: a server's secrets
  // stay off the command line. A session with servers replaces codex's own.
  if (!launch.mcp_servers.empty()) {
    if (!launch.config.is_object()) launch.config = json::object();
    launch.config["mcp_servers"] = codex_mcp_servers_value(launch.mcp_servers);
  }
  auto spawned = codex::AppServer::spawn(executor_, std::move(options));
  if (!spawned) {
    auto discarding = discard_file(launch.catalog_file);
    co_await std::move(discarding);
    co_return support::failure(
        std::move(spawned).error().context("failed to spawn codex in " + config_.cwd.string()));
  }
  codex::AppServer server = std::move(spawned).value();
  const std::uint64_t generation = ++process_generation_;
  std::optional<std::string> provider_id;
  if (config_.provider) provider_id = config_.provider->first;
  const std::string session_text = config_.session_id.to_string();
  const auto pid = server.pid();
  kLog.debug("codex process started",
             {{"session_id", session_text},
              {"pid", pid ? static_cast<std::int64_t>(*pid) : std::int64_t{-1}},
              {"generation", generation},
              {"resumed", config_.upstream_session_id.has_value()},
              {"model", model.value_or("")},
              {"provider", provider_id.value_or("")}});

  codex::AppServerClient client = server.client;
  CodexDriver driver{std::move(server.child), server.client, {}};
  driver.forward_task =
      support::spawn_task(executor_, pump_codex_messages(self_, std::move(server.incoming), generation));
  process_.emplace(std::move(driver));
  config_.cells->process_running.store(true);
  last_activity_ = std::chrono::steady_clock::now();

  auto bootstrapping = bootstrap_codex_thread(client, model, provider_id, std::move(launch.config));
  auto booted = co_await std::move(bootstrapping);
  auto discarding = discard_file(launch.catalog_file);
  co_await std::move(discarding);
  if (!booted) {
    co_await cut_turn_short("codex bootstrap failed");
    co_return support::failure(std::move(booted).error());
  }
  CodexBootstrap thread = std::move(booted).value();
  const json described = member(thread.answer, "thread");

  const json history_mode = member(described, "historyMode");
  codex_history_mode_ = history_mode.is_string() ? std::optional(history_mode.get<std::string>())
                                                 : std::nullopt;
  const json name = member(described, "name");
  if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
    // Fills an untitled or derived title only; a person's title stays.
    auto store = [catalog = config_.catalog, id = config_.session_id, title = name.get<std::string>()] {
      return session_log::catalog::set_title(*catalog, id, title, session_log::TitleSource::harness, 0);
    };
    (void)co_await support::blocking(std::move(store));
  }
  kLog.debug("codex thread ready",
             {{"session_id", session_text},
              {"thread_id", thread.thread_id},
              {"model", thread.model},
              {"named", name.is_string() ? name.get<std::string>() : std::string()}});
  auto record_model = [catalog = config_.catalog, id = config_.session_id, settled = thread.model] {
    return session_log::catalog::set_model(*catalog, id, settled);
  };
  if (auto recorded = co_await support::blocking(std::move(record_model)); !recorded) {
    kLog.warn("failed to record codex model in catalog",
              {{"session_id", session_text}, {"err", recorded.error()}});
  }
  config_.launch.model = thread.model;
  codex_model_ = thread.model;
  codex_translator_.emplace(thread.thread_id, thread.model);
  codex_translator_->with_prices(codex_prices(config_.provider));

  // The log learns of the session's start as it does from claude's own init.
  auto init = transcode::synthetic_system_init(*codex_translator_, config_.cwd.string());
  auto ingesting = ingest_driver_event(claude::decode_event(init));
  if (auto ingested = co_await std::move(ingesting); !ingested) {
    // A process whose start is not in the log would run unwatched.
    co_await cut_turn_short("codex bootstrap failed");
    co_return support::failure(std::move(ingested).error());
  }
  // The thread's rollout file: what codex records there beyond the live
  // stream reaches the log too. A watcher that already runs is kept.
  const json rollout = member(described, "path");
  if (rollout.is_string()) {
    start_watcher(rollout.get<std::string>(), std::chrono::seconds(1), /*live=*/true, /*force=*/false);
  }
  // A resumed thread can hold lines the log has not taken yet: turns another
  // client ran on it, or the end of the last turn when the daemon stopped
  // before its next poll. The watcher's first tick waits behind the message
  // that started codex, and when that message opens a turn the tick is held
  // back until the turn ends: the thread's earlier turns would then land in
  // the log after the new one. Take them now, before any turn starts.
  if (watcher_) co_await poll_transcript(watcher_->generation);
  co_return support::success();
}

awaitable<support::Result<json>> HarnessActor::codex_request(const codex::AppServerClient& client,
                                                             std::string method, json params) {
  auto asked = support::within(config_.delivery_bound, client.request(method, std::move(params)));
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure("codex " + method + " timed out");
  if (!*answer) co_return support::failure(std::move(*answer).error().context("codex " + method + " failed"));
  co_return std::move(*answer).value();
}

awaitable<support::Result<std::vector<CodexTurn>>> HarnessActor::list_codex_turns(
    const codex::AppServerClient& client, std::string thread_id) {
  auto listing = support::within(config_.delivery_bound,
                                 fetch_codex_turn_history(client, std::move(thread_id)));
  auto listed = co_await std::move(listing);
  if (!listed) co_return support::failure("codex thread/turns/list timed out");
  co_return std::move(*listed);
}

awaitable<support::Result<std::vector<std::string>>> HarnessActor::codex_turn_ids(
    const codex::AppServerClient& client, std::string thread_id) {
  auto listing = list_codex_turns(client, std::move(thread_id));
  CO_TRY(auto turns, co_await std::move(listing));
  std::vector<std::string> ids;
  ids.reserve(turns.size());
  for (auto& turn : turns) ids.push_back(std::move(turn.id));
  co_return ids;
}

support::Result<std::string> HarnessActor::codex_thread_id() const {
  if (!config_.upstream_session_id) return support::failure("codex session has no thread id");
  return *config_.upstream_session_id;
}

awaitable<support::Result<CodexBootstrap>> HarnessActor::bootstrap_codex_thread(
    codex::AppServerClient client, std::optional<std::string> model,
    std::optional<std::string> provider_id, json overrides) {
  auto initializing = codex_request(client, "initialize", codex_initialize_params());
  CO_TRY(auto hello, co_await std::move(initializing));
  set_shared_text(codex_user_agent(member(hello, "userAgent")));

  auto read_pending = [log = config_.log] { return log->pending_codex_rollback(); };
  const std::string session_text = config_.session_id.to_string();

  std::string method;
  json base;
  if (!config_.upstream_session_id) {
    CO_TRY(auto pending, co_await support::blocking(read_pending));
    if (pending) {
      co_return support::failure("cannot reconcile pending Codex rollback without the original thread id");
    }
    method = "thread/start";
    auto listing_tools = handle_dynamic_tools(*sdk_mcp_, config_.cwd);
    base = co_await std::move(listing_tools);
  } else {
    method = "thread/resume";
    base = {{"threadId", *config_.upstream_session_id}};
  }
  auto opening = codex_request(client, method,
                               codex_thread_params(std::move(base), model, provider_id, overrides));
  auto answer = co_await std::move(opening);
  if (!answer && method == "thread/resume" && is_missing_rollout(answer.error().full())) {
    // The thread never had a turn, so codex kept nothing of it: a new
    // thread loses nothing, unless a rollback still needs the old one.
    CO_TRY(auto pending, co_await support::blocking(read_pending));
    if (pending) co_return support::failure(std::move(answer).error());
    kLog.debug("codex thread never had a turn; starting a new one", {{"session_id", session_text}});
    method = "thread/start";
    auto listing_tools = handle_dynamic_tools(*sdk_mcp_, config_.cwd);
    json fresh = co_await std::move(listing_tools);
    auto restarting =
        codex_request(client, method, codex_thread_params(std::move(fresh), model, provider_id, overrides));
    answer = co_await std::move(restarting);
  }
  if (!answer) co_return support::failure(std::move(answer).error());

  const json thread_id = member(member(answer.value(), "thread"), "id");
  if (!thread_id.is_string()) co_return support::failure("codex " + method + " returned no thread id");
  const std::string id = thread_id.get<std::string>();
  auto persist = [catalog = config_.catalog, session = config_.session_id, id] {
    return session_log::catalog::set_claude_session_id(*catalog, session, id);
  };
  if (auto persisted = co_await support::blocking(std::move(persist)); !persisted) {
    co_return support::failure(std::move(persisted).error().context("failed to persist Codex thread id"));
  }
  config_.upstream_session_id = id;

  auto reconciling = reconcile_codex_rollback(client, id);
  CO_TRY(co_await std::move(reconciling));

  std::string settled;
  const json reported = member(answer.value(), "model");
  if (model) {
    settled = *model;
  } else if (reported.is_string() && !reported.get_ref<const std::string&>().empty()) {
    settled = reported.get<std::string>();
  } else {
    auto reading = codex_request(client, "config/read", json::object());
    CO_TRY(auto config, co_await std::move(reading));
    const json configured = member(member(config, "config"), "model");
    if (!configured.is_string() || configured.get_ref<const std::string&>().empty()) {
      co_return support::failure("codex config/read returned no model");
    }
    settled = configured.get<std::string>();
  }
  co_return CodexBootstrap{std::move(answer).value(), id, std::move(settled)};
}

awaitable<support::Result<void>> HarnessActor::reconcile_codex_rollback(
    const codex::AppServerClient& client, const std::string& thread_id) {
  auto read_pending = [log = config_.log] { return log->pending_codex_rollback(); };
  CO_TRY(auto pending, co_await support::blocking(std::move(read_pending)));
  if (!pending) co_return support::success();
  auto listing = codex_turn_ids(client, thread_id);
  CO_TRY(auto listed, co_await std::move(listing));
  const std::string session_text = config_.session_id.to_string();
  // Checked first: when both recorded lists match, the revert is taken as done.
  if (same_ids(listed, pending->after_turn_ids)) {
    auto complete = [log = config_.log] { return log->complete_codex_rollback(); };
    CO_TRY(co_await support::blocking(std::move(complete)));
    kLog.warn("reconciled a Codex rollback that completed before its response was lost",
              {{"session_id", session_text}, {"to_seq", pending->to_seq}});
    co_return support::success();
  }
  if (same_ids(listed, pending->before_turn_ids)) {
    auto clear = [log = config_.log] { return log->clear_pending_codex_rollback(); };
    if (auto cleared = co_await support::blocking(std::move(clear)); !cleared) {
      co_return support::failure(std::move(cleared).error().context("failed to clear pending Codex rollback"));
    }
    kLog.warn("reconciled a Codex rollback that did not modify the upstream thread",
              {{"session_id", session_text}, {"to_seq", pending->to_seq}});
    co_return support::success();
  }
  co_return support::failure(
      "codex rollback state is indeterminate: resumed turn identities match neither the before nor "
      "after history");
}

awaitable<support::Result<void>> HarnessActor::ingest_codex_event(std::string model) {
  if (model == codex_model_) co_return support::success();
  if (!codex_translator_) {
    codex_model_ = std::move(model);
    co_return support::success();
  }
  const std::string previous = codex_model_;
  codex_translator_->model = model;
  auto init = transcode::synthetic_system_init(*codex_translator_, config_.cwd.string());
  auto ingesting = ingest_driver_event(claude::decode_event(init));
  if (auto ingested = co_await std::move(ingesting); !ingested) {
    if (codex_translator_) codex_translator_->model = previous;
    co_return support::failure(std::move(ingested).error());
  }
  codex_model_ = std::move(model);
  co_return support::success();
}

}  // namespace session_engine::harness
