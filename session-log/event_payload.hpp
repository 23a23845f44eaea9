#pragma once
// The typed payload of one event of a session's log: twenty variants told
// apart by the member `type`.
//
// The JSON of a payload is one object: `type` first, holding the tag, then the
// variant's fields in the order declared below, each a top-level member under
// its own name (other components look into stored payloads by `$.message_id`,
// `$.tool_use_id`, `$.task_id`, `$.request_id`, `$.blob` and the like, so the
// names and the flat layout are part of the stored format). Absent optional
// fields are left out, never written as null; the lists `uploads`,
// `retracted` and `cut` are left out when empty and `mid_turn` when false.
// The field tables that the reader and the writer share are in
// event_tables.hpp; the variant order below is also the order of the tag list
// in the unknown-tag error, so it must not change.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/json/free_value.hpp"

namespace session_log {

// One uploaded file that a user message offers to the agent.
struct UserUpload {
  std::string blob;  // name in the content-addressed blob store
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::string path;  // the copy the agent may read, under the store's uploads directory
};

// The variants, in tag order. Reach them as `EventPayload::Rollback` and so on.
namespace payload {

// The agent reported the start of its session.
struct SessionInit {
  std::string claude_session_id;
  std::string model;
  std::string cwd;
  std::vector<std::string> tools;  // always written, `[]` when empty
};

// A message sent to the agent.
struct UserMessage {
  support::json::FreeValue content;  // null is a value and is written
  std::optional<std::string> author;
  std::vector<UserUpload> uploads;
  bool mid_turn = false;  // sent while a turn ran: opens no turn, is no rollback point
};

// A user message, named by its seq, never reached the model.
struct MessageFailed {
  std::int64_t message_seq = 0;
  std::string reason;
};

// The agent, or the system's running of it, failed.
struct AgentError {
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> kind;
  std::optional<std::uint16_t> http_status;
};

// Safeguards flagged a request and another model answered it.
struct ModelFallback {
  std::string from;
  std::string to;
  std::string scope;
  std::optional<std::string> reason;
  std::optional<std::string> explanation;
  std::vector<std::string> retracted;  // message ids of assistant messages to drop
};

// One complete assistant message.
struct AssistantMessage {
  std::string message_id;
  std::string model;
  support::json::FreeValue content;  // null is a value and is written
  std::optional<std::string> stop_reason;
};

// The result of one tool call.
struct ToolResult {
  std::string tool_use_id;
  std::string name;  // empty when the recorder does not know it
  std::string output;
  bool is_error = false;  // required on read, always written
  std::optional<support::json::FreeValue> result;
};

// A file that a tool call presented, held in the blob store.
struct Media {
  std::string tool_use_id;
  std::optional<std::string> path;
  std::string blob;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> title;
  std::optional<std::string> caption;
};

// The end of a turn.
struct TurnCompleted {
  std::string subtype;
  bool is_error = false;              // required on read, always written
  std::optional<double> cost_usd;     // non-finite is written as null
  std::optional<double> duration_ms;  // non-finite is written as null
  std::optional<support::json::FreeValue> usage;
};

// The agent's context was compacted.
struct Compacted {
  std::string trigger;
  std::optional<std::uint64_t> pre_tokens;
  std::optional<std::string> summary;
};

// The running turn was interrupted.
struct Interrupted {};

// A background task started.
struct TaskStarted {
  std::string task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> task_type;
  std::optional<std::string> prompt;
};

// A partial update of a background task.
struct TaskUpdated {
  std::string task_id;
  std::optional<support::json::FreeValue> patch;
};

// A background task reported its outcome.
struct TaskNotification {
  std::string task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<std::string> output_file;
  std::optional<support::json::FreeValue> usage;
};

// The agent asks permission to use a tool.
struct ApprovalRequested {
  std::string request_id;
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> agent_id;
  support::json::FreeValue input;  // null is a value and is written
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<support::json::FreeValue> permission_suggestions;
  std::optional<bool> requires_user_interaction;
};

// A permission request was answered.
struct ApprovalDecided {
  std::string request_id;
  std::string behavior;  // "allow" or "deny" as written; any text is read
  std::optional<std::string> decider;
  std::optional<std::string> message;
};

// A permission request no longer awaits an answer.
struct ApprovalWithdrawn {
  std::string request_id;
  std::string reason;
};

// A session setting changed.
struct SettingsChanged {
  std::string field;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// The agent program was restarted; lists the busy reasons the restart cut short.
struct Restarted {
  std::vector<std::string> cut;
};

// Earlier events whose seq is above `to_seq` no longer count.
struct Rollback {
  std::int64_t to_seq = 0;
  std::optional<std::string> claude_anchor;
};

}  // namespace payload

using PayloadVariant =
    std::variant<payload::SessionInit, payload::UserMessage, payload::MessageFailed,
                 payload::AgentError, payload::ModelFallback, payload::AssistantMessage,
                 payload::ToolResult, payload::Media, payload::TurnCompleted, payload::Compacted,
                 payload::Interrupted, payload::TaskStarted, payload::TaskUpdated,
                 payload::TaskNotification, payload::ApprovalRequested, payload::ApprovalDecided,
                 payload::ApprovalWithdrawn, payload::SettingsChanged, payload::Restarted,
                 payload::Rollback>;

// The tags, in variant order.
inline constexpr std::array<std::string_view, 20> kPayloadTags = {
    "session_init",       "user_message",      "message_failed",     "agent_error",
    "model_fallback",     "assistant_message", "tool_result",        "media",
    "turn_completed",     "compacted",         "interrupted",        "task_started",
    "task_updated",       "task_notification", "approval_requested", "approval_decided",
    "approval_withdrawn", "settings_changed",  "restarted",          "rollback",
};
static_assert(kPayloadTags.size() == std::variant_size_v<PayloadVariant>);

struct EventPayload : PayloadVariant {
  using PayloadVariant::PayloadVariant;
  using PayloadVariant::operator=;

