/*
 * Runs one session's agent process inside an actor. It spawns claude or codex on demand, pumps the
 * child's output back into its own mailbox, persists each event to the session log and catalog,
 * and forwards it to live clients. A process generation counter ties every asynchronous report
 * (events, pump endings, MCP answers, deadlines) to the process that produced it; stopping or
 * retiring a process bumps the counter, so late reports are dropped. stop_process, reached through
 * cut_turn_short, is the common teardown: it kills the child, resets turn tracking, withdraws
 * approvals and fails every waiting control request.
 */
#include "session-engine/harness/harness_actor.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "claude-agent-sdk/pumps.hpp"
#include "claude-agent-sdk/jsonl_files.hpp"
#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/presentation_tools.hpp"
#include "claude-agent-sdk/decode.hpp"
#include "session-log/catalog/crons.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/payload_reader.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"
#include "session-log/effective.hpp"
#include "session-engine/harness/title.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {

using boost::asio::awaitable;
}  // namespace

// Hands the pumps' messages to the actor's mailbox. The actor owns it and the
// pumps hold it weakly, so a pump ends once the actor is gone.
class HarnessActor::PumpSinkAdapter final : public claude::PumpSink {
 public:
  // Filled in by set_self from on_start, after construction.
  support::WeakActorRef<HarnessMessage> self;

  // The visit turns whichever pump message alternative arrives into the matching HarnessMessage.
  // The result is false when the tell does not succeed.
  awaitable<bool> tell(claude::PumpMessage message) override {
    HarnessMessage converted = std::visit([](auto&& m) -> HarnessMessage { return std::move(m); },
                                          std::move(message));
    auto told = self.tell(std::move(converted));
    co_return (co_await std::move(told)).has_value();
  }
};

HarnessActor::HarnessActor(HarnessConfig config, boost::asio::any_io_executor executor)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      pump_sink_(std::make_shared<PumpSinkAdapter>()),
      last_activity_(std::chrono::steady_clock::now()) {
  // The in-process MCP server starts with one tool set built from the session's cwd and blobs
  // directory. Its server names are the ones handle_control_rpc refuses to let a replacement name.
  std::vector<claude::SdkMcpToolSet> servers;
  servers.push_back(tools::tool_definitions(config_.cwd, config_.blobs_dir));
  sdk_mcp_ = std::make_shared<claude::SdkMcpServer>(std::move(servers));
}

HarnessActor::~HarnessActor() = default;

void HarnessActor::set_self(support::WeakActorRef<Message> self) {
  // The pump sink gets a copy and self_ the original, so both refer to the same actor.
  pump_sink_->self = self;
  self_ = std::move(self);
}

std::optional<int> HarnessActor::process_id() const {
  if (!process_) return std::nullopt;
  // Both driver alternatives expose child.id(); a child without an id yields nothing.
  auto pid = std::visit([](const auto& driver) { return driver.child.id(); }, *process_);
  if (!pid) return std::nullopt;
  return static_cast<int>(*pid);
}

awaitable<void> HarnessActor::on_start(support::ActorContext<Message>& context) {
  // The self reference is set before anything else, so pumps and tasks spawned later can post back
  // to this actor.
  set_self(context.self());
  co_await list_upload_read_grants();
}

awaitable<void> HarnessActor::handle(Message message, support::ActorContext<Message>&) {
  co_await dispatch(std::move(message));
}

bool HarnessActor::handles_abandoned(const Message& message) const {
  // A caller whose ask ended before the actor took it was told it failed, so
  // nothing it asked for happens: no decision reaches the agent, no setting
  // changes, no turn starts or stops. (Stopping the actor for a delete or a
  // shutdown is no message at all.) The one exception: `RespawnWhenIdle`
  // settles a setting already stored, which the running process did not take
  // live; dropped, the process would keep the old setting for good.
  return std::holds_alternative<RespawnWhenIdle>(message);
}

