#pragma once
// Content blocks and content deltas of Claude's stream-JSON protocol.
//
// A block is one part of an assistant message (an element of its "content")
// or the "content_block" of a content_block_start stream event; a delta is
// one increment of a block still being streamed. Both are tagged by "type",
// by name or by position, and both keep what they cannot type: a block or
// delta of an unknown type, or one that breaks its variant's rules, is held
// whole as `Unknown`, so the message or stream event around it still types.
// Every variant keeps the members it does not name in `extra`.

#include <optional>
#include <string>
#include <variant>

#include "support/json/record.hpp"

namespace claude {

using support::json::Unknown;

struct TextBlock {
  std::string text;
  support::json::ExtraMembers extra;
};

struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  support::json::ExtraMembers extra;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  support::json::FreeValue input;  // any JSON, null included
  support::json::ExtraMembers extra;
};

struct ToolResultBlock {
  std::string tool_use_id;
  std::optional<support::json::FreeValue> content;  // held undecoded: a string, an array of blocks, ...
  std::optional<bool> is_error;
  support::json::ExtraMembers extra;
};

struct ContentBlock
    : std::variant<TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock, Unknown> {
  using variant::variant;
};

struct TextDelta {
  std::string text;
  support::json::ExtraMembers extra;
};

// A fragment of the tool input's JSON text, held as text: it is rarely
// valid JSON on its own.
struct InputJsonDelta {
  std::string partial_json;
  support::json::ExtraMembers extra;
};

struct ThinkingDelta {
  std::string thinking;
  support::json::ExtraMembers extra;
};

struct SignatureDelta {
  std::string signature;
  support::json::ExtraMembers extra;
};

struct ContentDelta
    : std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, Unknown> {
  using variant::variant;
};

}  // namespace claude

namespace support::json {

template <>
struct Describe<claude::TextBlock> {
  using T = claude::TextBlock;
  static constexpr std::string_view name = "Text";
  static constexpr std::string_view expecting = "struct variant ContentBlock::Text";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ThinkingBlock> {
  using T = claude::ThinkingBlock;
  static constexpr std::string_view name = "Thinking";
  static constexpr std::string_view expecting = "struct variant ContentBlock::Thinking";
  static constexpr auto fields =
      std::tuple{field("thinking", &T::thinking), field("signature", &T::signature)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ToolUseBlock> {
  using T = claude::ToolUseBlock;
  static constexpr std::string_view name = "ToolUse";
  static constexpr std::string_view expecting = "struct variant ContentBlock::ToolUse";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("input", &T::input)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ToolResultBlock> {
  using T = claude::ToolResultBlock;
  static constexpr std::string_view name = "ToolResult";
  static constexpr std::string_view expecting = "struct variant ContentBlock::ToolResult";
  static constexpr auto fields = std::tuple{
      field("tool_use_id", &T::tool_use_id),
      field("content", &T::content),
      field("is_error", &T::is_error),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = tag_names("text", "thinking", "tool_use", "tool_result");
  static constexpr UnionForm form = UnionForm::lenient;
};

template <>
struct Describe<claude::TextDelta> {
  using T = claude::TextDelta;
  static constexpr std::string_view name = "TextDelta";
  static constexpr std::string_view expecting = "struct variant ContentDelta::TextDelta";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::InputJsonDelta> {
  using T = claude::InputJsonDelta;
  static constexpr std::string_view name = "InputJsonDelta";
  static constexpr std::string_view expecting = "struct variant ContentDelta::InputJsonDelta";
  static constexpr auto fields = std::tuple{field("partial_json", &T::partial_json)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ThinkingDelta> {
  using T = claude::ThinkingDelta;
  static constexpr std::string_view name = "ThinkingDelta";
  static constexpr std::string_view expecting = "struct variant ContentDelta::ThinkingDelta";
  static constexpr auto fields = std::tuple{field("thinking", &T::thinking)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::SignatureDelta> {
  using T = claude::SignatureDelta;
  static constexpr std::string_view name = "SignatureDelta";
  static constexpr std::string_view expecting = "struct variant ContentDelta::SignatureDelta";
  static constexpr auto fields = std::tuple{field("signature", &T::signature)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ContentDelta> {
  static constexpr std::string_view name = "ContentDelta";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags =
      tag_names("text_delta", "input_json_delta", "thinking_delta", "signature_delta");
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json
