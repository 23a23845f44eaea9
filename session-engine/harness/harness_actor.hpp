#pragma once
// The per-session actor: it owns the session's agent process and is the only
// writer of the session's log while it lives (see DESIGN.md, "Actor").
//
// One message at a time: a handler may await the catalog, the log or a write
// to the agent, and no other message of the same actor runs meanwhile, so no
// field needs a lock. The few cells other components read without asking
// (`SharedCells`) are written only here.
//
// Generations. Every start and every stop or retirement of a process moves
// `process_generation` on. The pumps of a process, and every task that talks
// to it, carry the generation of their moment, and a report whose generation
// is no longer current is ignored: it belongs to a process that is gone.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "claude-agent-sdk/system_event.hpp"
#include "session-engine/harness/approvals.hpp"
#include "session-engine/harness/control_waiters.hpp"
#include "job/child.hpp"
#include "session-engine/harness/busy_reasons.hpp"
#include "session-engine/harness/codex_bootstrap.hpp"
#include "session-engine/harness/codex_retry.hpp"
#include "session-engine/harness/codex_state.hpp"
#include "session-engine/harness/driver.hpp"
#include "session-engine/harness/live_update.hpp"
#include "session-engine/harness/messages.hpp"
#include "session-engine/provider/config.hpp"
#include "session-engine/provider/environment.hpp"
#include "session-engine/transcode/transcoder.hpp"
#include "claude-agent-sdk/event.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/import/tracker.hpp"
#include "session-log/session_db.hpp"
#include "support/actor.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"
#include "support/watch.hpp"

namespace session_engine::harness {

// The agent program's version under a read-write lock: written only by the
// actor, read by whoever attaches to the session.
class VersionCell {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Replaces the value; whether it changed.
  bool set(std::optional<std::string> value) {
    std::unique_lock lock(mutex_);
    if (value_ == value) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> value_;
};

// The state shared with the session handle.
struct SharedCells {
  std::atomic<bool> process_running{false};  // an agent process is installed
  VersionCell harness_version;
};

// What the session handle gives the actor at spawn.
struct HarnessConfig {
  support::Uuid session_id;
  Driver driver = Driver::claude;
  std::filesystem::path cwd;
  claude::ClaudeOptions launch;  // the settings of the next start
  // Where a provider's secrets named by variable are read from.
  provider::Environment environment = provider::process_environment();
  std::filesystem::path blobs_dir;
  std::optional<std::string> upstream_session_id;  // from the session's catalog row
  std::shared_ptr<session_log::SessionLog> log;  // the actor is its only writer
  std::shared_ptr<session_log::Catalog> catalog;
  std::shared_ptr<SharedCells> cells;
  // True while a re-import runs; the session handle subscribes to it.
  support::WatchSender<bool> reimporting{false};
  // The daemon's private 0700 directory for files handed to the agent by path.
  std::filesystem::path private_dir;
  // The session's resolved provider and its name; absent when the session
  // runs on the agent's own login.
  std::optional<SessionProvider> provider;
  // The program run as the codex agent.
  std::filesystem::path codex_program = "codex";
  // How long a retired claude gets to exit after its input is closed.
  std::chrono::steady_clock::duration retire_grace = std::chrono::seconds(10);
  // How long a killed agent is waited for. One the kernel does not let go
  // (stuck in an uninterruptible wait) is abandoned past it, with a warning:
  // its watcher still reaps it when it ends, and the actor goes on.
  std::chrono::steady_clock::duration kill_wait = std::chrono::seconds(10);
  // The bound of every delivery to the agent.
  std::chrono::steady_clock::duration delivery_bound = std::chrono::seconds(15);
  // How the codex retry timer waits; empty: a steady timer. Tests put a
  // wait of their own here.
  RetrySleep codex_retry_sleep;
};

// A running claude child and the two tasks that drain its output.
struct ClaudeDriver {
  job::Child child;
  std::optional<claude::StdinWriter> stdin_writer;
  support::TaskHandle stdout_pump;
  support::TaskHandle stderr_pump;
};

// The running agent process.
using DriverHandle = std::variant<ClaudeDriver, CodexDriver>;

// The agent's JSON-lines file the actor follows, and the timer that asks for
// its polls.
struct TranscriptWatcher {
  std::filesystem::path path;
  std::chrono::milliseconds interval{0};  // between polls
  bool live = false;   // the session's own agent's file, not a client's
  bool codex = false;  // rollout lines, polled only between turns
  support::TaskHandle timer;
  std::uint64_t generation = 0;
};

class HarnessActor {
 public:
  using Message = HarnessMessage;