awaitable<void> HarnessActor::dispatch(Message message) {
  // Overload resolution picks the `on` handler for the message's alternative.
  co_await std::visit([this](auto&& m) -> awaitable<void> { return on(std::move(m)); },
                      std::move(message));
}

awaitable<support::Result<void>> HarnessActor::ensure_started() {
  // start_process returns success at once when a process is already running.
  auto started = co_await start_process();
  // A codex start, failed or not, may leave queued messages to be retried.
  schedule_codex_retry();
  co_return started;
}

namespace {

// Asks the in-process server and hands its answer to the actor. Holds the
// actor only weakly: a closed session just drops the answer.
awaitable<void> sdk_mcp_call_task(support::WeakActorRef<HarnessMessage> actor,
                                  std::shared_ptr<claude::SdkMcpServer> servers,
                                  std::string request_id, claude::McpMessage message,
                                  std::uint64_t generation) {
  // The server handles the request away from the actor. Its answer is tagged with the generation
  // that asked, so the handler below can drop it once that process is gone.
  auto handling = servers->handle(request_id, std::move(message));
  nlohmann::json response = co_await std::move(handling);
  HarnessMessage answer = DeliverMcpResponse{std::move(request_id), std::move(response), generation};
  auto told = actor.tell(std::move(answer));
  (void)co_await std::move(told);
}

}  // namespace

awaitable<void> HarnessActor::on(DeliverMcpResponse message) {
  // The process that asked has gone.
  if (message.generation != process_generation_ || !process_) co_return;
  auto* claude_driver = std::get_if<ClaudeDriver>(&*process_);
  if (claude_driver == nullptr || !claude_driver->stdin_writer) co_return;
  auto& driver = *claude_driver;
  claude::OutgoingMessage answer = claude::OutgoingControlResponse{
      claude::ControlResponse::mcp(message.request_id, std::move(message.response))};
  // Delivery is bounded by config_.delivery_bound. A timeout and a failed write both stop the
  // process through cut_turn_short.
  auto sending = support::within(config_.delivery_bound, driver.stdin_writer->send(std::move(answer)));
  auto sent = co_await std::move(sending);
  const std::string session_text = config_.session_id.to_string();
  if (!sent) {
    kLog.warn("sdk mcp response delivery timed out",
              {{"session_id", session_text}, {"request_id", message.request_id}});
    co_await cut_turn_short("sdk mcp response delivery timed out");
  } else if (!*sent) {
    kLog.warn("failed to deliver sdk mcp response",
              {{"session_id", session_text}, {"request_id", message.request_id}, {"err", sent->error()}});
    co_await cut_turn_short("sdk mcp response delivery failed");
  }
}

awaitable<void> HarnessActor::on(claude::ClaudeEvent message) {
  // A report of a process that has since been stopped or replaced.
  if (message.generation != process_generation_) co_return;
  auto ingested = ingest_driver_event(std::move(message.event));
  auto outcome = co_await std::move(ingested);
  // A failure to persist stops the process rather than continuing with a log that lacks this
  // event.
  if (!outcome) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to persist Claude event; stopping session process",
              {{"session_id", session_text}, {"err", outcome.error()}});
    co_await cut_turn_short("Claude canonical event persistence failed");
  }
}

awaitable<void> HarnessActor::on(claude::DriverEnded message) {
  if (message.generation != process_generation_) co_return;
  // cut_turn_short records an interrupted claude turn and runs stop_process, which also bumps the
  // generation and fails the waiters.
  co_await cut_turn_short("session process exited before the active turn completed");
  // Messages still queued get a new process without waiting for a client.
  schedule_codex_retry();
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("ingest driver ended", {{"session_id", session_text}});
}

awaitable<void> HarnessActor::on_stop(support::ActorContext<Message>&) {
  // The transcript watcher's timer goes first (it would otherwise sleep out
  // its interval before it found the actor gone), then the process as a
  // cut-short turn: a running claude turn is recorded as ended by the stop;
  // the codex messages still accepted are failed last.
  if (watcher_) watcher_->timer.abort();
  co_await cut_turn_short("session harness stopped");
  retry_attempts_ = 0;
  co_await terminalize_codex_messages();
}

