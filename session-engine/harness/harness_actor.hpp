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
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "job/child.hpp"
#include "session-engine/harness/driver.hpp"
#include "session-engine/harness/messages.hpp"
#include "claude-agent-sdk/event.hpp"
#include "session-log/catalog.hpp"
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

// One value for attached clients: an event, and the seq of the newest event
// the actor appended at the moment it was sent.
struct LiveUpdate {
  claude::Event event;
  std::int64_t last_seq = 0;
};

// How many live updates a slow client may fall behind before it loses some.
inline constexpr std::size_t kLiveCapacity = 1024;

// What the session handle gives the actor at spawn.
struct HarnessConfig {
  support::Uuid session_id;
  Driver driver = Driver::claude;
  std::filesystem::path cwd;
  claude::ClaudeOptions launch;  // the settings of the next start
  std::filesystem::path blobs_dir;
  std::optional<std::string> upstream_session_id;  // from the session's catalog row
  std::shared_ptr<session_log::SessionLog> log;  // the actor is its only writer
  std::shared_ptr<session_log::Catalog> catalog;
  std::shared_ptr<SharedCells> cells;
  // True while a re-import runs; the session handle subscribes to it.
  support::WatchSender<bool> reimporting{false};
  // The daemon's private 0700 directory for files handed to the agent by path.
  std::filesystem::path private_dir;
  // How long a retired claude gets to exit after its input is closed.
  std::chrono::steady_clock::duration retire_grace = std::chrono::seconds(10);
  // The bound of every delivery to the agent.
  std::chrono::steady_clock::duration delivery_bound = std::chrono::seconds(15);
};

// A running claude child and the two tasks that drain its output.
struct ClaudeDriver {
  job::Child child;
  std::optional<claude::StdinWriter> stdin_writer;
  support::TaskHandle stdout_pump;
  support::TaskHandle stderr_pump;
};

// The running agent process.
using DriverHandle = std::variant<ClaudeDriver>;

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

  // Stops the process (if any) and settles what depended on it; never fails.
  boost::asio::awaitable<void> stop_process(const std::string& reason);

  // Ends a running turn because the process can no longer be trusted: stops
  // the process and, when a claude turn was running, records why.
  boost::asio::awaitable<void> cut_turn_short(const std::string& reason);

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

 private:
  boost::asio::awaitable<support::Result<void>> start_claude_process();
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
  // codex process and turns
  // lifecycle, settings and snapshot
  // rollback, transcript watcher and re-import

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

  // ---- codex process and turns

  // ---- lifecycle, settings and snapshot

  // ---- rollback, transcript watcher and re-import
};

// Spawns the actor for one session with a mailbox of 4,096 messages.
support::ActorRef<HarnessMessage> spawn_harness(boost::asio::any_io_executor executor,
                                                HarnessConfig config);

}  // namespace session_engine::harness
