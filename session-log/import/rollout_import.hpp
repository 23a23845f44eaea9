#pragma once
// Importing a Codex rollout file into a session's log.
//
// codex records every thread in a rollout file, one JSON object a line,
// appended while the thread runs. The session's transcript watcher reads, on
// each poll, the complete lines past its saved position and hands them here;
// each line becomes events of the log (user messages, assistant texts and
// reasoning, tool uses with their results, turn ends, interruptions,
// compactions and thread rollbacks).
//
// Re-reading is safe. Every event that can be recognised again is recorded
// under a jsonl identity (a text in the log's `jsonl_map`) in the same
// transaction as the event itself, and a line whose identity is mapped
// already adds nothing. The identities:
//   response item                "call_id", else "id"
//   function call output         that id + "#output"
//   tool item of an event        its "id"; its result the "id" + "#output"
//   user message item            "codex-user:" + id
//   first user message of a turn "codex-turn-opened:" + turn id
//   turn end                     "codex-turn-completed:" + turn id
//   compaction                   "codex-compacted:" + window id, or
//                                "codex-compacted:" + session id + ":" + window number
// A line with no identity of its own (a turn context, a response item or a
// compaction without an id, a thread rollback, a `user_message` event, a
// `turn_aborted` without turn id) is named by where it stands: its byte
// offset in the rollout file and its time stamp, for example
// "codex-rollback@1234:2026-01-02T03:04:05.678Z". A re-read after a partial
// failure then skips it rather than rolling back more turns a second time,
// repeating the message, or adding a `session_init` again because a later
// turn context changed the model. (The time stamp keeps two segment files of one
// thread, which both count offsets from 0, from naming different lines
// alike.) A function call output without any id shares the identity "#output"
// with every other such output, so only the first of them is imported.
//
// With `reconcile_live` set (the daemon drives the thread itself and its live
// events are in the log already), items are first looked up among the live
// events and linked to them instead of appended; turn interruptions and
// rollbacks, which the live path records itself, are then not imported.
//
// Content of an unexpected shape is never an error: a missing or mistyped
// member takes its default. A call fails only when the log fails; what it
// appended before stays, and the caller keeps its read position so that the
// same lines come again.
//
// The lines are committed in groups (grouped_commits.hpp), each line's events
// and identity rows atomic and in order; a failure leaves the log at the
// start of the failing group.
//
// Every operation here is synchronous and waits on the database: run it on
// the blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session-log/import/import_options.hpp"
#include "session-log/import/import_summary.hpp"
#include "session-log/session_db.hpp"
#include "support/error.hpp"

namespace session_log::import {

// One decoded line of a rollout file and where it starts in that file.
struct RolloutLine {
  std::uint64_t offset = 0;
  nlohmann::json value;
};

// The complete lines of `text`, which starts at byte `base_offset` of the
// rollout file at `path`, each with its own offset; blank and unreadable
// lines are left out as `read_rollout_lines` leaves them out, an unreadable
// one with a warning that names its offset and a count in `*unreadable`
// when that is given.
std::vector<RolloutLine> read_rollout_lines_at(std::string_view text, std::uint64_t base_offset,
                                               std::string_view path, std::uint64_t* unreadable = nullptr);

// What the import knows of the thread while it walks one batch of lines.
// Built at the start of each call from the newest `session_init` of the log.
struct RolloutContext {
  std::string session_id;
  std::string model;
  std::string cwd;
  // Usage reported by the last `token_count`, waiting for the turn's end.
  std::optional<nlohmann::json> token_usage;
};

// Where the events of one line come from: the line's time stamp (handed to
// the log unparsed: it keeps an RFC 3339 time in UTC and stamps anything else
// with the current time) and its byte offset in the rollout file.
struct LineOrigin {
  std::optional<std::string_view> created_at;
  std::uint64_t offset = 0;
};

// Imports `lines`, in order, into `log`. At the end the import state is
// written back with its tip unchanged and the byte offset
// `options.next_offset` when set (created when missing), in the last group;
// the summary carries its `tip_uuid`.
support::Result<ImportSummary> import_rollout_lines(SessionLog& log,
                                                    std::span<const RolloutLine> lines,
                                                    bool reconcile_live,
                                                    const ImportOptions& options = {});

// One `event_msg` line's payload: token counts, user messages, turn ends and
// interruptions, thread rollbacks and completed items.
support::Result<void> map_event_msg(SessionLog& log, const nlohmann::json& payload,
                                    const LineOrigin& origin, RolloutContext& context,
                                    ImportSummary& summary, bool reconcile_live);

// A completed tool item (a command, a dynamic tool call, or any other kind):
// one `assistant_message` holding its tool use, then its `tool_result` and,
// for a presentation tool's answer, a `media`.
support::Result<void> map_tool_item(SessionLog& log, const nlohmann::json& item,
                                    const LineOrigin& origin, RolloutContext& context,
                                    ImportSummary& summary, bool reconcile_live);

// The usage recorded with a turn's end, from a `last_token_usage` object:
// {"cache_read_input_tokens", "input_tokens" (the uncached part, never below
// 0), "output_tokens"}, a missing or mistyped count taken as 0. None for no
// object.
std::optional<nlohmann::json> token_usage(const nlohmann::json* last_token_usage);

// The seq that a user message item's "client_id" names: an optional "+" or
// "-", then one or more ASCII digits and nothing else, within the signed
// 64-bit range ("+12", "-3"; not " 12", "12a" or "").
std::optional<std::int64_t> read_client_seq(std::string_view client_id);

// The identity of a line that has none of its own: `kind` + "@" + offset,
// then ":" + the time stamp when the line has one.
std::string positional_identity(std::string_view kind, const LineOrigin& origin);

}  // namespace session_log::import
