/*
 * Declares the typed records that a "system" line decodes into, and, in support::json, the
 * Describe specializations that drive the generic record decoder and encoder for them. Each
 * Describe ties wire keys to members through `fields`, and most also name an `extra` member, where
 * keys outside `fields` are kept so that writing the record again gives them back.
 * Describe<SystemEvent> lists the subtype names in the same order as the alternatives of
 * SystemEvent, so the tag at position i selects alternative i, and the trailing `Unknown` has no
 * tag of its own. Members that are plain values must be present on the wire; std::optional members
 * may be absent.
 */
#pragma once
// System events: lines whose "type" is "system", tagged by "subtype" (by
// name or by position) into fourteen records.
//
// A system line is always a system event. What fits no record (an unknown
// or missing subtype, a broken record, a failing nested record or list
// element) is held as `Unknown`: the body of the line as the line's own
// decoding handed it over, that is the object without "type" but with
// "subtype", or for an array line the elements after "system".
//
// Four keys are camel case on the wire and have no snake-case alias:
// "permissionMode", "apiKeySource", "totalTokens", "maxTokens".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/record.hpp"

namespace claude {

using support::json::Unknown;

// One entry of SystemInit's "mcp_servers" list; "name" and "status" are both required, so an entry
// missing either one fails that element.
struct McpServerStatus {
  std::string name;
  std::string status;
  support::json::ExtraMembers extra;
};

// Only the three optional members may be missing; a line lacking "session_id", "cwd", "tools",
// "model" or "permissionMode" fits no record and becomes `Unknown`.
struct SystemInit {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> tools;
  std::string model;
  // Read only from "permissionMode": a line spelling it "permission_mode" puts that key into
  // `extra` and lacks the required one, so the whole event becomes `Unknown`.
  std::string permission_mode;
  std::optional<std::string> api_key_source;
  // Absent gives nullopt, which stays distinct from a present but empty list.
  std::optional<std::vector<McpServerStatus>> mcp_servers;
  std::optional<std::string> claude_code_version;
  support::json::ExtraMembers extra;
};

struct SystemStatus {
  std::string status;
  std::optional<std::string> session_id;
  support::json::ExtraMembers extra;
};

// A negative or fractional "pre_tokens" is not a uint64, so the nested record fails and, with it,
// the whole system event.
struct CompactMetadata {
  std::string trigger;
  std::optional<std::uint64_t> pre_tokens;
  support::json::ExtraMembers extra;
};

// "compact_metadata" may be missing, but when present it must decode as CompactMetadata.
struct CompactBoundary {
  std::string session_id;
  std::optional<CompactMetadata> compact_metadata;
  support::json::ExtraMembers extra;
};

// Only "task_id" is required; every other member may be missing.
struct TaskStarted {
  std::string task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> task_type;
  std::optional<std::string> prompt;
  support::json::ExtraMembers extra;
};

// "task_id" is required; "patch" accepts any JSON shape because it is not decoded further.
struct TaskUpdated {
  std::string task_id;
  std::optional<support::json::FreeValue> patch;  // held undecoded; null is absent
  support::json::ExtraMembers extra;
};

struct TaskProgress {
  std::string task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> last_tool_name;
  std::optional<support::json::FreeValue> usage;  // free-form, not the result's token usage
  support::json::ExtraMembers extra;
};

// Its "usage" is held undecoded, like TaskProgress's.
struct TaskNotification {
  std::string task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> status;
  std::optional<std::string> output_file;
  std::optional<std::string> summary;
  std::optional<support::json::FreeValue> usage;
  support::json::ExtraMembers extra;
};

// One element of BackgroundTasksChanged's "tasks"; only "task_id" is required.
struct BackgroundTask {
  std::string task_id;
  std::optional<std::string> task_type;
  std::optional<std::string> description;
  support::json::ExtraMembers extra;
};

// "tasks" is required: an empty array gives an empty vector, while a missing key makes the event
// `Unknown`.
struct BackgroundTasksChanged {
  std::vector<BackgroundTask> tasks;
  support::json::ExtraMembers extra;
};

struct ApiRetry {
  std::uint32_t attempt = 0;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> retry_delay_ms;
  // A uint16, so the decode tests show 65535 read back as is.
  std::optional<std::uint16_t> error_status;
  std::optional<std::string> error;
  support::json::ExtraMembers extra;
};

// "message" and "severity" are required; "detail" and "kind" may be missing.
struct AgentNotice {
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> kind;
  std::string severity;
  support::json::ExtraMembers extra;
};

// No `extra`: unnamed keys are dropped. Also read from an array.
struct HarnessVersion {
  // With `defaulted`, a missing "version" leaves nullopt rather than failing the record.
  std::optional<std::string> version;
};

// No `extra`: unnamed keys are dropped. Also read from an array.
struct ContextUsage {
  // An integer such as 12 on the wire is read as 12.0.
  std::optional<double> percentage;
  // Read from "totalTokens"; "maxTokens" likewise feeds max_tokens and holds values up to
  // 18446744073709551615.
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> max_tokens;
};

// Shaped like AgentNotice but without "severity"; it adds an optional uint16 "http_status".
struct AgentErrorEvent {
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> kind;
  std::optional<std::uint16_t> http_status;
  support::json::ExtraMembers extra;
};

// Both model names are required; the other members may be missing.
struct ModelRefusalFallback {
  std::string original_model;
  std::string fallback_model;
  std::optional<std::string> scope;
  std::optional<std::string> api_refusal_category;
  std::optional<std::string> api_refusal_explanation;
  std::vector<std::string> retracted_message_uuids;  // absent → empty; written only when not empty
  support::json::ExtraMembers extra;
};

// The order of the alternatives must match the order of tag_names in Describe<SystemEvent>; a
// record added at one position needs its tag at the same position, or tags select the wrong
// record.
struct SystemEvent
    : std::variant<SystemInit, SystemStatus, CompactBoundary, TaskStarted, TaskUpdated,
                   TaskProgress, TaskNotification, BackgroundTasksChanged, ApiRetry, AgentNotice,
                   HarnessVersion, ContextUsage, AgentErrorEvent, ModelRefusalFallback, Unknown> {
  using variant::variant;
};

}  // namespace claude