support::Result<void> HarnessActor::ensure_not_reimporting() const {
  // While a reimport is under way, start_process refuses, so no message can start a process during
  // it.
  if (config_.reimporting.borrow()) {
    return support::failure(session_busy(kReimporting));
  }
  return support::success();
}

awaitable<support::Result<void>> HarnessActor::start_process() {
  CO_TRY(ensure_not_reimporting());
  // A running process of either driver counts as started; respawn_pending_ is cleared only by a
  // fresh start.
  if (process_) co_return support::success();
  if (config_.driver == Driver::codex) {
    CO_TRY(co_await start_codex_process());
  } else {
    CO_TRY(co_await start_claude_process());
  }
  respawn_pending_ = false;
  co_return support::success();
}

awaitable<support::Result<void>> HarnessActor::settle_pending_claude_rewind() {
  auto read_row = [log = config_.log] { return log->pending_claude_rewind(); };
  CO_TRY(auto row, co_await support::blocking(std::move(read_row)));
  // No pending row means no rewind answer was lost.
  if (!row) co_return support::success();

  std::optional<std::string> anchor;
  std::optional<std::filesystem::path> path;
  if (config_.upstream_session_id) {
    path = claude_transcript_path(config_.launch, config_.cwd, *config_.upstream_session_id);
  }
  // Without an upstream session id or a transcript path, the anchor stays empty and the row is
  // cleared as not having happened.
  if (path) {
    // A negative stored offset is read from the start of the file.
    const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(row->jsonl_offset, 0));
    // A missing transcript means claude never wrote the cut; any other
    // failure to read it leaves the row for the next start to look again.
    auto scan = [path = *path, offset]() -> support::Result<std::optional<std::string>> {
      struct stat info {};
      // Only a missing file counts as "no cut". Any other stat error falls through to the read,
      // whose failure returns an error and keeps the row.
      if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<std::string>();
      TRY(auto lines, claude::jsonl::read_jsonl_from(path, offset));
      return check_rewind_in_transcript(lines.records);
    };
    auto scanned = co_await support::blocking(std::move(scan));
    if (!scanned) {
      // The start fails on this error, so claude is not spawned while the rewind is still
      // unsettled.
      co_return support::failure(std::move(scanned).error().context("failed to read " + path->string()));
    }
    anchor = std::move(scanned).value();
  }

  const std::string session_text = config_.session_id.to_string();
  if (anchor) {
    // The cut was found: the log is rolled back and the title re-derived, as on the live path in
    // resolve_control_response.
    auto complete = [log = config_.log, anchor] { return log->complete_claude_rewind(anchor); };
    CO_TRY(auto event, co_await support::blocking(std::move(complete)));
    last_seq_ = event.seq;
    co_await rederive_title();
    kLog.info("settled a claude rewind whose answer was lost: it happened",
              {{"session_id", session_text}, {"to_seq", row->to_seq}});
  } else {
    auto clear = [log = config_.log] { return log->clear_pending_claude_rewind(); };
    CO_TRY(co_await support::blocking(std::move(clear)));
    kLog.info("settled a claude rewind whose answer was lost: it did not happen",
              {{"session_id", session_text}, {"to_seq", row->to_seq}});
  }
  co_return support::success();
}

