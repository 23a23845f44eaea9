/*
 * Declares plain structs and a Describe table for each, which the record-layer tests decode and
 * write. A record's table gives its name and its fields as key, member pointer and flags, and may
 * add an expecting text or an extra member. A union's table gives a tag key, tag names in
 * alternative order and a form. A strict union has one alternative per tag, and a lenient one adds
 * Unknown after them.
 */
#pragma once
// Example record tables for the record-layer tests. They mimic the shapes
// the daemon needs (a tagged event payload with array forms, a stored event,
// protocol records with `extra` and lenient unions) without being them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/record.hpp"

namespace fixture {

// --- Event-model style: strict union, array forms, optional-with-default.

struct UserUpload {
  // Every field in this table is required, since none is optional or defaulted. With no expecting,
  // errors for this record expect "struct UserUpload".
  std::string blob;
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::string path;
};

struct Note {
  // A free-form value that is required, since it is neither optional nor defaulted.
  nlohmann::json content;
  std::optional<std::string> author;
  // Defaulted and omitted when default, so it may be absent from the text.
  std::vector<UserUpload> uploads;
  bool mid_turn = false;
};

struct Failed {
  // Required despite its initializer: fields count as required unless they are optional or flagged
  // defaulted.
  std::int64_t message_seq = 0;
  std::string reason;
};

struct AgentError {
  std::string message;
  std::optional<std::string> detail;
  // Errors for an out-of-range number here name the integer u16.
  std::optional<std::uint16_t> http_status;
};

struct Media {
  std::string tool_use_id;
  // An optional field between two required ones. When several fields are missing, the error names
  // the first in table order, so tool_use_id is reported before blob.
  std::optional<std::string> path;
  std::string blob;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> caption;
};

struct ToolResult {
  std::string output;
  // Required in the table even though the member starts as false.
  bool is_error = false;
  // When read straight from text, a null resets this to empty rather than holding a JSON null.
  std::optional<nlohmann::json> result;
  std::optional<double> cost_usd;
  // Required, unlike SystemInit's tools, since its table entry has no defaulted flag.
  std::vector<std::string> tools;
};

// Has no members, and its table has an empty field tuple.
struct Interrupted {};

struct Restarted {
  // Defaulted and omitted when default.
  std::vector<std::string> cut;
};

struct Rollback {
  std::int64_t to_seq = 0;
  std::optional<std::string> reason;
};

using Payload =
    std::variant<Note, Failed, AgentError, Media, ToolResult, Interrupted, Restarted, Rollback>;

struct LogEvent {
  std::int64_t seq = 0;
  // Flagged null_when_absent. Being optional, it is not required.
  std::optional<std::string> stream;
  std::string created_at;
  // A field holding the strict union, keyed by "type" inside the payload object.
  Payload payload;
};

struct SessionCron {
  std::string id;
  std::string schedule;
  bool recurring = false;
  std::optional<std::string> prompt;
};

// --- Protocol style: `extra`, lenient unions with `Unknown`.

struct SystemInit {
  std::string session_id;
  std::string model;
  // Its key is "apiKeySource", not the member's name. It is optional, so it is not required even
  // without the defaulted flag.
  std::optional<std::string> api_key_source;
  std::optional<std::uint32_t> turns;
  std::vector<std::string> tools;
  // Takes the keys that the table does not name. Without an array_form flag, a record with extra
  // takes no array form.
  support::json::ExtraMembers extra;
};

struct McpMessage {
  std::string server_name;
  // A free-form value that is required.
  nlohmann::json message;
};

struct TextBlock {
  std::string text;
  support::json::ExtraMembers extra;
};

struct ToolUseBlock {
  std::string id;
  nlohmann::json input;
  support::json::ExtraMembers extra;
};

// Derived from std::variant, as a union type with a name of its own.
struct Block : std::variant<TextBlock, ToolUseBlock, support::json::Unknown> {
  using variant::variant;
};

struct Assistant {
  // The elements use the lenient Block union, so an element with an unknown tag still decodes.
  std::vector<Block> content;
  // Optional, so it is not required, though it has no defaulted flag.
  std::optional<Block> pinned;
  support::json::ExtraMembers extra;
};

struct StatusLine {
  std::optional<std::string> status;
  support::json::ExtraMembers extra;
};

using SystemLine = std::variant<SystemInit, StatusLine, McpMessage, support::json::Unknown>;
using Line = std::variant<SystemLine, Assistant, support::json::Unknown>;

}  // namespace fixture