  HarnessActor(HarnessConfig config, boost::asio::any_io_executor executor);
  ~HarnessActor();
  HarnessActor(const HarnessActor&) = delete;
  HarnessActor& operator=(const HarnessActor&) = delete;

  // Actor hooks.
  boost::asio::awaitable<void> on_start(support::ActorContext<Message>& context);
  boost::asio::awaitable<void> handle(Message message, support::ActorContext<Message>& context);
  boost::asio::awaitable<void> on_stop(support::ActorContext<Message>& context);
  // Whether an ask whose asker has gone still runs when the mailbox hands it
  // over; every other such ask is dropped unhandled (see support/actor.hpp).
  bool handles_abandoned(const Message& message) const;

  // Handles one message as the mailbox loop would once it has taken it
  // (tests drive an actor they own through it).
  boost::asio::awaitable<void> dispatch(Message message);

  // Where the pumps of a started process tell their messages; set by
  // `on_start`, or by a test that drives the operations directly.
  void set_self(support::WeakActorRef<Message> self);

  // ---- operations

  // Fails with the conflict "the session is being reimported" while a
  // re-import runs.
  support::Result<void> ensure_not_reimporting() const;

  // Starts the agent process unless one runs; clears `respawn_pending` on a
  // start.
  boost::asio::awaitable<support::Result<void>> start_process();

  // What handlers call when they need the agent: `start_process`, then, for
  // codex, a retry armed for messages the outcome may have left waiting.
  boost::asio::awaitable<support::Result<void>> ensure_started();

  // Stops the process (if any) and settles what depended on it; never fails.
  boost::asio::awaitable<void> stop_process(const std::string& reason);

  // Ends a running turn because the process can no longer be trusted: stops
  // the process and, when a claude turn was running, records why.
  boost::asio::awaitable<void> cut_turn_short(const std::string& reason);
  // Cuts the turn short for a codex that failed to answer or take an answer,
  // and arms the retry so that queued messages go to a new codex.
  boost::asio::awaitable<void> give_up_on_codex(const std::string& reason);

  // Turns one agent event into log events (through the tracker, in one
  // append), actor state, catalog updates and a live update, in that order.
  // Fails only when the append fails; the tracker is then as it was before.
  // `jsonl_key` is a transcript identity to map to the batch's last event.
  boost::asio::awaitable<support::Result<void>> ingest_driver_event(
      claude::Event event, std::optional<std::string> jsonl_key = std::nullopt);

  // Records a change of setting `field` as a `settings_changed` event; an
  // unchanged value records nothing. Failures are logged, never returned.
  boost::asio::awaitable<void> persist_settings_change(const std::string& field,
                                                       std::optional<std::string> from,
                                                       std::optional<std::string> to);

  // Stores the title of the effective log's first user message as a derived
  // title (never over one the agent or a person gave). Failures are logged.
  boost::asio::awaitable<void> rederive_title();

  // A new receiver of the live updates (the attach path hands it out).
  support::BroadcastReceiver<LiveUpdate> subscribe_live() const { return live_.subscribe(); }

  // Takes the process out of service so that the next start uses new
  // settings: claude gets its input closed and `retire_grace` to exit before
  // it is killed. True when no process ran or it exited in time.
  boost::asio::awaitable<bool> retire_process();

  // Replaces the process when a settings change waits for a new one and the
  // session is idle; otherwise leaves the mark for a later call.
  boost::asio::awaitable<void> respawn_for_settings();

  // What makes the session busy now (see busy_reasons.hpp).
  BusyState busy_state() const;

  // Updates the model, the last usage reading and the context usage from one
  // claude event, publishing the context usage when it changed.
  void read_claude_context_usage(const claude::Event& event);
  // ---- codex process, thread and retries

