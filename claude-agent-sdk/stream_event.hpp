#pragma once
// Stream events: the "event" of a "stream_event" line, one step of an answer
// that the model is still streaming (claude runs with partial messages on).
//
// Tagged by "type", by name or by position. A bad block or delta inside an
// event stays that block's or delta's own `Unknown`; a bad "message" or
// message "delta" record, a bad "index" or a missing member makes the whole
// stream event `Unknown`, and the envelope around it still types.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "claude-agent-sdk/content.hpp"
#include "support/json/record.hpp"

namespace claude {

// The "message" of a message_start event. A "type" member inside it is an
// ordinary unnamed member and lands in `extra`.
struct MessageStart {
  std::string id;
  std::string model;
  std::string role;
  support::json::ExtraMembers extra;
};

// The "delta" of a message_delta event.
struct MessageDelta {
  std::optional<std::string> stop_reason;
  support::json::ExtraMembers extra;
};

struct MessageStartEvent {
  MessageStart message;
  support::json::ExtraMembers extra;
};

struct ContentBlockStart {
  std::uint32_t index = 0;
  ContentBlock content_block;
  support::json::ExtraMembers extra;
};

struct ContentBlockDelta {
  std::uint32_t index = 0;
  ContentDelta delta;
  support::json::ExtraMembers extra;
};

struct ContentBlockStop {
  std::uint32_t index = 0;
  support::json::ExtraMembers extra;
};

struct MessageDeltaEvent {
  MessageDelta delta;
  support::json::ExtraMembers extra;
};

// Names no member: everything but "type" lands in `extra`.
struct MessageStop {
  support::json::ExtraMembers extra;
};

struct StreamEvent : std::variant<MessageStartEvent, ContentBlockStart, ContentBlockDelta,
                                  ContentBlockStop, MessageDeltaEvent, MessageStop, Unknown> {
  using variant::variant;
};

}  // namespace claude

namespace support::json {

template <>
struct Describe<claude::MessageStart> {
  using T = claude::MessageStart;
  static constexpr std::string_view name = "MessageStart";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("model", &T::model), field("role", &T::role)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::MessageDelta> {
  using T = claude::MessageDelta;
  static constexpr std::string_view name = "MessageDelta";
  static constexpr auto fields = std::tuple{field("stop_reason", &T::stop_reason)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::MessageStartEvent> {
  using T = claude::MessageStartEvent;
  static constexpr std::string_view name = "MessageStart";
  static constexpr std::string_view expecting = "struct variant StreamEvent::MessageStart";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ContentBlockStart> {
  using T = claude::ContentBlockStart;
  static constexpr std::string_view name = "ContentBlockStart";
  static constexpr std::string_view expecting = "struct variant StreamEvent::ContentBlockStart";
  static constexpr auto fields =
      std::tuple{field("index", &T::index), field("content_block", &T::content_block)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ContentBlockDelta> {
  using T = claude::ContentBlockDelta;
  static constexpr std::string_view name = "ContentBlockDelta";
  static constexpr std::string_view expecting = "struct variant StreamEvent::ContentBlockDelta";
  static constexpr auto fields = std::tuple{field("index", &T::index), field("delta", &T::delta)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ContentBlockStop> {
  using T = claude::ContentBlockStop;
  static constexpr std::string_view name = "ContentBlockStop";
  static constexpr std::string_view expecting = "struct variant StreamEvent::ContentBlockStop";
  static constexpr auto fields = std::tuple{field("index", &T::index)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::MessageDeltaEvent> {
  using T = claude::MessageDeltaEvent;
  static constexpr std::string_view name = "MessageDelta";
  static constexpr std::string_view expecting = "struct variant StreamEvent::MessageDelta";
  static constexpr auto fields = std::tuple{field("delta", &T::delta)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::MessageStop> {
  using T = claude::MessageStop;
  static constexpr std::string_view name = "MessageStop";
  static constexpr std::string_view expecting = "struct variant StreamEvent::MessageStop";
  static constexpr auto fields = std::tuple{};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::StreamEvent> {
  static constexpr std::string_view name = "StreamEvent";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags =
      tag_names("message_start", "content_block_start", "content_block_delta", "content_block_stop",
                "message_delta", "message_stop");
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json