namespace support::json {

template <>
struct Describe<fixture::UserUpload> {
  using T = fixture::UserUpload;
  static constexpr std::string_view name = "UserUpload";
  // The order of this tuple is the order used when reporting missing fields.
  static constexpr auto fields = std::tuple{
      field("blob", &T::blob), field("filename", &T::filename),
      field("mime", &T::mime), field("size_bytes", &T::size_bytes),
      field("path", &T::path),
  };
};

template <>
struct Describe<fixture::Note> {
  using T = fixture::Note;
  static constexpr std::string_view name = "Note";
  // Replaces the default "struct Note" in the errors for this record.
  static constexpr std::string_view expecting = "struct variant EventPayload::Note";
  static constexpr auto fields = std::tuple{
      field("content", &T::content),
      field("author", &T::author, defaulted),
      field("uploads", &T::uploads, defaulted | omit_when_default),
      field("mid_turn", &T::mid_turn, defaulted | omit_when_default),
  };
};

template <>
struct Describe<fixture::Failed> {
  using T = fixture::Failed;
  static constexpr std::string_view name = "Failed";
  static constexpr std::string_view expecting = "struct variant EventPayload::Failed";
  static constexpr auto fields = std::tuple{
      field("message_seq", &T::message_seq),
      field("reason", &T::reason),
  };
};

template <>
struct Describe<fixture::AgentError> {
  using T = fixture::AgentError;
  static constexpr std::string_view name = "AgentError";
  static constexpr std::string_view expecting = "struct variant EventPayload::AgentError";
  static constexpr auto fields = std::tuple{
      field("message", &T::message),
      field("detail", &T::detail, defaulted),
      field("http_status", &T::http_status, defaulted),
  };
};

template <>
struct Describe<fixture::Media> {
  using T = fixture::Media;
  static constexpr std::string_view name = "Media";
  static constexpr std::string_view expecting = "struct variant EventPayload::Media";
  static constexpr auto fields = std::tuple{
      field("tool_use_id", &T::tool_use_id),
      field("path", &T::path, defaulted),
      field("blob", &T::blob),
      field("size_bytes", &T::size_bytes),
      field("caption", &T::caption, defaulted),
  };
};

template <>
struct Describe<fixture::ToolResult> {
  using T = fixture::ToolResult;
  static constexpr std::string_view name = "ToolResult";
  static constexpr std::string_view expecting = "struct variant EventPayload::ToolResult";
  static constexpr auto fields = std::tuple{
      field("output", &T::output),
      field("is_error", &T::is_error),
      field("result", &T::result, defaulted),
      field("cost_usd", &T::cost_usd, defaulted),
      field("tools", &T::tools),
  };
};

template <>
struct Describe<fixture::Interrupted> {
  static constexpr std::string_view name = "Interrupted";
  static constexpr std::string_view expecting = "struct variant EventPayload::Interrupted";
  // An empty tuple, so field_count is zero and only the tag matters.
  static constexpr auto fields = std::tuple{};
};

template <>
struct Describe<fixture::Restarted> {
  using T = fixture::Restarted;
  static constexpr std::string_view name = "Restarted";
  static constexpr std::string_view expecting = "struct variant EventPayload::Restarted";
  static constexpr auto fields = std::tuple{
      field("cut", &T::cut, defaulted | omit_when_default),
  };
};

template <>
struct Describe<fixture::Rollback> {
  using T = fixture::Rollback;
  static constexpr std::string_view name = "Rollback";
  static constexpr std::string_view expecting = "struct variant EventPayload::Rollback";
  static constexpr auto fields = std::tuple{
      field("to_seq", &T::to_seq),
      field("reason", &T::reason, defaulted),
  };
};

// A strict union: eight tags for eight alternatives. tag_count checks this at compile time.
template <>
struct Describe<fixture::Payload> {
  static constexpr std::string_view name = "EventPayload";
  static constexpr std::string_view tag_key = "type";
  // Tag i selects alternative i of the variant, so this order must follow the variant's.
  static constexpr auto tags = tag_names("note", "failed", "agent_error", "media", "tool_result",
                                         "interrupted", "restarted", "rollback");
  // Strict, so there is no Unknown alternative to fall back to, and the variant must have exactly
  // as many alternatives as tags.
  static constexpr UnionForm form = UnionForm::strict;
};

template <>
struct Describe<fixture::LogEvent> {
  using T = fixture::LogEvent;
  static constexpr std::string_view name = "LogEvent";
  // With no expecting, errors for this record expect "struct LogEvent".
  static constexpr auto fields = std::tuple{
      field("seq", &T::seq),
      field("stream", &T::stream, null_when_absent),
      field("created_at", &T::created_at),
      field("payload", &T::payload),
  };
};

template <>
struct Describe<fixture::SessionCron> {
  using T = fixture::SessionCron;
  static constexpr std::string_view name = "SessionCron";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("schedule", &T::schedule),
      field("recurring", &T::recurring),
      field("prompt", &T::prompt, defaulted),
  };
};