  // Announces `model` as the one the codex thread now runs with: the
  // transcoder takes it and a synthetic `init` naming it is ingested. An
  // unchanged model does nothing; without a transcoder only the field
  // changes. A failed ingestion leaves the announced model as it was.
  boost::asio::awaitable<support::Result<void>> ingest_codex_event(std::string model);

  // The codex thread's id, or "codex session has no thread id".
  support::Result<std::string> codex_thread_id() const;

  // One request to codex, answered within the delivery bound: "codex
  // {method} timed out", or "codex {method} failed" over the request's error.
  boost::asio::awaitable<support::Result<nlohmann::json>> codex_request(
      const codex::AppServerClient& client, std::string method, nlohmann::json params);

  // Every turn of `thread_id`, all pages within one delivery bound ("codex
  // thread/turns/list timed out").
  boost::asio::awaitable<support::Result<std::vector<CodexTurn>>> list_codex_turns(
      const codex::AppServerClient& client, std::string thread_id);
  boost::asio::awaitable<support::Result<std::vector<std::string>>> codex_turn_ids(
      const codex::AppServerClient& client, std::string thread_id);

  // Arms the retry timer when a codex message waits with nothing to start
  // it, or a message failure waits to be recorded; otherwise does nothing.
  void schedule_codex_retry();
  // Aborts the retry timer and forgets the attempts.
  void reset_codex_retry();
  // Aborts the retry timer alone; the attempts stay.
  void abort_codex_retry_timer();

  // Records `codex_failure_reason` as the failure of the head codex message
  // (the one in flight, else the front of the queue). From the fifth failed
  // attempt in a row on, further turns are blocked.
  boost::asio::awaitable<void> record_failed_codex_message();
  // A retry timer ran out: record a pending failure, or start the head of
  // the queue again, giving it up after the retry budget.
  boost::asio::awaitable<void> handle_retry_codex_turn(RetryCodexTurn message);
  // Records that message `message_seq` failed; failures are logged.
  boost::asio::awaitable<void> persist_message_failure(std::int64_t message_seq, std::string reason);

  // Stamps the last-activity time.
  void touch_activity();

  // The shared client of the running codex process, or "session has no
  // running codex process".
  support::Result<codex::AppServerClient> codex_client() const;

  // Starts a turn for the head of the codex queue unless a turn is starting
  // or running; the message stays queued when this fails.
  boost::asio::awaitable<support::Result<void>> dispatch_codex_turn();

  // Queues an accepted codex message and starts its turn when none runs. The
  // answer is given now, or held until codex has answered the turn's start.
  boost::asio::awaitable<void> dispatch_accepted_codex_message(QueuedCodexMessage message,
                                                               session_log::LogEvent event,
                                                               SendReply reply);

  // The JSON-RPC id of codex's pending request known as `request_id` (its
  // id as text): the id exactly as codex sent it, or, for one the actor never
  // saw, `codex::parse_i64` of the text.
  nlohmann::json codex_request_json_id(const std::string& request_id) const;

  // Answers codex's approval request `request_id` with the decision, or with
  // `prepared` (the answers to a question). Unbounded: the caller bounds it.
  boost::asio::awaitable<support::Result<void>> answer_codex_approval(
      const std::string& request_id, bool allow, std::optional<nlohmann::json> prepared);
  // Accepts codex's approval request `request_id` that needs no person,
  // within the delivery bound; a failed or late answer stops the process.
  boost::asio::awaitable<void> accept_codex_approval(const std::string& request_id);

  // ---- rollback, transcript watcher and re-import (rollback_handlers.cpp,
  // transcript_watcher.cpp, reimport.cpp)

  // Follows `path` with a poll every `interval` (10 ms at least), unless a
  // watcher runs and `force` is false. `live`: the file is this session's own
  // agent's, whose events the log already holds from the live stream.
  void start_watcher(std::filesystem::path path, std::chrono::milliseconds interval, bool live,
                     bool force);
  // One poll of the watcher of `generation`: imports the complete lines the
  // file gained since the stored cursor and moves the cursor past them.
  // Outcomes are logged, never returned.
  boost::asio::awaitable<void> poll_transcript(std::uint64_t generation);
  // A poll of the current watcher, for a claude session that has one: makes
  // the log hold what claude already wrote to its transcript.
  boost::asio::awaitable<void> catch_up_transcript();
  const std::optional<TranscriptWatcher>& watcher() const { return watcher_; }