awaitable<support::Result<void>> HarnessActor::start_claude_process() {
  // Every claude spawn first settles a rewind whose answer was lost; a failure there fails the
  // start.
  CO_TRY(co_await settle_pending_claude_rewind());
  ClaudeSpawnContext context{
      .cwd = config_.cwd,
      .session_id = config_.session_id,
      .upstream_session_id = config_.upstream_session_id,
      .fork_variable_in_daemon_env = std::getenv(kForkSubagentVariable) != nullptr,
      .private_dir = config_.private_dir,
  };
  // Writing the MCP configuration file is file I/O: off the actor's thread.
  auto prepare = [launch = config_.launch, context] { return claude_spawn_options(launch, context); };
  CO_TRY(auto options, co_await support::blocking(std::move(prepare)));

  auto spawned = claude::spawn_claude(executor_, std::move(options));
  if (!spawned) {
    co_return support::failure(
        std::move(spawned).error().context("failed to spawn claude in " + config_.cwd.string()));
  }
  claude::ClaudeProcess child = std::move(spawned).value();
  // The generation is bumped only after a successful spawn; every message sent and pumped below
  // carries it.
  const std::uint64_t generation = ++process_generation_;

  // initialize is the first message written to the new child.
  auto sent_init = child.stdin_writer.send(initialize_request(generation, sdk_mcp_->server_names()));
  if (auto sent = co_await std::move(sent_init); !sent) {
    co_return support::failure(std::move(sent).error().context("failed to initialize claude"));
  }

  auto load = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::session_mcp_servers(*catalog, id);
  };
  auto stored = co_await support::blocking(std::move(load));
  if (!stored) {
    co_return support::failure(
        std::move(stored).error().context("failed to load the session's MCP servers"));
  }
  // Stored servers are sent again at each start, merged with the in-process ones, so claude gets
  // the same set after a respawn. The request is skipped when the session has none.
  if (!stored.value().empty()) {
    nlohmann::json servers = nlohmann::json::object();
    for (auto& [name, server] : stored.value()) servers[name] = server;
    servers = sdk_mcp_server_entries(std::move(servers), sdk_mcp_->server_names());
    auto sent_servers = child.stdin_writer.send(mcp_set_servers_request(generation, std::move(servers)));
    if (auto sent = co_await std::move(sent_servers); !sent) {
      co_return support::failure(
          std::move(sent).error().context("failed to restore the session's MCP servers"));
    }
  }

  const auto pid = child.child.id();
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("claude process started",
             {{"session_id", session_text},
              {"pid", pid ? static_cast<std::int64_t>(*pid) : std::int64_t{-1}},
              {"generation", generation},
              {"resumed", config_.upstream_session_id.has_value()},
              {"model", config_.launch.model.value_or("")}});

  // The pumps post events tagged with this generation to the sink. process_ is set only after
  // every step above has succeeded.
  ClaudeDriver driver{std::move(child.child), std::move(child.stdin_writer), {}, {}};
  driver.stdout_pump = support::spawn_task(
      executor_, claude::pump_claude_events(std::move(child.stdout_lines), pump_sink_,
                                            config_.session_id, generation));
  driver.stderr_pump = support::spawn_task(
      executor_, claude::pump_claude_stderr(std::move(child.stderr_lines), config_.session_id));
  process_.emplace(std::move(driver));
  config_.cells->process_running.store(true);
  last_activity_ = std::chrono::steady_clock::now();
  co_return support::success();
}

void HarnessActor::publish_system(const char* subtype, nlohmann::json members) {
  // The members are completed into a system event and decoded the way claude's own output is.
  members["type"] = "system";
  members["subtype"] = subtype;
  live_.send(LiveUpdate{claude::decode_event(members), last_seq_});
}

void HarnessActor::set_shared_text(std::optional<std::string> version) {
  // set returns false when the value is unchanged, so a repeat publishes nothing; nullopt
  // publishes an event without "version".
  if (!config_.cells->harness_version.set(version)) return;
  nlohmann::json members = nlohmann::json::object();
  if (version) members["version"] = *version;
  publish_system("harness_version", std::move(members));
}

