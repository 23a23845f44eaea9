/*
 * Specializes the record layer's `Describe` for each event type. A payload variant gets a `name`,
 * an `expecting` text and a tuple of `field` entries, each binding a JSON key to a member with its
 * presence flags. `EventPayload` instead names a tag key and a tag table, which makes it a tagged
 * union over those variants. `LogEvent` and `SessionCron` are plain records. The record layer
 * walks these tuples to read and write, and the store's depth check in event_writer.cpp walks them
 * too, so a free-form JSON field added to a table is checked without further change.
 */
#pragma once
// The record tables of the event model: one row per field, in declaration
// order, with its presence. The payload reader, the writers and equality are
// all generated from these tables, so a field's key, order and presence are
// stated here and nowhere else. Included only by the .cpp files that
// instantiate the record layer for the event types.
//
// Presence, in the record layer's words:
//   plain              required: a missing key fails, null fails (except for a
//                      JSON-value field, which holds the null);
//   optional+defaulted absent when the key is missing, the value is null, or the
//                      element is missing at the end of the array form;
//   defaulted|omit     the lists `uploads`, `retracted`, `cut` and the flag
//                      `mid_turn`: missing reads as empty or false, null fails,
//                      and the writer leaves them out while empty or false.
// `LogEvent::stream` is the one optional field without `defaulted`: its
// element of the array form must be there (null for the main conversation),
// and it is written as null while absent.

#include "session-log/event.hpp"
#include "support/json/record.hpp"

