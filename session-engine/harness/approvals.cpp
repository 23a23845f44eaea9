/*
 * Decides whether a tool call from the agent may run without a person, keeps a copy of a request
 * that is left open, and turns a client's decision into the control response sent back.
 * must_ask_permission tests three things in a fixed order: the request's own interaction flag,
 * then the skip setting, then whether the call is a Read of an upload in the grant set.
 * claude_approval_response chooses which input to send. Only input that the client supplied goes
 * through flatten_answers.
 */
#include "session-engine/harness/approvals.hpp"

#include <system_error>
#include <utility>

#include "support/path_text.hpp"

namespace session_engine::harness {

PendingApproval pending_approval_of(const std::string& request_id, const claude::CanUseTool& request) {
  return PendingApproval{
      .request_id = request_id,
      .tool_name = request.tool_name,
      .tool_use_id = request.tool_use_id,
      .agent_id = request.agent_id,
      .input = request.input,
      .display_name = request.display_name,
      .description = request.description,
      .permission_suggestions = request.permission_suggestions,
      .requires_user_interaction = request.requires_user_interaction,
  };
}

namespace {

bool granted_read(const claude::CanUseTool& request, const std::filesystem::path& cwd,
                  const UploadReadGrants& grants) {
  const nlohmann::json& input = request.input;
  // Only a Read whose input is an object with a string file_path can match a grant; every other
  // tool always asks, unless permissions are skipped.
  if (request.tool_name != "Read" || !input.is_object()) return false;
  auto file_path = input.find("file_path");
  if (file_path == input.end() || !file_path->is_string()) return false;
  // Resolved only up to a NUL byte, such a path would pass for the file before it.
  if (!support::is_path_text(file_path->get_ref<const std::string&>())) return false;
  std::filesystem::path path = file_path->get<std::string>();
  // A relative path is joined to cwd before it is resolved, so "a.txt" with cwd /w is looked up as
  // /w/a.txt.
  if (!path.is_absolute()) path = cwd / path;
  std::error_code error;
  // canonical follows links and removes "." and ".." parts, so a link that points at an upload
  // matches that upload's grant. A file that does not exist sets error, and the read is then not
  // granted.
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return false;
  // Grants hold canonical paths, so both sides are compared in the same resolved form.
  return grants.count(canonical) != 0;
}

}  // namespace

bool must_ask_permission(const claude::CanUseTool& request, bool skip_permissions,
                         const std::filesystem::path& cwd, const UploadReadGrants& grants) {
  // Comparing the optional with true means only an explicit true forces the question, and it does
  // so even when permissions are skipped. A missing value or false falls through to the next test.
  if (request.requires_user_interaction == true) return true;
  if (skip_permissions) return false;
  return !granted_read(request, cwd, grants);
}

claude::ControlResponse claude_approval_response(const ApprovalAnswer& answer) {
  if (!answer.allow) {
    return claude::ControlResponse::deny(answer.request_id, answer.message.value_or("Denied by user"));
  }
  std::optional<nlohmann::json> input;
  // Client input wins over the open request's input. The open request's input is sent unchanged,
  // without flattening.
  if (answer.updated_input) {
    input = flatten_answers(*answer.updated_input);
  } else if (answer.pending) {
    input = answer.pending->input;
  }
  // input stays empty when the answer has neither updated input nor a known pending request.
  return claude::ControlResponse::allow(answer.request_id, std::move(input),
                                        answer.updated_permissions);
}

nlohmann::json flatten_answers(nlohmann::json value) {
  if (!value.is_object()) return value;
  auto answers = value.find("answers");
  if (answers == value.end() || !answers->is_object()) return value;
  // entry is a reference into value's own "answers" object, so each assignment rewrites value in
  // place and leaves its other keys alone. For example, {"answers":{"Q":{"answers":["a",1,"b"]}}}
  // becomes {"answers":{"Q":"a, b"}}.
  for (auto& [question, entry] : answers->items()) {
    std::string joined;
    bool first = true;
    const nlohmann::json* texts = nullptr;
    if (entry.is_object()) {
      if (auto inner = entry.find("answers"); inner != entry.end() && inner->is_array()) {
        texts = &*inner;
      }
    }
    if (texts != nullptr) {
      for (const auto& text : *texts) {
        if (!text.is_string()) continue;
        if (!first) joined += ", ";
        first = false;
        joined += text.get<std::string>();
      }
    }
    // An entry that is not an object, or that has no inner array, becomes the empty string.
    entry = std::move(joined);
  }
  return value;
}

}  // namespace session_engine::harness