namespace {

const char* kind_name(const claude::Event& event) {
  // The names follow the order of claude::Event's alternatives. The static_assert catches a wrong
  // count, not a reordering.
  static constexpr const char* kNames[] = {
      "system",         "stream_event",     "assistant",        "user",
      "tool_result",    "result",           "rate_limit_event", "command_lifecycle",
      "control_response", "control_request", "control_cancel_request", "other"};
  static_assert(std::size(kNames) == std::variant_size_v<claude::Event::variant>);
  return kNames[event.index()];
}

// The `to` of the first session-wide model fallback of `batch`.
std::optional<std::string> session_fallback_model(
    const std::vector<session_log::PendingEvent>& batch) {
  // Only the first fallback with scope "session" counts; any later ones are ignored.
  for (const auto& pending : batch) {
    const auto* fallback = pending.payload.get_if<session_log::EventPayload::ModelFallback>();
    if (fallback != nullptr && fallback->scope == "session") return fallback->to;
  }
  return std::nullopt;
}

}  // namespace

awaitable<support::Result<void>> HarnessActor::ingest_driver_event(
    claude::Event event, std::optional<std::string> jsonl_key) {
  last_activity_ = std::chrono::steady_clock::now();
  // The undo record lets the tracker roll back if the log append fails, keeping tracker and log in
  // step.
  session_log::import::TrackerUndo undo;
  auto batch = tracker_.track_event(event, undo);
  const std::string session_text = config_.session_id.to_string();
  SUPPORT_LOG(kLog, support::log::Level::trace, "ingesting driver event",
              {{"session_id", session_text},
               {"kind", kind_name(event)},
               {"canonical", static_cast<std::uint64_t>(batch.size())},
               {"jsonl_key", jsonl_key.value_or("")},
               {"turn_active", tracker_.turn_active}});
  std::optional<std::string> fallback;
  // Only claude sessions follow a fallback model.
  if (config_.driver == Driver::claude) fallback = session_fallback_model(batch);

  // A tool call that needs nobody's permission leaves no open approval in
  // the log. Decided once, so the filtered batch and the answer agree.
  const auto* control = std::get_if<claude::ControlRequestEvent>(&event);
  const auto* tool_call = control ? std::get_if<claude::CanUseTool>(&control->request) : nullptr;
  bool must_ask = false;
  // For a permission request, must_ask is decided once, off the actor thread. When no asking is
  // needed the batch loses its ApprovalRequested events, and answer_claude_control_request
  // receives the same flag.
  if (tool_call != nullptr) {
    auto decide = [request = *tool_call, skip = config_.launch.skip_permissions, cwd = config_.cwd,
                   grants = upload_read_grants_] {
      return must_ask_permission(request, skip, cwd, grants);
    };
    must_ask = co_await support::blocking(std::move(decide));
    if (!must_ask) {
      std::erase_if(batch, [](const session_log::PendingEvent& pending) {
        return pending.payload.get_if<session_log::EventPayload::ApprovalRequested>() != nullptr;
      });
    }
  }

  auto append = [log = config_.log, batch = std::move(batch), jsonl_key]() mutable {
    session_log::EventBatch events{std::move(batch), std::nullopt, std::nullopt};
    // A given jsonl_key is stored as the batch's jsonl uuid.
    if (jsonl_key) events.jsonl_uuid = *jsonl_key;
    return log->append_batch(std::move(events));
  };
  auto appended = co_await support::blocking(std::move(append));
  if (!appended) {
    tracker_.undo(std::move(undo));
    co_return support::failure(
        std::move(appended).error().context("failed to append canonical event batch"));
  }
  // An append that returned no events leaves last_seq_ unchanged.
  if (!appended.value().empty()) last_seq_ = appended.value().back().seq;

  if (fallback) {
    // The fallback becomes the launch model even when the catalog write below fails; that failure
    // only warns.
    config_.launch.model = fallback;
    auto persist = [catalog = config_.catalog, id = config_.session_id, fallback] {
      return session_log::catalog::set_model(*catalog, id, fallback);
    };
    if (auto stored = co_await support::blocking(std::move(persist)); !stored) {
      kLog.warn("failed to persist the fallback model",
                {{"session_id", session_text}, {"err", stored.error()}});
    }
  }

  const auto* system = std::get_if<claude::SystemEvent>(&event);
  if (const auto* init = system ? std::get_if<claude::SystemInit>(system) : nullptr) {
    // Each init replaces the upstream session id, which later starts use to resume and to find the
    // transcript.
    config_.upstream_session_id = init->session_id;
    if (init->claude_code_version) set_shared_text(init->claude_code_version);
    // Claude's transcript holds what the live stream does not carry; a
    // watcher a client started keeps its file. (A codex session's init is
    // synthetic; its rollout file is watched by the codex start.)
    auto transcript = config_.driver == Driver::claude
                          ? claude_transcript_path(config_.launch, config_.cwd, init->session_id)
                          : std::nullopt;
    if (transcript) {
      start_watcher(std::move(*transcript), std::chrono::seconds(1), /*live=*/true, /*force=*/false);
    }
    auto record = [catalog = config_.catalog, id = config_.session_id, agent = init->session_id] {
      return session_log::catalog::set_claude_session_id(*catalog, id, agent);
    };
    if (auto stored = co_await support::blocking(std::move(record)); !stored) {
      kLog.warn("failed to record upstream session id in catalog",
                {{"session_id", session_text}, {"err", stored.error()}});
    }
  }
  if (control != nullptr) {
    if (const auto* mcp = std::get_if<claude::McpMessage>(&control->request)) {
      // MCP requests are answered asynchronously by sdk_mcp_call_task. Hook callbacks and all
      // other control requests are answered inline.
      support::spawn_task(executor_, sdk_mcp_call_task(self_, sdk_mcp_, control->request_id, *mcp,
                                                        process_generation_));
    } else if (const auto* hook = std::get_if<claude::HookCallback>(&control->request)) {
      co_await handle_hook_callback(control->request_id, *hook);
    } else {
      co_await answer_claude_control_request(*control, must_ask);
    }
  }
  if (const auto* cancel = std::get_if<claude::ControlCancelRequest>(&event)) {
    sdk_mcp_->cancel(cancel->request_id);
    co_await persist_withdrawn_approval(cancel->request_id, "the agent withdrew the request");
  }
  // Any in-process MCP calls still running are cancelled on a result event.
  if (std::holds_alternative<claude::ResultEvent>(event)) sdk_mcp_->cancel_all();
  if (config_.driver == Driver::claude) read_claude_context_usage(event);

  // The answer to one of our control requests reaches live clients first,
  // as every event does, and then its waiter.
  std::optional<std::pair<std::string, nlohmann::json>> control_answer;
  if (const auto* response = std::get_if<claude::ControlResponseEvent>(&event)) {
    const nlohmann::json& body = response->response;
    if (body.is_object()) {
      // Only object bodies with a string request_id can resolve a waiter; any other response
      // reaches live clients and nothing else.
      if (auto id = body.find("request_id"); id != body.end() && id->is_string()) {
        control_answer.emplace(id->get<std::string>(), body);
      }
    }
  }
  live_.send(LiveUpdate{std::move(event), last_seq_});
  if (control_answer) co_await resolve_control_response(control_answer->first, control_answer->second);
  co_return support::success();
}

