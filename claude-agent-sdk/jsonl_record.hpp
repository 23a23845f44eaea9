#pragma once
// `JsonlRecord`: one line of the transcript that claude keeps of a session
// (`{home}/projects/{cwd name}/{session id}.jsonl`), tagged by "type" (by
// name, or by its position 0 to 4 in the variant order below). claude alone
// writes these files; we only read them.
//
// Each kind decodes exactly the keys it names, with their JSON types and
// presence, into a record that keeps every other member in `extra` (a JSON
// object, key-sorted, last duplicate winning, never holding `type`). An
// optional key given as null is not set. A line that breaks its kind's rules
// (a missing required key, a key of another JSON type, a named key given
// twice, a second `type`) or names no kind is `Unknown`, holding the whole
// value; the accessors still read its `uuid`, `parentUuid` and `isSidechain`.
// So a line that is JSON always yields a record.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "support/error.hpp"
#include "support/json/record.hpp"

namespace claude::jsonl {

// The body of a "user" or "assistant" line; which of the two it was is the
// variant's alone.
struct MessageRecord {
  std::string uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> session_id;
  nlohmann::json message;  // required; null counts as given
  std::optional<std::string> timestamp;  // as written, not parsed
  std::optional<bool> is_sidechain;
  std::optional<std::string> cwd;
  std::optional<std::string> version;
  std::optional<std::string> git_branch;
  std::optional<std::string> user_type;
  std::optional<std::string> request_id;
  std::optional<bool> is_compact_summary;
  std::optional<bool> is_meta;
  std::optional<nlohmann::json> origin;
  std::optional<bool> is_api_error_message;
  std::optional<std::string> error;
  std::optional<nlohmann::json> tool_use_result;
  support::json::ExtraMembers extra;
};

struct SystemRecord {
  std::optional<std::string> uuid;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> subtype;
  std::optional<std::string> logical_parent_uuid;
  std::optional<nlohmann::json> compact_metadata;
  std::optional<nlohmann::json> content;
  std::optional<std::string> timestamp;
  std::optional<bool> is_sidechain;
  support::json::ExtraMembers extra;
};

struct SummaryRecord {
  std::string summary;
  std::optional<std::string> leaf_uuid;
  support::json::ExtraMembers extra;
};

struct LastPromptRecord {
  std::optional<std::string> last_prompt;
  std::optional<std::string> leaf_uuid;
  std::optional<std::string> session_id;
  support::json::ExtraMembers extra;
};

enum class RecordKind { user, assistant, system, summary, last_prompt, unknown };

struct JsonlRecord : std::variant<MessageRecord, MessageRecord, SystemRecord, SummaryRecord,
                                  LastPromptRecord, support::json::Unknown> {
  using variant::variant;

  RecordKind kind() const { return static_cast<RecordKind>(index()); }
  // The body of a `User` or `Assistant` record; null for the other kinds.
  const MessageRecord* message() const;
  const SystemRecord* system() const;
  const SummaryRecord* summary() const;
  const LastPromptRecord* last_prompt() const;
  // The raw value of an `Unknown` record; null for the other kinds.
  const nlohmann::json* unknown() const;

  // `uuid` of a message record (always set) or a system record (if set); the
  // string member `uuid` of an `Unknown` object; none otherwise.
  std::optional<std::string_view> uuid() const;
  // `parentUuid` likewise (a system record's `logicalParentUuid` is not it).
  std::optional<std::string_view> parent_uuid() const;
  // `isSidechain` of a message or system record, or the boolean member of an
  // `Unknown` object; false otherwise.
  bool is_sidechain() const;
};

inline JsonlRecord user_record(MessageRecord body) { return JsonlRecord(std::in_place_index<0>, std::move(body)); }
inline JsonlRecord assistant_record(MessageRecord body) {
  return JsonlRecord(std::in_place_index<1>, std::move(body));
}

// Decodes one transcript line (without its line break). Fails only when the
// line is not exactly one JSON value (white space around it aside, nested at
// most 127 levels), with "failed to parse jsonl record" over the reader's
// message.
support::Result<JsonlRecord> parse_record(std::string_view line);

// Decodes a record held as a JSON value by the same rules; cannot fail.
JsonlRecord record_from_value(const nlohmann::json& value);

}  // namespace claude::jsonl

namespace support::json {

template <>
struct Describe<claude::jsonl::MessageRecord> {
  using T = claude::jsonl::MessageRecord;
  static constexpr std::string_view name = "MessageRecord";
  static constexpr auto fields = std::tuple{
      field("uuid", &T::uuid),
      field("parentUuid", &T::parent_uuid),
      field("sessionId", &T::session_id),
      field("message", &T::message),
      field("timestamp", &T::timestamp),
      field("isSidechain", &T::is_sidechain),
      field("cwd", &T::cwd),
      field("version", &T::version),
      field("gitBranch", &T::git_branch),
      field("userType", &T::user_type),
      field("requestId", &T::request_id),
      field("isCompactSummary", &T::is_compact_summary),
      field("isMeta", &T::is_meta),
      field("origin", &T::origin),
      field("isApiErrorMessage", &T::is_api_error_message),
      field("error", &T::error),
      field("toolUseResult", &T::tool_use_result),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::jsonl::SystemRecord> {
  using T = claude::jsonl::SystemRecord;
  static constexpr std::string_view name = "SystemRecord";
  static constexpr auto fields = std::tuple{
      field("uuid", &T::uuid),
      field("parentUuid", &T::parent_uuid),
      field("subtype", &T::subtype),
      field("logicalParentUuid", &T::logical_parent_uuid),
      field("compactMetadata", &T::compact_metadata),
      field("content", &T::content),
      field("timestamp", &T::timestamp),
      field("isSidechain", &T::is_sidechain),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::jsonl::SummaryRecord> {
  using T = claude::jsonl::SummaryRecord;
  static constexpr std::string_view name = "SummaryRecord";
  static constexpr auto fields = std::tuple{field("summary", &T::summary), field("leafUuid", &T::leaf_uuid)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::jsonl::LastPromptRecord> {
  using T = claude::jsonl::LastPromptRecord;
  static constexpr std::string_view name = "LastPromptRecord";
  static constexpr auto fields = std::tuple{
      field("lastPrompt", &T::last_prompt),
      field("leafUuid", &T::leaf_uuid),
      field("sessionId", &T::session_id),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::jsonl::JsonlRecord> {
  static constexpr std::string_view name = "JsonlRecord";
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = tag_names("user", "assistant", "system", "summary", "last-prompt");
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json