  boost::asio::awaitable<support::Result<std::vector<std::int64_t>>> rollback_points();
  boost::asio::awaitable<support::Result<RollbackPlan>> plan_rollback(
      std::int64_t message_seq, std::optional<std::int64_t> last_seen_seq);
  // Reverts codex thread `thread_id` so that the log ends at `to_seq`: the
  // intent is made durable first, and only a revert proven by the thread's
  // turns afterwards is committed as a `rollback` event. Any other outcome
  // stops the process and leaves the intent for the next start to reconcile.
  boost::asio::awaitable<support::Result<session_log::LogEvent>> rollback_to(
      std::optional<std::int64_t> message_seq, std::int64_t to_seq);
  boost::asio::awaitable<support::Result<session_log::LogEvent>> revert_codex_thread(
      CodexThreadAccess access, std::string thread_id, std::optional<std::int64_t> message_seq,
      std::int64_t to_seq);
  // ---- claude control requests, approvals and upload read grants

  // Writes a control request and leaves its asker waiting for claude's
  // answer, its deadline or the end of the process.
  boost::asio::awaitable<void> handle_control_rpc(ControlRpc rpc);
  // Ends the waiter the report was armed for, if it still waits.
  boost::asio::awaitable<void> handle_control_timed_out(ControlTimedOut report);
  // Hands claude's answer `body` (the "response" of a control_response) to
  // the waiter of `request_id` and makes a confirmed change durable.
  boost::asio::awaitable<void> resolve_control_response(const std::string& request_id,
                                                        const nlohmann::json& body);
  // Answers every waiting control request with the error `reason`.
  void fail_control_waiters(const std::string& reason);

  // Delivers a client's decision to the agent and records it.
  boost::asio::awaitable<void> respond_approval(RespondApproval message);
  // Removes the open approval `request_id` and records that it was
  // withdrawn; an id that is not open records nothing.
  boost::asio::awaitable<void> persist_withdrawn_approval(const std::string& request_id,
                                                          const std::string& reason);
  // Withdraws every open approval with `reason`.
  boost::asio::awaitable<void> withdraw_pending_approvals(const std::string& reason);

  // Lets the agent read the upload at `path` without asking.
  boost::asio::awaitable<void> grant_upload_read(std::string path);
  // Grants the reads of every upload the catalog holds for the session.
  boost::asio::awaitable<void> list_upload_read_grants();

  // Stores and publishes a context-usage reading that differs from the last.
  void publish_usage_update(const claude::ContextUsage& usage);
  // Forgets the last usage reading; publishes empty figures unless they are
  // already what clients hold.
  void publish_state_update();
  // Asks claude, on a task of its own, for its context usage.
  void record_context_usage();

  const ControlWaiters& control_waiters() const { return control_waiters_; }
  const std::map<std::string, PendingApproval>& pending_approvals() const {
    return pending_approvals_;
  }
  const UploadReadGrants& upload_read_grants() const { return upload_read_grants_; }
  const std::optional<claude::ContextUsage>& context_usage() const { return context_usage_; }

  // ---- state, for the handlers and for tests

