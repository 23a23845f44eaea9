#pragma once
// The open handle on one session's event log: its SQLite database (a pool of
// at most 4 connections), the broadcast of newly committed events, the
// generation cell that a rebuild advances, and the effective index.
//
// Every operation is synchronous and may wait on the database: callers run
// them on the blocking pool, never on an I/O thread. A handle is shared by
// reference (`std::shared_ptr`) between the session's actor and its readers,
// and its operations may run on several threads at once: each takes its own
// pooled connection, and the only lock of the handle guards the in-memory
// effective index and is never held across a database wait.
//
// Subscribers of `subscribe()` receive each committed event once, after its
// commit, as a shared immutable copy: one deep copy per event, however many
// receivers there are. Nothing is sent while nobody is subscribed, and a
// receiver that falls more than 256 events behind is told how many it missed.
#include "session-log/effective_index.hpp"
#include "session-log/event.hpp"
#include "support/broadcast.hpp"
#include "support/clock.hpp"
#include "support/db/pool.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"
#include "support/watch.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace session_log {

using SharedEvent = std::shared_ptr<const LogEvent>;
using EventReceiver = support::BroadcastReceiver<SharedEvent>;
using GenerationReceiver = support::WatchReceiver<std::int64_t>;

inline constexpr std::size_t kEventChannelCapacity = 256;

// One event to append; the seq and the stamp are assigned by the append.
struct PendingEvent {
  std::optional<std::string> stream;  // absent: the main conversation
  EventPayload payload;
};

// What one append writes in one transaction.
struct EventBatch {
  std::vector<PendingEvent> events;
  // The transcript record the batch stands for; mapped to its final event.
  std::optional<std::string_view> jsonl_uuid;
  // The source's RFC 3339 time for every event; absent or unreadable: each
  // event is stamped with the time of its own insert.
  std::optional<std::string_view> created_at;
};

// The transcript import cursor.
struct ImportState {
  std::int64_t byte_offset = 0;
  std::optional<std::string> tip_uuid;
  friend bool operator==(const ImportState&, const ImportState&) = default;
};

// Where a transcript import stood once it had taken one record in.
struct ImportMark {
  std::optional<std::string> tip_uuid;
  std::int64_t tip_seq = 0;
  friend bool operator==(const ImportMark&, const ImportMark&) = default;
};

// A receiver of the log's committed events, taken before `events` were read:
// an event committed meanwhile is in both, never in neither.
struct LogSubscription {
  EventReceiver receiver;
  std::vector<LogEvent> events;  // ascending seq
};

// The same for the newest transcript page (transcript_page.hpp).
struct WindowSubscription;

struct PendingCodexRollback {
  std::int64_t to_seq = 0;
  std::vector<std::string> before_turn_ids;
  std::vector<std::string> after_turn_ids;
  friend bool operator==(const PendingCodexRollback&, const PendingCodexRollback&) = default;
};

struct PendingClaudeRewind {
  std::int64_t to_seq = 0;
  std::int64_t jsonl_offset = 0;
  friend bool operator==(const PendingClaudeRewind&, const PendingClaudeRewind&) = default;
};

class SessionLog {
 public:
  // Use store::connect_and_migrate, store::open_scratch or store::from_pool.
  SessionLog(support::Uuid session_id, support::db::Pool pool, const support::Clock& clock);
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  const support::Uuid& session_id() const { return session_id_; }
  support::db::Pool& pool() { return pool_; }

  // A receiver of every event committed through this handle from now on.
  EventReceiver subscribe() const { return events_.subscribe(); }
  // A receiver of the generation cell, positioned at its current value.
  GenerationReceiver subscribe_generation() const { return generation_.subscribe(); }
  // Stores the seq at which a newly committed generation begins (the rebuild).
  void set_generation(std::int64_t first_seq) { generation_.send(first_seq); }