// One field per line, as a table reads best.
// clang-format off
namespace support::json {

// Every field here is plain, so an upload that lacks any of its five keys fails to read. Unlike
// the payload variants, it carries no `expecting` text.
template <>
struct Describe<session_log::UserUpload> {
  using T = session_log::UserUpload;
  static constexpr std::string_view name = "UserUpload";
  // An entry's position is its key's position in the written text and its element's position in
  // the array form. Reordering entries therefore changes stored bytes and shifts how array-form
  // rows are read.
  static constexpr auto fields = std::tuple{
      field("blob", &T::blob),
      field("filename", &T::filename),
      field("mime", &T::mime),
      field("size_bytes", &T::size_bytes),
      field("path", &T::path),
  };
};

template <>
struct Describe<session_log::payload::SessionInit> {
  using T = session_log::payload::SessionInit;
  static constexpr std::string_view name = "SessionInit";
  // In every variant below, `expecting` is `struct variant EventPayload::` followed by the same
  // text as `name`.
  static constexpr std::string_view expecting = "struct variant EventPayload::SessionInit";
  static constexpr auto fields = std::tuple{
      field("claude_session_id", &T::claude_session_id),
      field("model", &T::model),
      field("cwd", &T::cwd),
      field("tools", &T::tools),
  };
};

template <>
struct Describe<session_log::payload::UserMessage> {
  using T = session_log::payload::UserMessage;
  static constexpr std::string_view name = "UserMessage";
  static constexpr std::string_view expecting = "struct variant EventPayload::UserMessage";
  // Only `content` is required, and `author` may be missing. `uploads` and `mid_turn` read as
  // empty and false when missing but fail on null. The writer leaves both out of a message with no
  // uploads that is not mid-turn.
  static constexpr auto fields = std::tuple{
      field("content", &T::content),
      field("author", &T::author, defaulted),
      field("uploads", &T::uploads, defaulted | omit_when_default),
      field("mid_turn", &T::mid_turn, defaulted | omit_when_default),
  };
};

template <>
struct Describe<session_log::payload::MessageFailed> {
  using T = session_log::payload::MessageFailed;
  static constexpr std::string_view name = "MessageFailed";
  static constexpr std::string_view expecting = "struct variant EventPayload::MessageFailed";
  // Both keys are required, so a failure record without `message_seq` or `reason` fails the whole
  // payload read.
  static constexpr auto fields = std::tuple{
      field("message_seq", &T::message_seq),
      field("reason", &T::reason),
  };
};

template <>
struct Describe<session_log::payload::AgentError> {
  using T = session_log::payload::AgentError;
  static constexpr std::string_view name = "AgentError";
  static constexpr std::string_view expecting = "struct variant EventPayload::AgentError";
  // Only `message` is required; `detail`, `kind` and `http_status` may each be missing.
  static constexpr auto fields = std::tuple{
      field("message", &T::message),
      field("detail", &T::detail, defaulted),
      field("kind", &T::kind, defaulted),
      field("http_status", &T::http_status, defaulted),
  };
};

template <>
struct Describe<session_log::payload::ModelFallback> {
  using T = session_log::payload::ModelFallback;
  static constexpr std::string_view name = "ModelFallback";
  static constexpr std::string_view expecting = "struct variant EventPayload::ModelFallback";
  // `from`, `to` and `scope` are required. `retracted` is the one list here that the writer drops
  // while empty, and it may not be null when present.
  static constexpr auto fields = std::tuple{
      field("from", &T::from),
      field("to", &T::to),
      field("scope", &T::scope),
      field("reason", &T::reason, defaulted),
      field("explanation", &T::explanation, defaulted),
      field("retracted", &T::retracted, defaulted | omit_when_default),
  };
};

template <>
struct Describe<session_log::payload::AssistantMessage> {
  using T = session_log::payload::AssistantMessage;
  static constexpr std::string_view name = "AssistantMessage";
  static constexpr std::string_view expecting = "struct variant EventPayload::AssistantMessage";
  // `stop_reason` is the only optional key; an assistant message lacking `message_id`, `model` or
  // `content` fails.
  static constexpr auto fields = std::tuple{
      field("message_id", &T::message_id),
      field("model", &T::model),
      field("content", &T::content),
      field("stop_reason", &T::stop_reason, defaulted),
  };
};

template <>
struct Describe<session_log::payload::ToolResult> {
  using T = session_log::payload::ToolResult;
  static constexpr std::string_view name = "ToolResult";
  static constexpr std::string_view expecting = "struct variant EventPayload::ToolResult";
  // `is_error` is plain, so a stored result must carry the flag; only `result` may be missing.
  static constexpr auto fields = std::tuple{
      field("tool_use_id", &T::tool_use_id),
      field("name", &T::name),
      field("output", &T::output),
      field("is_error", &T::is_error),
      field("result", &T::result, defaulted),
  };
};

template <>
struct Describe<session_log::payload::Media> {
  using T = session_log::payload::Media;
  static constexpr std::string_view name = "Media";
  static constexpr std::string_view expecting = "struct variant EventPayload::Media";
  // `path` is optional but sits before required fields, so the array form must still hold an
  // element for it. That form needs at least five elements, and only `title` and `caption` may be
  // cut from its end.
  static constexpr auto fields = std::tuple{
      field("tool_use_id", &T::tool_use_id),
      field("path", &T::path, defaulted),
      field("blob", &T::blob),
      field("mime", &T::mime),
      field("size_bytes", &T::size_bytes),
      field("title", &T::title, defaulted),
      field("caption", &T::caption, defaulted),
  };
};

template <>
struct Describe<session_log::payload::TurnCompleted> {
  using T = session_log::payload::TurnCompleted;
  static constexpr std::string_view name = "TurnCompleted";
  static constexpr std::string_view expecting = "struct variant EventPayload::TurnCompleted";
  // `subtype` and `is_error` are required; cost, duration and usage may be missing.
  static constexpr auto fields = std::tuple{
      field("subtype", &T::subtype),
      field("is_error", &T::is_error),
      field("cost_usd", &T::cost_usd, defaulted),
      field("duration_ms", &T::duration_ms, defaulted),
      field("usage", &T::usage, defaulted),
  };
};

template <>
struct Describe<session_log::payload::Compacted> {
  using T = session_log::payload::Compacted;
  static constexpr std::string_view name = "Compacted";
  static constexpr std::string_view expecting = "struct variant EventPayload::Compacted";
  // Only `trigger` is required; `pre_tokens` and `summary` may be missing.
  static constexpr auto fields = std::tuple{
      field("trigger", &T::trigger),
      field("pre_tokens", &T::pre_tokens, defaulted),
      field("summary", &T::summary, defaulted),
  };
};

template <>
struct Describe<session_log::payload::Interrupted> {
  // With an empty tuple there are no members to bind, so this payload's text is its tag member
  // alone.
  static constexpr std::string_view name = "Interrupted";
  static constexpr std::string_view expecting = "struct variant EventPayload::Interrupted";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<session_log::payload::TaskStarted> {
  using T = session_log::payload::TaskStarted;
  static constexpr std::string_view name = "TaskStarted";
  static constexpr std::string_view expecting = "struct variant EventPayload::TaskStarted";
  // Only `task_id` is required, and it comes first, so the array form may end right after it.
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("tool_use_id", &T::tool_use_id, defaulted),
      field("description", &T::description, defaulted),
      field("subagent_type", &T::subagent_type, defaulted),
      field("task_type", &T::task_type, defaulted),
      field("prompt", &T::prompt, defaulted),
  };
};

template <>
struct Describe<session_log::payload::TaskUpdated> {
  using T = session_log::payload::TaskUpdated;
  static constexpr std::string_view name = "TaskUpdated";
  static constexpr std::string_view expecting = "struct variant EventPayload::TaskUpdated";
  // `patch` may be missing, so an update can carry just its `task_id`.
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("patch", &T::patch, defaulted),
  };
};

template <>
struct Describe<session_log::payload::TaskNotification> {
  using T = session_log::payload::TaskNotification;
  static constexpr std::string_view name = "TaskNotification";
  static constexpr std::string_view expecting = "struct variant EventPayload::TaskNotification";
  // Only `task_id` is required; the five keys after it may be missing.
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("tool_use_id", &T::tool_use_id, defaulted),
      field("status", &T::status, defaulted),
      field("summary", &T::summary, defaulted),
      field("output_file", &T::output_file, defaulted),
      field("usage", &T::usage, defaulted),
  };
};