  bool has_process() const { return process_.has_value(); }
  std::uint64_t process_generation() const { return process_generation_; }
  bool respawn_pending() const { return respawn_pending_; }
  void set_respawn_pending(bool value) { respawn_pending_ = value; }
  std::optional<int> process_id() const;
  std::int64_t last_seq() const { return last_seq_; }
  const session_log::import::Tracker& tracker() const { return tracker_; }
  const std::optional<std::string>& upstream_session_id() const { return config_.upstream_session_id; }
  const std::optional<std::string>& launch_model() const { return config_.launch.model; }
  const claude::ClaudeOptions& launch() const { return config_.launch; }
  const std::optional<SessionProvider>& provider() const { return config_.provider; }
  const std::string& codex_model() const { return codex_model_; }
  const std::optional<std::string>& codex_history_mode() const { return codex_history_mode_; }
  const std::optional<transcode::CodexTranscoder>& codex_translator() const { return codex_translator_; }
  std::uint32_t retry_attempts() const { return retry_attempts_; }
  bool retry_armed() const { return retry_timer_.occupied(); }
  const std::optional<std::string>& persistence_blocked() const { return persistence_blocked_; }
  std::uint32_t failure_record_attempts() const { return failure_record_attempts_; }
  std::uint64_t retry_generation() const { return retry_timer_.generation(); }
  std::uint64_t codex_request_generation() const { return codex_request_task_.generation(); }
  std::uint64_t compaction_generation() const { return compaction_task_.generation(); }
  std::deque<QueuedCodexMessage>& codex_queue() { return codex_queue_; }
  std::optional<QueuedCodexMessage>& codex_in_flight() { return codex_in_flight_; }
  std::optional<std::string>& codex_failure_reason() { return codex_failure_reason_; }
  std::unordered_map<std::string, UndeliveredMessage>& undelivered() { return undelivered_; }
  std::optional<PendingTurnReply>& pending_turn_reply() { return pending_turn_reply_; }

 private:
  boost::asio::awaitable<support::Result<void>> start_claude_process();
  boost::asio::awaitable<support::Result<void>> start_codex_process();
  // initialize, thread/resume or thread/start, the thread id persisted, a
  // lost rollback reconciled, the model settled.
  boost::asio::awaitable<support::Result<CodexBootstrap>> bootstrap_codex_thread(
      codex::AppServerClient client, std::optional<std::string> model,
      std::optional<std::string> provider_id, nlohmann::json overrides);
  // Completes or drops a rollback whose answer was lost, by the thread's turns.
  boost::asio::awaitable<support::Result<void>> reconcile_codex_rollback(
      const codex::AppServerClient& client, const std::string& thread_id);
  // The codex parts of a stop: before the generation moves, after the kill,
  // and after the tracker's reset.
  void abort_codex_tasks(const std::string& reason);
  boost::asio::awaitable<void> settle_codex_in_flight(const std::string& reason);
  boost::asio::awaitable<void> settle_codex_steers();
  // Makes sure a process runs and starts the head of the queue.
  boost::asio::awaitable<support::Result<void>> retry_codex_turn();
  // Fails every accepted codex message for good; for the actor's stop.
  boost::asio::awaitable<void> terminalize_codex_messages();
  // Decides from claude's transcript whether a rewind whose answer was lost
  // happened, and settles its pending row accordingly.
  boost::asio::awaitable<support::Result<void>> settle_pending_claude_rewind();
  // Kills `handle`'s child and its group and waits until it is reaped.
  boost::asio::awaitable<void> kill_process(DriverHandle handle);
  // Replaces the shared agent version and publishes it when it changed.
  void set_shared_text(std::optional<std::string> version);
  // Sends a synthesized `system` event of `subtype` with `members`.
  void publish_system(const char* subtype, nlohmann::json members);
  // ---- message handlers, one per message (see messages.hpp); each area
  // keeps its handlers in a source file of its own.
  boost::asio::awaitable<void> on(EnsureStarted message);
  boost::asio::awaitable<void> on(claude::ClaudeEvent message);
  boost::asio::awaitable<void> on(claude::DriverEnded message);
  boost::asio::awaitable<void> on(DeliverMcpResponse message);
  boost::asio::awaitable<void> on(ControlRpc message);
  boost::asio::awaitable<void> on(ControlTimedOut message);
  boost::asio::awaitable<void> on(RespondApproval message);
  // codex process and turns
  boost::asio::awaitable<void> on(CodexMessage message);
  boost::asio::awaitable<void> on(RetryCodexTurn message);
  // sending content, codex turns, side requests and interrupts
  boost::asio::awaitable<void> on(SendContent message);
  boost::asio::awaitable<void> on(CodexTurnStartFinished report);
  boost::asio::awaitable<void> on(CodexSteerFinished report);
  boost::asio::awaitable<void> on(CodexToolCallUnanswered report);
  boost::asio::awaitable<void> on(CodexHandle message);
  boost::asio::awaitable<void> on(ListCodexModels message);
  boost::asio::awaitable<void> on(CodexModelsListed report);
  boost::asio::awaitable<void> on(StopCodexTerminal message);
  boost::asio::awaitable<void> on(GetCodexContextUsage message);
  boost::asio::awaitable<void> on(Compact message);
  boost::asio::awaitable<void> on(CodexCompactionStarted report);
  boost::asio::awaitable<void> on(Interrupt message);
  boost::asio::awaitable<void> on(CodexInterrupted report);
  // Codex's notifications and its own requests, after the generation test.
  boost::asio::awaitable<void> handle_codex_notification(codex::ServerNotification notification);
  boost::asio::awaitable<void> handle_codex_request(codex::ServerRequest request);
  // What ends a codex turn: held answers given, steered messages codex never
  // showed and messages an interrupt cancelled failed, the next one started.
  boost::asio::awaitable<void> complete_codex_turn(std::optional<std::string> turn_id);
  // Sends `turn/steer` for `message` from a task; the answer travels with it.
  boost::asio::awaitable<void> steer_codex_turn(QueuedCodexMessage message, std::string expected_turn_id,
                                                session_log::LogEvent event, SendReply reply,
                                                bool retried);
  // Starts `turn/interrupt` naming `turn_id` from a task, or answers `reply`
  // with why it cannot be sent.
  void spawn_codex_interrupt(std::string turn_id,
                             std::optional<support::Reply<support::Result<void>>> reply, bool resend);
  // Sets the session's `updated_at`; a failure changes nothing.
  boost::asio::awaitable<void> touch_session();
  // lifecycle, settings and snapshot
  boost::asio::awaitable<void> on(ReapIfIdle message);
  boost::asio::awaitable<void> on(Restart message);
  boost::asio::awaitable<void> on(AttachState message);
  boost::asio::awaitable<void> on(SetProvider message);
  boost::asio::awaitable<void> on(SetKeepAlive message);
  boost::asio::awaitable<void> on(SetSkipPermissions message);
  boost::asio::awaitable<void> on(SetCodexModel message);
  boost::asio::awaitable<void> on(SetCodexMcpServers message);
  boost::asio::awaitable<void> on(RespawnWhenIdle message);
  boost::asio::awaitable<void> on(SetEffort message);
  // rollback, transcript watcher and re-import
  boost::asio::awaitable<void> on(RollbackPoints message);
  boost::asio::awaitable<void> on(PlanRollback message);
  boost::asio::awaitable<void> on(RollbackTo message);
  boost::asio::awaitable<void> on(StartWatcher message);
  boost::asio::awaitable<void> on(WatcherTick message);
  boost::asio::awaitable<void> on(Reimport message);
  boost::asio::awaitable<void> on(ReimportFinished message);