awaitable<void> HarnessActor::handle_hook_callback(const std::string& request_id,
                                                  const claude::HookCallback& hook) {
  const std::string session_text = config_.session_id.to_string();
  auto* driver = process_ ? std::get_if<ClaudeDriver>(&*process_) : nullptr;
  // Any hook is acknowledged with an empty object whenever a claude writer exists; a failed write
  // is only logged.
  if (driver != nullptr) {
    if (driver->stdin_writer) {
      claude::OutgoingMessage answer = claude::OutgoingControlResponse{
          claude::ControlResponse::raw(request_id, nlohmann::json::object())};
      auto sending = driver->stdin_writer->send(std::move(answer));
      if (auto sent = co_await std::move(sending); !sent) {
        kLog.error("failed to answer a hook", {{"err", sent.error()}, {"session_id", session_text}});
      }
    }
  }
  // Only the liveness hook carries the session's crons.
  if (hook.callback_id != kLivenessHookId) co_return;

  std::vector<session_log::SessionCron> crons;
  const nlohmann::json& input = hook.input;
  // A missing session_crons leaves the list empty, so the catalog's crons are replaced by none. An
  // unreadable one returns without touching the catalog.
  if (input.is_object() && input.contains("session_crons")) {
    auto decoded = session_log::crons_from_value(input["session_crons"]);
    if (!decoded) {
      const auto error = decoded.error().to_error();
      kLog.warn("unreadable session_crons in a Stop hook",
                {{"err", error}, {"session_id", session_text}});
      co_return;
    }
    crons = std::move(decoded).value();
  }
  kLog.debug("stop hook report",
             {{"session_id", session_text}, {"crons", static_cast<std::uint64_t>(crons.size())}});
  auto replace = [catalog = config_.catalog, id = config_.session_id, crons = std::move(crons)] {
    return session_log::catalog::replace_crons(*catalog, id, crons);
  };
  if (auto stored = co_await support::blocking(std::move(replace)); !stored) {
    kLog.warn("failed to record session crons", {{"err", stored.error()}, {"session_id", session_text}});
  }
}