template <>
struct Describe<session_log::payload::ApprovalRequested> {
  using T = session_log::payload::ApprovalRequested;
  static constexpr std::string_view name = "ApprovalRequested";
  static constexpr std::string_view expecting = "struct variant EventPayload::ApprovalRequested";
  // Three keys are required: `request_id`, `tool_name` and `input`. Because `input` follows two
  // optional fields, the array form must hold elements for `tool_use_id` and `agent_id` before it.
  static constexpr auto fields = std::tuple{
      field("request_id", &T::request_id),
      field("tool_name", &T::tool_name),
      field("tool_use_id", &T::tool_use_id, defaulted),
      field("agent_id", &T::agent_id, defaulted),
      field("input", &T::input),
      field("display_name", &T::display_name, defaulted),
      field("description", &T::description, defaulted),
      field("permission_suggestions", &T::permission_suggestions, defaulted),
      field("requires_user_interaction", &T::requires_user_interaction, defaulted),
  };
};

template <>
struct Describe<session_log::payload::ApprovalDecided> {
  using T = session_log::payload::ApprovalDecided;
  static constexpr std::string_view name = "ApprovalDecided";
  static constexpr std::string_view expecting = "struct variant EventPayload::ApprovalDecided";
  // `request_id` and `behavior` are required; `decider` and `message` may be missing.
  static constexpr auto fields = std::tuple{
      field("request_id", &T::request_id),
      field("behavior", &T::behavior),
      field("decider", &T::decider, defaulted),
      field("message", &T::message, defaulted),
  };
};

template <>
struct Describe<session_log::payload::ApprovalWithdrawn> {
  using T = session_log::payload::ApprovalWithdrawn;
  static constexpr std::string_view name = "ApprovalWithdrawn";
  static constexpr std::string_view expecting = "struct variant EventPayload::ApprovalWithdrawn";
  static constexpr auto fields = std::tuple{
      field("request_id", &T::request_id),
      field("reason", &T::reason),
  };
};

template <>
struct Describe<session_log::payload::SettingsChanged> {
  using T = session_log::payload::SettingsChanged;
  static constexpr std::string_view name = "SettingsChanged";
  static constexpr std::string_view expecting = "struct variant EventPayload::SettingsChanged";
  // Only the name of the changed `field` is required; either side of the change may be missing.
  static constexpr auto fields = std::tuple{
      field("field", &T::field),
      field("from", &T::from, defaulted),
      field("to", &T::to, defaulted),
  };
};

template <>
struct Describe<session_log::payload::Restarted> {
  using T = session_log::payload::Restarted;
  static constexpr std::string_view name = "Restarted";
  static constexpr std::string_view expecting = "struct variant EventPayload::Restarted";
  // The only field drops out while empty, so a restart with no `cut` is written as its tag alone,
  // and a null `cut` fails to read.
  static constexpr auto fields = std::tuple{
      field("cut", &T::cut, defaulted | omit_when_default),
  };
};

template <>
struct Describe<session_log::payload::Rollback> {
  using T = session_log::payload::Rollback;
  static constexpr std::string_view name = "Rollback";
  static constexpr std::string_view expecting = "struct variant EventPayload::Rollback";
  // `to_seq` is required and is the key `decode_rollback` reads for the effective index. A
  // rollback row without it fails as a corrupt rollback payload.
  static constexpr auto fields = std::tuple{
      field("to_seq", &T::to_seq),
      field("claude_anchor", &T::claude_anchor, defaulted),
  };
};

template <>
struct Describe<session_log::EventPayload> {
  static constexpr std::string_view name = "EventPayload";
  // The tag sits under the `type` key, which the writer puts first in every payload object. The
  // tag strings and their variants come from `kPayloadTags`, not from the `name` texts above.
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = session_log::kPayloadTags;
  static constexpr UnionForm form = UnionForm::strict;
};

template <>
struct Describe<session_log::LogEvent> {
  using T = session_log::LogEvent;
  static constexpr std::string_view name = "LogEvent";
  // `seq`, `created_at` and `payload` are plain, so an event object missing any of them fails to
  // read. The listed order is the member order of `write_event`'s output.
  static constexpr auto fields = std::tuple{
      field("seq", &T::seq),
      field("stream", &T::stream, null_when_absent),
      field("created_at", &T::created_at),
      field("payload", &T::payload),
  };
};

template <>
struct Describe<session_log::SessionCron> {
  using T = session_log::SessionCron;
  static constexpr std::string_view name = "SessionCron";
  // `id`, `schedule` and `recurring` are required; only `prompt` may be missing.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("schedule", &T::schedule),
      field("recurring", &T::recurring),
      field("prompt", &T::prompt, defaulted),
  };
};

}  // namespace support::json
// clang-format on