  // The handlers' bodies, answering through the message's reply.
  boost::asio::awaitable<support::Result<RestartOutcome>> restart(bool force);
  boost::asio::awaitable<support::Result<AttachSnapshot>> attach_state();
  boost::asio::awaitable<support::Result<void>> set_provider(SetProvider& message);
  boost::asio::awaitable<support::Result<void>> set_keep_alive(bool keep_alive);
  boost::asio::awaitable<support::Result<void>> set_skip_permissions(bool skip_permissions);
  boost::asio::awaitable<support::Result<void>> set_codex_model(const std::string& model);
  boost::asio::awaitable<support::Result<void>> set_codex_mcp_servers(
      const session_log::McpServers& servers);
  boost::asio::awaitable<support::Result<std::optional<std::string>>> set_effort(
      std::optional<std::string> effort);

  // Answers a hook at once; the Stop hook's report also replaces the
  // session's crons in the catalog.
  boost::asio::awaitable<void> handle_hook_callback(const std::string& request_id,
                                                    const claude::HookCallback& hook);

  class PumpSinkAdapter;

  HarnessConfig config_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<claude::SdkMcpServer> sdk_mcp_;
  std::shared_ptr<PumpSinkAdapter> pump_sink_;

  support::BroadcastSender<LiveUpdate> live_{kLiveCapacity};
  support::WeakActorRef<Message> self_;
  session_log::import::Tracker tracker_;

  std::optional<DriverHandle> process_;
  std::uint64_t process_generation_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
  bool respawn_pending_ = false;
  std::int64_t last_seq_ = 0;  // the seq every live update carries