awaitable<void> HarnessActor::persist_settings_change(const std::string& field,
                                                     std::optional<std::string> from,
                                                     std::optional<std::string> to) {
  // Equal values, including two nullopts, record nothing.
  if (from == to) co_return;
  session_log::EventPayload payload = session_log::EventPayload::SettingsChanged{field, from, to};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  if (auto appended = co_await support::blocking(std::move(append)); !appended) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to persist settings change",
              {{"session_id", session_text}, {"err", appended.error()}, {"field", field}});
  }
}

awaitable<void> HarnessActor::rederive_title() {
  auto derive = [log = config_.log]() -> support::Result<std::optional<std::string>> {
    // The title is derived from every event from seq 1, passed through effective_events. A missing
    // title leaves the stored one unchanged.
    TRY(auto events, log->events_from(1));
    const auto effective = session_log::effective_events(events);
    return title_from_first_message(effective);
  };
  auto derived = co_await support::blocking(std::move(derive));
  if (!derived || !derived.value()) co_return;
  auto store = [catalog = config_.catalog, id = config_.session_id, title = *derived.value()] {
    return session_log::catalog::replace_derived_title(*catalog, id, title);
  };
  if (auto stored = co_await support::blocking(std::move(store)); !stored) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to re-derive a session title",
              {{"session_id", session_text}, {"err", stored.error()}});
  }
}

awaitable<void> HarnessActor::give_up_on_codex(const std::string& reason) {
  co_await cut_turn_short(reason);
  schedule_codex_retry();
}

awaitable<void> HarnessActor::cut_turn_short(const std::string& reason) {
  // Decided before stop_process, which clears tracker_.turn_active.
  const bool claude_turn = config_.driver == Driver::claude && tracker_.turn_active;
  co_await stop_process(reason);
  if (!claude_turn) co_return;
  // An AgentError is appended only when a claude turn was active.
  session_log::EventPayload payload = session_log::EventPayload::AgentError{
      "The agent stopped before the turn finished", reason, "process_stopped", std::nullopt};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  auto appended = co_await support::blocking(std::move(append));
  if (appended) {
    last_seq_ = appended.value().seq;
  } else {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to record a turn cut short",
              {{"session_id", session_text}, {"err", appended.error()}});
  }
}

awaitable<void> HarnessActor::kill_process(DriverHandle handle) {
  job::Child* child = nullptr;
  if (auto* claude_driver = std::get_if<ClaudeDriver>(&handle)) {
    // The pumps are aborted first, so they post nothing more from this child.
    claude_driver->stdout_pump.abort();
    claude_driver->stderr_pump.abort();
    child = &claude_driver->child;
  } else {
    auto& codex_driver = std::get<CodexDriver>(handle);
    codex_driver.forward_task.abort();
    child = &codex_driver.child;
  }
  (void)child->start_kill();
  const auto pid = child->id();
  // Always reaped, even when the kill could not be asked for; but a child
  // the kernel holds must not hold the actor with it.
  auto exited = support::within(config_.kill_wait, child->wait());
  if (!co_await std::move(exited)) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("agent process did not end after it was killed; abandoning it",
              {{"session_id", session_text}, {"pid", pid.value_or(0)}});
  }
  // Its secrets are no longer needed by anyone.
  remove_mcp_config_file(config_.private_dir, config_.session_id);
}

