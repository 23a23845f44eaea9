#pragma once
// Messages of the actor's exchanges with claude outside the conversation:
// control requests the daemon sends (with their deadlines) and the answers a
// client gives to the agent's permission requests.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "claude-agent-sdk/outgoing.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/event.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// What a control request is for, which decides what its answer does and
// whether the session counts as busy while it waits. The order matters: the
// last three change the agent's state.
namespace control_purpose {
struct Command {};  // stop a task, MCP toggles and sign-ins, a live effort change
struct Query {};    // model listing, a client's context question, MCP status
struct Measure {};  // the harness's own context measurement
struct SwitchModel {
  std::string model;
};
struct ReplaceMcpServers {
  session_log::McpServers servers;  // without the in-process servers
};
struct Rewind {};
}  // namespace control_purpose

using ControlPurpose =
    std::variant<control_purpose::Command, control_purpose::Query, control_purpose::Measure,
                 control_purpose::SwitchModel, control_purpose::ReplaceMcpServers,
                 control_purpose::Rewind>;

// The purposes by name alone, for those who only need to tell them apart.
enum class ControlPurposeKind { command, query, measure, switch_model, replace_mcp_servers, rewind };

inline ControlPurposeKind kind_of(const ControlPurpose& purpose) {
  return static_cast<ControlPurposeKind>(purpose.index());
}
// The agent's state changes when the request is answered.
inline bool is_state_change(ControlPurposeKind kind) {
  return kind >= ControlPurposeKind::switch_model;
}
// While such a request waits, the session is busy: a query or a measurement
// only reads, so nothing is lost if the session is reaped meanwhile.
inline bool counts_as_busy(ControlPurposeKind kind) {
  return kind != ControlPurposeKind::query && kind != ControlPurposeKind::measure;
}

// Sends `request` (a control request whose id is `request_id`) to claude and
// answers with claude's answer, or an error, by `deadline`. Started on demand:
// a claude session without a process starts one first (a measurement never
// does).
struct ControlRpc {
  ControlPurpose purpose;
  std::string request_id;
  claude::OutgoingMessage request;
  std::chrono::steady_clock::time_point deadline;
  support::Reply<support::Result<nlohmann::json>> reply;
};

// The deadline of the waiter `serial` (registered under `request_id` for
// process `generation`) has passed.
struct ControlTimedOut {
  std::string request_id;
  std::uint64_t generation = 0;
  std::uint64_t serial = 0;
};

// A client's decision on the permission request `request_id`. Answers the
// recorded `approval_decided` event.
struct RespondApproval {
  std::string request_id;
  bool allow = false;
  std::optional<nlohmann::json> updated_input;        // allow only
  std::optional<nlohmann::json> updated_permissions;  // allow only
  std::optional<std::string> message;                 // deny only: the reason the model sees
  std::optional<std::string> decider;                 // who decided
  support::Reply<support::Result<session_log::LogEvent>> reply;
};

}  // namespace session_engine::harness