namespace support::json {

// `name` labels the record, `fields` maps each wire key to its member, and `extra` says where the
// remaining keys go.
template <>
struct Describe<claude::McpServerStatus> {
  using T = claude::McpServerStatus;
  static constexpr std::string_view name = "McpServerStatus";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("status", &T::status)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::SystemInit> {
  using T = claude::SystemInit;
  static constexpr std::string_view name = "SystemInit";
  // The only camel-case keys here are "permissionMode" and "apiKeySource"; every other key is
  // looked up in snake case.
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),
      field("cwd", &T::cwd),
      field("tools", &T::tools),
      field("model", &T::model),
      field("permissionMode", &T::permission_mode),
      field("apiKeySource", &T::api_key_source),
      field("mcp_servers", &T::mcp_servers),
      field("claude_code_version", &T::claude_code_version),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::SystemStatus> {
  using T = claude::SystemStatus;
  static constexpr std::string_view name = "SystemStatus";
  static constexpr auto fields =
      std::tuple{field("status", &T::status), field("session_id", &T::session_id)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::CompactMetadata> {
  using T = claude::CompactMetadata;
  static constexpr std::string_view name = "CompactMetadata";
  static constexpr auto fields =
      std::tuple{field("trigger", &T::trigger), field("pre_tokens", &T::pre_tokens)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::CompactBoundary> {
  using T = claude::CompactBoundary;
  static constexpr std::string_view name = "CompactBoundary";
  // "compact_metadata" decodes as a nested CompactMetadata record through that type's own
  // Describe.
  static constexpr auto fields = std::tuple{field("session_id", &T::session_id),
                                            field("compact_metadata", &T::compact_metadata)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::TaskStarted> {
  using T = claude::TaskStarted;
  static constexpr std::string_view name = "TaskStarted";
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),         field("tool_use_id", &T::tool_use_id),
      field("description", &T::description), field("subagent_type", &T::subagent_type),
      field("task_type", &T::task_type),     field("prompt", &T::prompt),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::TaskUpdated> {
  using T = claude::TaskUpdated;
  static constexpr std::string_view name = "TaskUpdated";
  // "patch" goes into a FreeValue, so any JSON value is accepted there.
  static constexpr auto fields =
      std::tuple{field("task_id", &T::task_id), field("patch", &T::patch)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::TaskProgress> {
  using T = claude::TaskProgress;
  static constexpr std::string_view name = "TaskProgress";
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("tool_use_id", &T::tool_use_id),
      field("description", &T::description),
      field("subagent_type", &T::subagent_type),
      field("last_tool_name", &T::last_tool_name),
      field("usage", &T::usage),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::TaskNotification> {
  using T = claude::TaskNotification;
  static constexpr std::string_view name = "TaskNotification";
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id), field("tool_use_id", &T::tool_use_id),
      field("status", &T::status),   field("output_file", &T::output_file),
      field("summary", &T::summary), field("usage", &T::usage),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::BackgroundTask> {
  using T = claude::BackgroundTask;
  static constexpr std::string_view name = "BackgroundTask";
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("task_type", &T::task_type),
      field("description", &T::description),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::BackgroundTasksChanged> {
  using T = claude::BackgroundTasksChanged;
  static constexpr std::string_view name = "BackgroundTasksChanged";
  // Each element of "tasks" decodes through Describe<BackgroundTask>, and one failing element
  // fails the whole list.
  static constexpr auto fields = std::tuple{field("tasks", &T::tasks)};
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ApiRetry> {
  using T = claude::ApiRetry;
  static constexpr std::string_view name = "ApiRetry";
  static constexpr auto fields = std::tuple{
      field("attempt", &T::attempt),
      field("max_retries", &T::max_retries),
      field("retry_delay_ms", &T::retry_delay_ms),
      field("error_status", &T::error_status),
      field("error", &T::error),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::AgentNotice> {
  using T = claude::AgentNotice;
  static constexpr std::string_view name = "AgentNotice";
  static constexpr auto fields = std::tuple{
      field("message", &T::message),
      field("detail", &T::detail),
      field("kind", &T::kind),
      field("severity", &T::severity),
  };
  static constexpr auto extra = &T::extra;
};

// `defaulted` lets the array form end before a field.
template <>
struct Describe<claude::HarnessVersion> {
  using T = claude::HarnessVersion;
  static constexpr std::string_view name = "HarnessVersion";
  // Having no `extra` member, this Describe drops unnamed keys instead of keeping them.
  static constexpr auto fields = std::tuple{field("version", &T::version, defaulted)};
};

template <>
struct Describe<claude::ContextUsage> {
  using T = claude::ContextUsage;
  static constexpr std::string_view name = "ContextUsage";
  // All three fields are `defaulted`, so an array form may stop after any of them, and an object
  // missing a key leaves nullopt.
  static constexpr auto fields = std::tuple{
      field("percentage", &T::percentage, defaulted),
      field("totalTokens", &T::total_tokens, defaulted),
      field("maxTokens", &T::max_tokens, defaulted),
  };
};

template <>
struct Describe<claude::AgentErrorEvent> {
  using T = claude::AgentErrorEvent;
  static constexpr std::string_view name = "AgentErrorEvent";
  static constexpr auto fields = std::tuple{
      field("message", &T::message),
      field("detail", &T::detail),
      field("kind", &T::kind),
      field("http_status", &T::http_status),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::ModelRefusalFallback> {
  using T = claude::ModelRefusalFallback;
  static constexpr std::string_view name = "ModelRefusalFallback";
  // `omit_when_default` means an empty retracted_message_uuids is not written: a line without that
  // key decodes to an empty vector and writes back still without it.
  static constexpr auto fields = std::tuple{
      field("original_model", &T::original_model),
      field("fallback_model", &T::fallback_model),
      field("scope", &T::scope),
      field("api_refusal_category", &T::api_refusal_category),
      field("api_refusal_explanation", &T::api_refusal_explanation),
      field("retracted_message_uuids", &T::retracted_message_uuids, defaulted | omit_when_default),
  };
  static constexpr auto extra = &T::extra;
};

template <>
struct Describe<claude::SystemEvent> {
  static constexpr std::string_view name = "SystemEvent";
  // The decoder reads the alternative from "subtype", given as a name or as a position in `tags`.
  static constexpr std::string_view tag_key = "subtype";
  static constexpr auto tags = tag_names(
      "init", "status", "compact_boundary", "task_started", "task_updated", "task_progress",
      "task_notification", "background_tasks_changed", "api_retry", "agent_notice",
      "harness_version", "context_usage", "agent_error", "model_refusal_fallback");
  // In lenient form, a subtype or body that fits no record gives `Unknown` instead of an error, so
  // decoding a system line does not fail here.
  static constexpr UnionForm form = UnionForm::lenient;
};

}  // namespace support::json
