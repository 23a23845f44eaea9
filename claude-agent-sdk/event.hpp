/*
 * Declares the records of claude's output lines and, in `support::json::Describe` specializations,
 * the tables the generic decoder and encoder read for each. A record's `fields` tuple binds its
 * members to keys and sets their write order, `extra` names the member that catches other keys,
 * and a union's `tags` and `form` choose the alternative. `Event` layers these: the line's "type"
 * picks a record, whose fields may hold further tagged unions (`StreamEvent`, `ContentBlock`,
 * `IncomingControlRequest`) or plain nested records (`AssistantMessage`, `UserMessage`,
 * `TokenUsage`). A variant list and its tag list change together, at the same place.
 */
#pragma once
// `Event`: one line that claude writes on its standard output, tagged by
// "type" (by name, or by its position in the table below).
//
// Nothing that parses as JSON is lost. A line whose tag names no variant, or
// whose record breaks its rules, is `Unknown` holding the whole value; a bad
// part nested in a tagged type of its own (a system record, a stream event,
// a content block or delta, a control request) becomes that inner type's
// `Unknown` and the outer layers keep their types. Every record but
// `ControlRequestEvent` keeps the members it does not name in `extra`
// (a JSON object, key-sorted, never holding the tag) and writes them back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "claude-agent-sdk/content.hpp"
#include "claude-agent-sdk/control_request.hpp"
#include "claude-agent-sdk/stream_event.hpp"
#include "claude-agent-sdk/system_event.hpp"
#include "support/json/record.hpp"

namespace claude {

// The "event" member decodes as `StreamEvent`, a tagged union of its own, so an inner event that
// fits none of its variants becomes that union's `Unknown` while `session_id` and
// `parent_tool_use_id` keep their types.
struct StreamEventEnvelope {
  std::string session_id;
  std::optional<std::string> parent_tool_use_id;
  StreamEvent event;
  support::json::ExtraMembers extra;
};

// `content` holds `ContentBlock`s, a lenient union, so one block of an unknown type becomes an
// `Unknown` element while the other blocks and the message stay typed.
struct AssistantMessage {
  std::string id;
  std::string model;
  std::string role;
  std::vector<ContentBlock> content;
  std::optional<std::string> stop_reason;
  support::json::ExtraMembers extra;
};

// `message` is a record, not a union: a message that breaks its rules has no `Unknown` of its own,
// so the whole assistant line becomes `Event`'s `Unknown`.
struct AssistantEvent {
  std::string session_id;
  std::optional<std::string> uuid;
  std::optional<std::string> parent_tool_use_id;
  AssistantMessage message;
  std::optional<bool> is_api_error_message;
  std::optional<std::string> error;
  support::json::ExtraMembers extra;
};

struct UserMessage {
  std::string role;
  support::json::FreeValue content;  // held as it came: a string, an array of blocks, ...
  support::json::ExtraMembers extra;
};

// A null `tool_use_result` reads as absent and so is left out when written back; contrast
// `ControlResponseEvent::response`, where null is kept and written.
struct UserEvent {
  std::string session_id;
  std::optional<std::string> parent_tool_use_id;
  UserMessage message;
  std::optional<support::json::FreeValue> tool_use_result;  // null is absent
  support::json::ExtraMembers extra;
};

struct ToolResultEvent {
  std::string session_id;
  std::string tool_use_id;
  std::string name;
  std::string output;
  bool is_error = false;
  support::json::ExtraMembers extra;
};

// Counts are unsigned 64-bit; under `decode_event`'s rule a non-negative signed integer fits, but
// a float such as 12.0 or a negative count does not. No union stands between `TokenUsage`,
// `ResultEvent` and `Event`, so such a count turns the whole result line into `Event`'s `Unknown`.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  support::json::ExtraMembers extra;
};

// `total_cost_usd` is the one field written as null when absent; every other absent optional,
// `usage` included, is left out of the written line.
struct ResultEvent {
  std::string subtype;
  bool is_error = false;
  std::string session_id;
  std::optional<std::string> result;
  double duration_ms = 0;
  std::optional<double> duration_api_ms;
  std::optional<double> total_cost_usd;  // written as null when absent
  std::uint32_t num_turns = 0;
  std::optional<TokenUsage> usage;
  support::json::ExtraMembers extra;
};

// Only `session_id` is typed; every other member of a rate-limit line passes through `extra`.
struct RateLimitEvent {
  std::string session_id;
  support::json::ExtraMembers extra;
};

struct CommandLifecycleEvent {
  std::string command_uuid;
  std::string state;
  std::string session_id;
  support::json::ExtraMembers extra;
};

// claude's answer to one of our control requests; the harness reads
// "response"."request_id" to match it.
struct ControlResponseEvent {
  // Any JSON is accepted; the harness, not this type, looks up "request_id" inside it, so a
  // response without one still decodes here.
  support::json::FreeValue response;  // null is a present value
  support::json::ExtraMembers extra;
};

