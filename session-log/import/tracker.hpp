#pragma once
// The live event tracker: the one place where a Claude-shaped stream event
// (from `claude` itself, or from the Codex transcoder) becomes the payloads
// that a session's log stores, and where the live state that is never stored
// is kept: the assistant message still streaming in each stream, the notice
// to show, the agent's background tasks, the progress of its running tasks,
// and whether it is compacting or in a turn.
//
// How a session uses it:
//   - every event the agent emits: `track_event`, then append the returned
//     list as one batch (possibly empty, in the order given);
//   - the agent process stopped: `reset`;
//   - a client attaches: `snapshot`, then fill the fields the tracker does
//     not know (`reimporting`, `harness_version`, `settings`, `context_usage`);
//   - the busy check reads `turn_active`, `compacting` and whether
//     `background_tasks` is empty.
//
// A `Tracker` is a plain value: no I/O, no lock, nothing that can fail. It is
// owned by one session's actor and touched from one message at a time. A
// caller that must put the state back when the batch could not be stored
// asks `track_event` for a `TrackerUndo` and hands it to `undo`: copying the
// tracker instead would copy every streamed text before every delta, and a
// long streamed message would cost quadratic time.
//
// Every payload is built from copies; the event is never changed.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "claude-agent-sdk/event.hpp"
#include "session-log/import/snapshot.hpp"
#include "session-log/import/tracker_helpers.hpp"
#include "session-log/session_db.hpp"

namespace session_log::import {

// The most blocks one stream holds: an event naming a block index at or past
// it is ignored. A real message has a handful of blocks; bounding the whole
// stream, not each event's gap, keeps a run of deltas that each reach further
// out from making the tracker allocate gigabytes of empty blocks.
inline constexpr std::size_t kMaxStreamBlocks = 256;

// The assistant message streaming in one stream.
struct StreamState {
  std::optional<std::string> message_id;  // of the last `message_start`
  std::optional<std::string> model;       // of the last `message_start`
  std::vector<OpenBlock> blocks;          // indexed by the stream's block index
  friend bool operator==(const StreamState&, const StreamState&) = default;
};

// The one stream an event touched, as it was (outside TrackerUndo so that its
// member defaults are complete where std::optional asks whether it is
// default-constructible).
struct TrackerStreamUndo {
  enum class Change { none, whole, block_replaced, appended };
  std::optional<std::string> key;
  bool existed = false;             // the stream was there before the event
  Change change = Change::none;
  std::optional<StreamState> whole;  // moved out when restarted or erased
  std::size_t block_count = 0;       // blocks held before
  std::size_t index = 0;             // the block started or appended to
  OpenBlock block;                   // the block a block start replaced
  std::size_t text_size = 0;         // of that block before an append
  std::size_t partial_json_size = 0;
};

// What one `track_event` changed, so that `Tracker::undo` can put it back.
// It holds the parts the event replaced or dropped, moved out rather than
// copied, and the sizes of the texts it appended to: keeping one costs
// nothing in the text streamed so far.
struct TrackerUndo {
  using Stream = TrackerStreamUndo;

  // An entry an event set in a keyed map: its key and what it held before
  // (none: absent).
  template <class Value>
  using Entry = std::pair<std::string, std::optional<Value>>;

  std::optional<claude::AgentNotice> notice;
  bool compacting = false;
  bool turn_active = false;
  std::optional<Stream> stream;
  std::optional<std::map<std::optional<std::string>, StreamState>> streams;
  std::optional<std::unordered_map<std::string, std::string>> message_ids;
  std::optional<Entry<std::string>> message_id;
  std::vector<Entry<std::string>> tool_names;  // in the order they were set
  std::optional<Entry<TaskProgressEntry>> task_progress;
  std::optional<std::vector<BackgroundTaskEntry>> background_tasks;
  std::optional<std::optional<EventPayload::SessionInit>> last_session_init;
};

struct Tracker {
  // The agent's running background tasks, replaced whole by each
  // `background_tasks_changed`.
  std::vector<BackgroundTaskEntry> background_tasks;
  // The notice to show now: the last `agent_notice` as received, or one built
  // from an `api_retry` (`retry_notice`). Cleared by the next stream event,
  // assistant, user, tool result or result.
  std::optional<claude::AgentNotice> notice;
  // The last `session_init` returned; an equal one is not returned again.
  // Kept by `reset`, so a restarted agent adds no second init.
  std::optional<EventPayload::SessionInit> last_session_init;
  // The streaming message of each stream; the main conversation (no stream)
  // sorts first. An entry lives until its stream's `assistant` event or the
  // next `result`.
  std::map<std::optional<std::string>, StreamState> streams;
  // Every tool the agent has called this session. Kept by `reset`.
  ToolNames tool_names;
  // The latest progress of each running task, by task id.
  std::map<std::string, TaskProgressEntry> task_progress;
  // Assistant event uuid to message id, for the current turn only, so that a
  // model fallback can name the messages it retracts.
  std::unordered_map<std::string, std::string> message_ids;
  bool compacting = false;
  bool turn_active = false;

  // The payloads that `event` stands for, in append order, each with its
  // stream (absent for the main conversation; an `assistant` or `user`
  // event's `parent_tool_use_id` otherwise). Often empty. Updates the state.
  std::vector<PendingEvent> track_event(const claude::Event& event);

  // The same, recording in `undo` (which must be fresh) what the event
  // changed, at a cost independent of the state's size.
  std::vector<PendingEvent> track_event(const claude::Event& event, TrackerUndo& undo);

  // Puts back what the `track_event` that filled `undo` changed. Valid only
  // while no other change came after that event.
  void undo(TrackerUndo&& undo);

  // Forgets everything the agent process held (streams, notice, tasks,
  // progress, turn and compaction flags, the turn's message ids) and keeps
  // `last_session_init` and `tool_names`.
  void reset();

  // The live state for a client: `streams` (no stream first, then by id in
  // byte order), `compacting`, `notice`, `background_tasks` (in list order)
  // and `task_progress` (by task id); the other fields are left at their
  // defaults for the caller to fill.
  SessionSnapshot snapshot() const;
};

}  // namespace session_log::import