  // ---- append (append.cpp)
  support::Result<std::vector<LogEvent>> append_batch(EventBatch batch);
  support::Result<std::vector<LogEvent>> append_events(std::vector<PendingEvent> events,
                                                       std::optional<std::string_view> jsonl_uuid);
  support::Result<LogEvent> append(std::optional<std::string> stream, EventPayload payload);
  support::Result<LogEvent> append_imported(std::optional<std::string> stream,
                                            EventPayload payload,
                                            std::optional<std::string_view> created_at);
  // Appends `batch` as `append_batch` does and, inside the same transaction,
  // records each of `identities` in `jsonl_map` against the seq of the
  // batch's last event (a row already there for an identity is replaced).
  // An imported event and the rows that name it are written together or not
  // at all, so a re-read can never meet an event without its identity and
  // append it a second time. Fails as `append_batch` does, or with "failed to
  // record jsonl uuid mapping"; with no event to map, "cannot map a jsonl
  // identity without an event".
  support::Result<std::vector<LogEvent>> append_mapped(EventBatch batch,
                                                       const std::vector<std::string_view>& identities);

  // ---- effective index (effective_refresh.cpp)
  support::Result<std::int64_t> head_seq();
  // Brings the index up to the present head and returns a copy of it.
  support::Result<EffectiveIndex> effective_ranges();
  // The lowest effective seq of an `event_type` event whose payload holds
  // `value` (as text) at `json_path` and that no transcript record maps to.
  support::Result<std::optional<std::int64_t>> unmapped_event_seqs(std::string_view event_type,
                                                                  std::string_view json_path,
                                                                  std::string_view value);

  // ---- queries (queries.cpp)
  support::Result<std::vector<LogEvent>> events_from(std::int64_t from_seq);
  support::Result<std::optional<EventPayload>> latest_session_init();
  support::Result<std::optional<std::int64_t>> find_tool_result(std::string_view tool_use_id);
  support::Result<std::optional<std::int64_t>> find_assistant_message(std::string_view message_id);
  support::Result<std::optional<std::int64_t>> find_user_message(const nlohmann::json& content);
  // Whether the event under `seq` is a `user_message`.
  support::Result<bool> has_user_message(std::int64_t seq);
  support::Result<std::unordered_set<std::string>> referenced_blobs();

  // ---- paging and attaching (history_queries.cpp, subscriptions.cpp)
  // Each reads the log through an index: the primary key, or the lookup
  // indexes by type, so none costs more on a longer log.
  //
  // Where a backlog of the last `turns` completed turns starts: the seq after
  // the (`turns` + 1)-th newest `turn_completed`, or 1 when the log holds no
  // more than `turns` of them (and for `turns` below 1). "failed to locate
  // tail window start" over a database failure.
  support::Result<std::int64_t> tail_start(std::int64_t turns);
  // The `limit` events just below `before` (exclusive), in ascending seq
  // order, exactly as stored: rollbacks and what they cut off included.
  // "failed to read history page" over a database failure; a payload that
  // does not decode fails the page as `events_from` does.
  support::Result<std::vector<LogEvent>> history_before(std::int64_t before, std::int64_t limit);
  // The `limit` events just above `after` (exclusive), ascending, as stored.
  // "failed to read forward history page" over a database failure.
  support::Result<std::vector<LogEvent>> history_after(std::int64_t after, std::int64_t limit);
  // The newest seq at or below `upto` of an event of one of `types`, rolled
  // back or not; none when there is none. "failed to look up the newest
  // event of a type" over a database failure.
  support::Result<std::optional<std::int64_t>> newest_event_of_types(
      std::int64_t upto, std::span<const std::string_view> types);
  // Subscribes to the committed events, then reads every event from
  // `first_seq` on, as `events_from`. On failure the receiver is released.
  support::Result<LogSubscription> subscribe_from(std::int64_t first_seq);
  // Subscribes to the committed events, then builds the newest transcript
  // page of `items` rows (transcript::build_page) against a fresh copy of
  // the effective index. On failure the receiver is released.
  support::Result<WindowSubscription> subscribe_window(std::uint64_t items);

