#pragma once
// The messages of rollback, the transcript watcher and re-import.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "session-engine/harness/rollback.hpp"
#include "session-log/event.hpp"
#include "session-log/import/rebuild.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// Lists the seqs a client may roll back to, in log order.
struct RollbackPoints {
  support::Reply<support::Result<std::vector<std::int64_t>>> reply;
};

// Checks a rollback to user message `message_seq` (that message included)
// against the log and the client's view of it, and says how the agent is to
// be cut back. For Claude it also records the rewind's durable intent.
struct PlanRollback {
  std::int64_t message_seq = 0;
  std::optional<std::int64_t> last_seen_seq;  // the newest event the client applied
  support::Reply<support::Result<RollbackPlan>> reply;
};

// Carries out a Codex rollback that keeps the log up to `to_seq`;
// `message_seq` is the user message whose turn is removed first. Answers
// the appended `rollback` event.
struct RollbackTo {
  std::optional<std::int64_t> message_seq;
  std::int64_t to_seq = 0;
  support::Reply<support::Result<session_log::LogEvent>> reply;
};

// Follow the JSON-lines file `jsonl_path` (a client adopting a transcript),
// replacing whatever watcher ran.
struct StartWatcher {
  std::filesystem::path jsonl_path;
  std::chrono::milliseconds interval{0};
  support::Reply<std::monostate> reply;
};

// The watcher of `generation` asks for a poll.
struct WatcherTick {
  std::uint64_t generation = 0;
};

using ReimportResult = support::Result<session_log::import::GenerationPage>;

// Rebuilds the session's log from claude's transcript; `as_of` carries the
// daemon's own events over from the log as it was at that seq. Told without
// a reply it is ignored.
struct Reimport {
  std::optional<std::int64_t> as_of;
  std::optional<support::Reply<ReimportResult>> reply;
};

// The re-import task's outcome, with the answer it owes.
struct ReimportFinished {
  ReimportResult result;
  support::Reply<ReimportResult> reply;
};

}  // namespace session_engine::harness