  using SessionInit = payload::SessionInit;
  using UserMessage = payload::UserMessage;
  using MessageFailed = payload::MessageFailed;
  using AgentError = payload::AgentError;
  using ModelFallback = payload::ModelFallback;
  using AssistantMessage = payload::AssistantMessage;
  using ToolResult = payload::ToolResult;
  using Media = payload::Media;
  using TurnCompleted = payload::TurnCompleted;
  using Compacted = payload::Compacted;
  using Interrupted = payload::Interrupted;
  using TaskStarted = payload::TaskStarted;
  using TaskUpdated = payload::TaskUpdated;
  using TaskNotification = payload::TaskNotification;
  using ApprovalRequested = payload::ApprovalRequested;
  using ApprovalDecided = payload::ApprovalDecided;
  using ApprovalWithdrawn = payload::ApprovalWithdrawn;
  using SettingsChanged = payload::SettingsChanged;
  using Restarted = payload::Restarted;
  using Rollback = payload::Rollback;

  // The variant's tag: what `type` holds and what the store keeps in `event_type`.
  std::string_view tag() const { return kPayloadTags[index()]; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(*this);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(static_cast<const PayloadVariant*>(this));
  }
};

namespace detail {
template <class V, class Variant>
struct is_alternative : std::false_type {};
template <class V, class... Ts>
struct is_alternative<V, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<V, Ts> || ...)> {
};
}  // namespace detail

// Whether `V` is one of the twenty payload records.
template <class V>
inline constexpr bool is_payload_variant_v = detail::is_alternative<V, PayloadVariant>::value;

// Equality, field by field from the record tables (absent equals only absent).
// JSON values compare strictly: `1` is not `1.0`. The live tracker relies on
// it to leave out a `session_init` equal to the last one.
bool operator==(const EventPayload& a, const EventPayload& b);
bool operator==(const UserUpload& a, const UserUpload& b);
namespace payload {
template <class V>
requires is_payload_variant_v<V>
bool operator==(const V& a, const V& b);
}  // namespace payload

}  // namespace session_log