  // ---- import cursor and identity map (import_cursor.cpp)
  support::Result<ImportState> import_state();
  // Replaces both values of the cursor.
  support::Result<void> set_import_state(std::int64_t byte_offset,
                                         std::optional<std::string_view> tip_uuid);
  // Change one value and keep the other, in one statement, so that a writer
  // of the offset and a writer of the tip never undo each other's update (a
  // read followed by `set_import_state` could). A missing cursor is created
  // with the other value at its default.
  support::Result<void> set_import_offset(std::int64_t byte_offset);
  support::Result<void> set_import_tip(std::optional<std::string_view> tip_uuid);
  // The mark an import left for `record` (a uuid, or a position for a record
  // without one); none when it left none. "failed to read import mark".
  support::Result<std::optional<ImportMark>> import_mark(std::string_view record);
  // Records (or replaces) the mark of `record`. "failed to write import mark".
  support::Result<void> set_import_mark(std::string_view record, const ImportMark& mark);
  support::Result<void> map_jsonl_uuid(std::string_view uuid, std::int64_t seq);
  support::Result<std::optional<std::int64_t>> seq_for_jsonl_uuid(std::string_view uuid);
  support::Result<std::map<std::int64_t, std::string>> user_message_jsonl_uuids();
  support::Result<std::vector<std::pair<std::string, std::int64_t>>> jsonl_mappings();

  // ---- pending rewinds and rollbacks (rollback_records.cpp)
  support::Result<void> record_codex_rollback(std::int64_t to_seq,
                                              const std::vector<std::string>& before_turn_ids,
                                              const std::vector<std::string>& after_turn_ids);
  support::Result<std::optional<PendingCodexRollback>> pending_codex_rollback();
  support::Result<void> clear_pending_codex_rollback();
  support::Result<LogEvent> complete_codex_rollback();
  support::Result<void> record_claude_rewind(std::int64_t to_seq, std::int64_t jsonl_offset);
  support::Result<std::optional<PendingClaudeRewind>> pending_claude_rewind();
  support::Result<void> clear_pending_claude_rewind();
  support::Result<LogEvent> complete_claude_rewind(std::optional<std::string> claude_anchor);

 private:
  friend class ImportGroup;
  struct Completion;
  support::Result<LogEvent> complete_pending(const Completion& kind,
                                             std::optional<std::string> claude_anchor);
  // Sends a copy of each event to the subscribers; called after a commit only.
  void broadcast(const std::vector<LogEvent>& events);
  // The events appended inside an open import group (import_group.hpp), held
  // back until it commits: sent then, or dropped with a group that does not.
  void hold_grouped(const std::vector<LogEvent>& events);
  void broadcast_grouped();
  void drop_grouped();
  std::string now_text() const;

  support::Uuid session_id_;
  support::db::Pool pool_;
  const support::Clock* clock_;
  support::BroadcastSender<SharedEvent> events_{kEventChannelCapacity};
  support::WatchSender<std::int64_t> generation_{0};

  std::mutex grouped_mutex_;
  std::vector<LogEvent> grouped_;

  // Guards `effective_`; held for in-memory steps only.
  std::mutex effective_mutex_;
  EffectiveIndex effective_;
};

namespace store {

// Opens (creating when missing) the session database at `path`, migrates it
// and wraps it in a handle.
support::Result<std::shared_ptr<SessionLog>> connect_and_migrate(
    const support::Uuid& session_id, const std::filesystem::path& path,
    const support::Clock& clock = support::real_clock());

// A handle over a new private in-memory database (one connection), migrated;
// the rebuild's working copy. Its content goes with the handle.
support::Result<std::shared_ptr<SessionLog>> open_scratch(
    const support::Uuid& session_id, const support::Clock& clock = support::real_clock());

// Migrates the database of `pool` and wraps it in a handle.
support::Result<std::shared_ptr<SessionLog>> from_pool(
    support::db::Pool pool, const support::Uuid& session_id,
    const support::Clock& clock = support::real_clock());

// The text that the `payload` column keeps for `payload`; fails with "failed
// to serialize payload" for a payload that no reader could decode again.
support::Result<std::string> payload_json(const EventPayload& payload);

// Deletes both pending intents, inside the rebuild's generation transaction on
// `connection`: "failed to clear a pending rollback" on failure.
support::Result<void> clear_pending_rollbacks(support::db::Connection& connection);

}  // namespace store
}  // namespace session_log
