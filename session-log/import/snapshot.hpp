#pragma once
// The live status of a session that a client receives when it attaches: what
// is streaming, whether the agent compacts, the notice, the background tasks
// and the progress of running tasks (all from the live tracker), and what the
// session adds: whether a re-import runs, the agent's version, the settings
// and the context usage.
//
// Written as JSON through the record tables below (`support::json::encode`),
// members in this order: `streams`, `compacting`, `reimporting`, `notice`,
// `background_tasks`, `task_progress`, `harness_version`, `settings`,
// `context_usage`. Every optional member is left out when absent, at the top
// level and inside the elements of the lists, with one exception: a stream's
// `stream` is always written, null for the main conversation, so a client
// never has to tell a missing key from the main conversation.

#include <optional>
#include <string>
#include <vector>

#include "claude-agent-sdk/system_event.hpp"
#include "support/json/record.hpp"

namespace session_log::import {

// One content block of a streaming assistant message.
struct OpenBlock {
  // "text", "thinking", "tool_use", "tool_result", or the `type` of any other
  // block ("unknown" when it has none that is text); empty for a gap that no
  // block start filled.
  std::string block_type;
  std::string text;          // text or thinking so far
  std::string partial_json;  // tool input JSON fragments so far, joined as they came
  std::optional<std::string> tool_use_id;  // of a tool_use or tool_result block
  std::optional<std::string> tool_name;    // of a tool_use block
  friend bool operator==(const OpenBlock&, const OpenBlock&) = default;
};

// The latest progress report of one running task.
struct TaskProgressEntry {
  std::string task_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> last_tool_name;
  std::optional<nlohmann::json> usage;  // as reported
};

// One of the agent's background tasks.
struct BackgroundTaskEntry {
  std::string task_id;
  std::optional<std::string> task_type;
  std::optional<std::string> description;
};

// The streaming message of one stream.
struct StreamSnapshot {
  std::optional<std::string> stream;  // absent: the main conversation
  std::optional<std::string> message_id;
  std::optional<std::string> model;
  std::vector<OpenBlock> blocks;
};

// The session's settings as a client shows them.
struct SnapshotSettings {
  bool skip_permissions = false;
  std::optional<std::string> effort;
  std::optional<std::string> provider;  // the provider's name
  bool keep_alive = false;
  friend bool operator==(const SnapshotSettings&, const SnapshotSettings&) = default;
};

struct SessionSnapshot {
  std::vector<StreamSnapshot> streams;
  bool compacting = false;
  bool reimporting = false;
  std::optional<claude::AgentNotice> notice;
  std::vector<BackgroundTaskEntry> background_tasks;
  std::vector<TaskProgressEntry> task_progress;
  std::optional<std::string> harness_version;
  std::optional<SnapshotSettings> settings;
  std::optional<claude::ContextUsage> context_usage;
};

}  // namespace session_log::import

namespace support::json {

template <>
struct Describe<session_log::import::OpenBlock> {
  using T = session_log::import::OpenBlock;
  static constexpr std::string_view name = "OpenBlock";
  static constexpr auto fields = std::tuple{
      field("block_type", &T::block_type),
      field("text", &T::text),
      field("partial_json", &T::partial_json),
      field("tool_use_id", &T::tool_use_id),
      field("tool_name", &T::tool_name),
  };
};

template <>
struct Describe<session_log::import::TaskProgressEntry> {
  using T = session_log::import::TaskProgressEntry;
  static constexpr std::string_view name = "TaskProgressEntry";
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("tool_use_id", &T::tool_use_id),
      field("description", &T::description),
      field("subagent_type", &T::subagent_type),
      field("last_tool_name", &T::last_tool_name),
      field("usage", &T::usage),
  };
};

template <>
struct Describe<session_log::import::BackgroundTaskEntry> {
  using T = session_log::import::BackgroundTaskEntry;
  static constexpr std::string_view name = "BackgroundTaskEntry";
  static constexpr auto fields = std::tuple{
      field("task_id", &T::task_id),
      field("task_type", &T::task_type),
      field("description", &T::description),
  };
};

template <>
struct Describe<session_log::import::StreamSnapshot> {
  using T = session_log::import::StreamSnapshot;
  static constexpr std::string_view name = "StreamSnapshot";
  static constexpr auto fields = std::tuple{
      field("stream", &T::stream, null_when_absent),
      field("message_id", &T::message_id),
      field("model", &T::model),
      field("blocks", &T::blocks),
  };
};

template <>
struct Describe<session_log::import::SnapshotSettings> {
  using T = session_log::import::SnapshotSettings;
  static constexpr std::string_view name = "SnapshotSettings";
  static constexpr auto fields = std::tuple{
      field("skip_permissions", &T::skip_permissions),
      field("effort", &T::effort),
      field("provider", &T::provider),
      field("keep_alive", &T::keep_alive),
  };
};

template <>
struct Describe<session_log::import::SessionSnapshot> {
  using T = session_log::import::SessionSnapshot;
  static constexpr std::string_view name = "SessionSnapshot";
  static constexpr auto fields = std::tuple{
      field("streams", &T::streams),
      field("compacting", &T::compacting),
      field("reimporting", &T::reimporting),
      field("notice", &T::notice),
      field("background_tasks", &T::background_tasks),
      field("task_progress", &T::task_progress),
      field("harness_version", &T::harness_version),
      field("settings", &T::settings),
      field("context_usage", &T::context_usage),
  };
};

}  // namespace support::json