awaitable<void> HarnessActor::stop_process(const std::string& reason) {
  abort_codex_tasks(reason);
  // The generation is bumped before anything is awaited, so reports from the old process that
  // arrive during the kill are dropped.
  const std::uint64_t generation = ++process_generation_;
  config_.cells->process_running.store(false);
  set_shared_text(std::nullopt);
  // std::exchange empties process_ first, so handlers that run during the kill see no process.
  if (auto handle = std::exchange(process_, std::nullopt)) {
    const std::string session_text = config_.session_id.to_string();
    kLog.debug("stopping session process",
               {{"session_id", session_text},
                {"reason", reason},
                {"generation", generation},
                {"turn_active", tracker_.turn_active},
                {"queued", static_cast<std::uint64_t>(codex_queue_.size())}});
    auto killed = kill_process(std::move(*handle));
    co_await std::move(killed);
  }
  co_await settle_codex_in_flight(reason);
  tracker_.turn_active = false;
  // Checked before tracker_.reset clears the background tasks.
  const bool had_background_tasks = !tracker_.background_tasks.empty();
  tracker_.reset();
  // Clients learn that the agent's background tasks ended with it.
  if (had_background_tasks) {
    publish_system("background_tasks_changed", {{"tasks", nlohmann::json::array()}});
  }
  co_await settle_codex_steers();
  co_await withdraw_pending_approvals("the agent process stopped");
  sdk_mcp_->cancel_all();
  // Waiters are failed last, with the stop's reason.
  fail_control_waiters(reason);
}

awaitable<bool> HarnessActor::retire_process() {
  // Bumps the generation like stop_process but records no cut-short turn and leaves the tracker as
  // it is.
  ++process_generation_;
  config_.cells->process_running.store(false);
  set_shared_text(std::nullopt);
  bool graceful = true;
  if (auto handle = std::exchange(process_, std::nullopt)) {
    if (std::holds_alternative<CodexDriver>(*handle)) {
      // codex has no orderly end of its own: it is killed with its group, and
      // that never counts as graceful.
      graceful = false;
      auto killed = kill_process(std::move(*handle));
      co_await std::move(killed);
    } else {
      auto& driver = std::get<ClaudeDriver>(*handle);
      // Closing its input asks claude to finish; it gets a bound to do so.
      driver.stdin_writer.reset();
      // Closing stdin happened just above; the wait is bounded by config_.retire_grace, and the
      // pumps are aborted whether or not claude exited.
      auto waited = support::within(config_.retire_grace, driver.child.wait());
      auto exited = co_await std::move(waited);
      driver.stdout_pump.abort();
      driver.stderr_pump.abort();
      if (!exited) {
        graceful = false;
        auto killed = kill_process(std::move(*handle));
        co_await std::move(killed);
      }
      // A graceful exit also needs the MCP config file removed, which kill_process does on the
      // other path.
      remove_mcp_config_file(config_.private_dir, config_.session_id);
    }
  }
  // The answers they wait for would come from the process that is gone.
  fail_control_waiters("the agent process was replaced");
  // True when there was no process or claude exited within the grace; never true for codex.
  co_return graceful;
}

support::ActorRef<HarnessMessage> spawn_harness(boost::asio::any_io_executor executor,
                                                HarnessConfig config) {
  auto actor = std::make_unique<HarnessActor>(std::move(config), executor);
  return support::spawn_actor(std::move(executor), std::move(actor));
}

}  // namespace session_engine::harness
