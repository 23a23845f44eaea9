#pragma once
// Cutting a session's conversation back to one of its user messages: the
// plan for each agent, and the pure decisions the handlers build on.
//
// Claude rolls back in place: it is sent a rewind naming messages by the
// uuids of its own transcript, so only user messages that the log has tied to
// a transcript line can be targets. Codex reverts its thread from a turn on;
// the log and the thread must agree on which turns there are before the
// revert is asked for.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "session-engine/harness/codex_bootstrap.hpp"
#include "session-log/event.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// A Claude rewind: the transcript uuid of the target message, and of the
// newest effective user message that has one.
struct ClaudeRewindPlan {
  std::string target_message_uuid;
  std::optional<std::string> last_seen_user_message_uuid;
  friend bool operator==(const ClaudeRewindPlan&, const ClaudeRewindPlan&) = default;
};

// A Codex rollback keeping the log up to `to_seq`.
struct CodexRollbackPlan {
  std::int64_t to_seq = 0;
  friend bool operator==(const CodexRollbackPlan&, const CodexRollbackPlan&) = default;
};

using RollbackPlan = std::variant<ClaudeRewindPlan, CodexRollbackPlan>;

// From transcript uuid maps: seq of a user message → the uuid of its line.
using TranscriptIds = std::unordered_map<std::int64_t, std::string>;

// Where a Codex rollback to user message `seq` cuts `events` (the whole log,
// ascending): the last effective `turn_completed` before `seq`, else the last
// of the `session_init`s that open the effective list, else 0.
std::int64_t latest_point_before(std::span<const session_log::LogEvent> events, std::int64_t seq);

// The uuid of the newest `user_message` of `effective` (an effective list,
// ascending) that `ids` knows; none when there is none.
std::optional<std::string> latest_user_message_uuid(
    std::span<const session_log::LogEvent> effective, const TranscriptIds& ids);

// What a Codex revert does to the thread: every turn id before it, the ids
// that must remain, and the first turn removed.
struct CodexRevert {
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::string from_turn_id;
  bool by_identity = false;  // the target message was found among the turns
  friend bool operator==(const CodexRevert&, const CodexRevert&) = default;
};

// Decides how many of `turns` a rollback keeping the log (`events`, the whole
// log) up to `to_seq` keeps: by the turn that `message_seq` opened when the
// thread names it, else by counting completed turns. Fails, with the kind
// `request` for a target that cannot be valid, when log and thread disagree.
support::Result<CodexRevert> choose_codex_revert(std::span<const session_log::LogEvent> events,
                                                 std::optional<std::int64_t> message_seq,
                                                 std::int64_t to_seq,
                                                 std::span<const CodexTurn> turns);

// What a Codex rollback asks of the running app-server: the thread's turns,
// and the `thread/revert` request with its params (answered with its result).
// The rollback bounds the revert itself.
struct CodexThreadAccess {
  std::function<boost::asio::awaitable<support::Result<std::vector<CodexTurn>>>()> list_turns;
  std::function<boost::asio::awaitable<support::Result<nlohmann::json>>(nlohmann::json params)>
      revert;
};

}  // namespace session_engine::harness