  // ---- claude control requests, approvals and upload read grants

  // The ingestion's part for a control request, a withdrawal or a control
  // response from claude. `must_ask` is the permission decision of a
  // `can_use_tool` request.
  boost::asio::awaitable<void> answer_claude_control_request(const claude::ControlRequestEvent& request,
                                                             bool must_ask);
  // Delivers a decision to the agent; fails with "session has no running
  // process" when none runs.
  boost::asio::awaitable<support::Result<void>> answer_approval(ApprovalAnswer answer);
  // Writes `message` to claude's standard input, waiting at most `limit`;
  // none when the limit passed first. Without a claude process it fails with
  // "session has no running claude process".
  boost::asio::awaitable<std::optional<support::Result<void>>> send_to_claude(
      claude::OutgoingMessage message, std::chrono::steady_clock::duration limit);

  ControlWaiters control_waiters_;
  std::map<std::string, PendingApproval> pending_approvals_;
  UploadReadGrants upload_read_grants_;
  std::optional<claude::ContextUsage> context_usage_;  // the figures clients were last sent
  // The model and token total of the last main-conversation assistant
  // message that carried usage; forgotten by `publish_state_update`.
  std::optional<std::pair<std::string, std::uint64_t>> last_usage_reading_;

  // ---- codex process and turns

  // The model the codex thread runs with, as last settled.
  std::string codex_model_ = "codex";
  // The thread's history mode as the codex start reported it.
  std::optional<std::string> codex_history_mode_;
  // Installed by the codex start, discarded when the process stops.
  std::optional<transcode::CodexTranscoder> codex_translator_;
  // Accepted messages waiting for a turn, oldest first.
  std::deque<QueuedCodexMessage> codex_queue_;
  // The message whose turn is being started or runs.
  std::optional<QueuedCodexMessage> codex_in_flight_;
  std::optional<std::string> codex_turn_id_;  // the running turn's codex id
  bool codex_turn_started_ = false;           // codex reported the turn as started
  // An interrupt codex refused before its turn started waits for the start.
  bool codex_interrupt_held_ = false;
  // The messages queued when an interrupt was asked for; failed when the
  // running turn ends.
  std::optional<std::vector<std::int64_t>> codex_interrupted_seqs_;
  // A send's answer held until the turn of its message is known to run.
  std::optional<PendingTurnReply> pending_turn_reply_;
  // Steered messages codex has not yet shown to the model, by client id.
  std::unordered_map<std::string, UndeliveredMessage> undelivered_;
  // The reason to record as `message_failed` for the head codex message.
  std::optional<std::string> codex_failure_reason_;
  // Consecutive failed attempts to record that failure (saturating).
  std::uint32_t failure_record_attempts_ = 0;
  // Set once recording a failed message was given up; no turn starts while set.
  std::optional<std::string> persistence_blocked_;
  bool codex_compacting_ = false;                 // a compaction is in flight
  std::optional<nlohmann::json> codex_token_usage_;  // codex's last token usage
  support::TaskSlot codex_request_task_;  // a running turn start
  support::TaskSlot compaction_task_;     // a running compaction request
  support::TaskSlot retry_timer_;         // the armed retry timer
  std::uint32_t retry_attempts_ = 0;      // retry timers armed since the last reset (saturating)

  // ---- sending content, codex turns, side requests and interrupts

  // The ids, exactly as codex sent them, of its approval requests, by their
  // text: a string id must be answered as a string.
  std::unordered_map<std::string, nlohmann::json> codex_request_ids_;

  // ---- lifecycle, settings and snapshot
  std::optional<std::string> init_model_;  // the model of the agent's last init

  // ---- rollback, transcript watcher and re-import
  // The running codex thread's turn listing and revert request, and its id.
  support::Result<std::pair<CodexThreadAccess, std::string>> codex_thread_access();
  std::optional<TranscriptWatcher> watcher_;
  std::uint64_t watcher_generation_ = 0;
};

// Spawns the actor for one session with a mailbox of 4,096 messages.
support::ActorRef<HarnessMessage> spawn_harness(boost::asio::any_io_executor executor,
                                                HarnessConfig config);

}  // namespace session_engine::harness