// No `extra`: unnamed keys are dropped. Also read from the array
// ["control_request", request_id, request].
struct ControlRequestEvent {
  // Because its table has no `extra`, writing this event back gives only "type", "request_id" and
  // "request".
  std::string request_id;
  IncomingControlRequest request;
};

struct ControlCancelRequest {
  std::string request_id;
  support::json::ExtraMembers extra;
};

// The alternatives stand in the order of the tags in `Describe<Event>`: the sixth tag, "result",
// selects the sixth alternative, `ResultEvent`. `Unknown` is last and has no tag, so a new record
// goes into both lists at the same place, before `Unknown`.
struct Event
    : std::variant<SystemEvent, StreamEventEnvelope, AssistantEvent, UserEvent, ToolResultEvent,
                   ResultEvent, RateLimitEvent, CommandLifecycleEvent, ControlResponseEvent,
                   ControlRequestEvent, ControlCancelRequest, Unknown> {
  using variant::variant;
};

}  // namespace claude

namespace support::json {

template <>
struct Describe<claude::StreamEventEnvelope> {
  using T = claude::StreamEventEnvelope;
  static constexpr std::string_view name = "StreamEventEnvelope";
  // Field order is the order members are written in, before the keys of `extra`.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("parent_tool_use_id", &T::parent_tool_use_id),
      field("event", &T::event),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::AssistantMessage> {
  using T = claude::AssistantMessage;
  static constexpr std::string_view name = "AssistantMessage";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("model", &T::model),
      field("role", &T::role),
      field("content", &T::content),
      field("stop_reason", &T::stop_reason),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::AssistantEvent> {
  using T = claude::AssistantEvent;
  static constexpr std::string_view name = "AssistantEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("uuid", &T::uuid),
      field("parent_tool_use_id", &T::parent_tool_use_id),
      field("message", &T::message),
      field("is_api_error_message", &T::is_api_error_message),
      field("error", &T::error),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::UserMessage> {
  using T = claude::UserMessage;
  static constexpr std::string_view name = "UserMessage";
  static constexpr auto fields = std::tuple{field("role", &T::role), field("content", &T::content)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::UserEvent> {
  using T = claude::UserEvent;
  static constexpr std::string_view name = "UserEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("parent_tool_use_id", &T::parent_tool_use_id),
      field("message", &T::message),
      field("tool_use_result", &T::tool_use_result),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ToolResultEvent> {
  using T = claude::ToolResultEvent;
  static constexpr std::string_view name = "ToolResultEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("tool_use_id", &T::tool_use_id),
      field("name", &T::name),
      field("output", &T::output),
      field("is_error", &T::is_error),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::TokenUsage> {
  using T = claude::TokenUsage;
  static constexpr std::string_view name = "TokenUsage";
  static constexpr auto fields = std::tuple{
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
      field("cache_read_input_tokens", &T::cache_read_input_tokens),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ResultEvent> {
  using T = claude::ResultEvent;
  static constexpr std::string_view name = "ResultEvent";
  static constexpr auto fields = std::tuple{
      field("subtype", &T::subtype),
      field("is_error", &T::is_error),
      field("session_id", &T::session_id),
      field("result", &T::result),
      field("duration_ms", &T::duration_ms),
      field("duration_api_ms", &T::duration_api_ms),
      field("total_cost_usd", &T::total_cost_usd, null_when_absent),
      field("num_turns", &T::num_turns),
      field("usage", &T::usage),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::RateLimitEvent> {
  using T = claude::RateLimitEvent;
  static constexpr std::string_view name = "RateLimitEvent";
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::CommandLifecycleEvent> {
  using T = claude::CommandLifecycleEvent;
  static constexpr std::string_view name = "CommandLifecycleEvent";
  static constexpr auto fields = std::tuple{
      field("command_uuid", &T::command_uuid),
      field("state", &T::state),
      field("session_id", &T::session_id),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ControlResponseEvent> {
  using T = claude::ControlResponseEvent;
  static constexpr std::string_view name = "ControlResponseEvent";
  static constexpr auto fields = std::tuple{field("response", &T::response)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ControlRequestEvent> {
  using T = claude::ControlRequestEvent;
  static constexpr std::string_view name = "ControlRequestEvent";
  // The order also gives the array form: in ["control_request", id, request] the id comes second
  // and the request third, after the tag.
  static constexpr auto fields =
      std::tuple{field("request_id", &T::request_id), field("request", &T::request)};
};

template <>
struct Describe<claude::ControlCancelRequest> {
  using T = claude::ControlCancelRequest;
  static constexpr std::string_view name = "ControlCancelRequest";
  static constexpr auto fields = std::tuple{field("request_id", &T::request_id)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag_key = "type";
  // Tag order pairs with the variant order of `Event`; a "type" not listed here makes the line
  // `Unknown`.
  static constexpr auto tags = tag_names(
      "system", "stream_event", "assistant", "user", "tool_result", "result", "rate_limit_event",
      "command_lifecycle", "control_response", "control_request", "control_cancel_request");
  // Lenient: a line whose tag names no variant, or whose record breaks its rules, falls back to
  // `Unknown` instead of failing, which `decode_event` and `decode_line` rely on.
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json
