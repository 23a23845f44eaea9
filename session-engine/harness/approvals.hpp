#pragma once
// Permission requests of the agent: which tool calls run without asking,
// the requests left open for a person, and the answer written back to claude.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "claude-agent-sdk/control_request.hpp"
#include "claude-agent-sdk/outgoing.hpp"

namespace session_engine::harness {

// A tool call waiting for a person's decision: the request's fields (without
// its unnamed extra keys) and its id.
struct PendingApproval {
  std::string request_id;
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> agent_id;
  nlohmann::json input;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> permission_suggestions;
  std::optional<bool> requires_user_interaction;
};

PendingApproval pending_approval_of(const std::string& request_id, const claude::CanUseTool& request);

// Canonical paths of the session's uploads, which the agent may read without
// asking. It only grows.
using UploadReadGrants = std::set<std::filesystem::path>;

// Whether the call must be put to a person. A call runs without asking
// exactly when it does not require user interaction and either permissions
// are skipped or it is a `Read` of a granted upload (a relative path taken
// from `cwd`, links resolved; a file that cannot be resolved is not granted).
// Reads the file system: call it off the actor's thread.
bool must_ask_permission(const claude::CanUseTool& request, bool skip_permissions,
                         const std::filesystem::path& cwd, const UploadReadGrants& grants);

// A client's decision as it is delivered to the agent.
struct ApprovalAnswer {
  std::string request_id;
  bool allow = false;
  std::optional<PendingApproval> pending;  // the open request, when known
  std::optional<nlohmann::json> updated_input;
  std::optional<nlohmann::json> updated_permissions;
  std::optional<std::string> message;
  std::optional<nlohmann::json> codex_result;  // a complete result prepared for codex
};

// The control response that carries `answer` to claude. An allow sends the
// client's input (its question answers flattened), else the open request's
// input, else none; a deny sends the message or "Denied by user".
claude::ControlResponse claude_approval_response(const ApprovalAnswer& answer);

// `value` with each entry of its "answers" object replaced by the texts of
// that entry's own "answers" array joined with ", " (non-texts skipped; no
// array gives ""). A value without an "answers" object is returned as it is.
nlohmann::json flatten_answers(nlohmann::json value);

}  // namespace session_engine::harness