template <>
struct Describe<fixture::SystemInit> {
  using T = fixture::SystemInit;
  static constexpr std::string_view name = "SystemInit";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),       field("model", &T::model),
      field("apiKeySource", &T::api_key_source), field("turns", &T::turns),
      field("tools", &T::tools, defaulted),
  };
  // Must point to an ExtraMembers member, or names_extra fails to compile.
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<fixture::TextBlock> {
  using T = fixture::TextBlock;
  static constexpr std::string_view name = "TextBlock";
  static constexpr auto fields = std::tuple{field("text", &T::text)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<fixture::ToolUseBlock> {
  using T = fixture::ToolUseBlock;
  static constexpr std::string_view name = "ToolUseBlock";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("input", &T::input)};
  static constexpr auto extra = &T::extra;
};

// Block derives from std::variant, and variant_base finds that base, so alternative_t and
// tag_count work on it.
template <>
struct Describe<fixture::Block> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = tag_names("text", "tool_use");
  // Lenient with two tags, so the variant must have three alternatives, with Unknown last.
  static constexpr UnionForm form = UnionForm::lenient;
};

template <>
struct Describe<fixture::Assistant> {
  using T = fixture::Assistant;
  static constexpr std::string_view name = "Assistant";
  static constexpr auto fields = std::tuple{
      field("content", &T::content),
      field("pinned", &T::pinned),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<fixture::StatusLine> {
  using T = fixture::StatusLine;
  static constexpr std::string_view name = "StatusLine";
  static constexpr auto fields = std::tuple{field("status", &T::status)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<fixture::SystemLine> {
  static constexpr std::string_view name = "SystemEvent";
  // Keyed by "subtype", while Line selects this union by "type": a system object carries both
  // keys.
  static constexpr std::string_view tag_key = "subtype";
  static constexpr auto tags = tag_names("init", "status", "mcp_message");
  static constexpr UnionForm form = UnionForm::lenient;
};

template <>
struct Describe<fixture::Line> {
  // "system" selects SystemLine, itself a union, so decoding nests one union inside another.
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = tag_names("system", "assistant");
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json

// A table may also be written outside the namespace, with a qualified name.
template <>
struct support::json::Describe<fixture::McpMessage> {
  using T = fixture::McpMessage;
  // The same table, written with the qualified Describe name outside the namespace.
  static constexpr std::string_view name = "McpMessage";
  static constexpr auto fields = std::tuple{
      field("server_name", &T::server_name),
      field("message", &T::message),
  };
};
