#pragma once
// Codex's own requests for decisions, turned into the `can_use_tool` control
// requests claude sends, so Codex approvals are recorded, shown and answered
// through the same path as Claude ones.
//
//   item/commandExecution/requestApproval → tool "Bash", input {command}
//   item/fileChange/requestApproval       → tool "FileChange", input {grant_root}
//   item/tool/requestUserInput            → tool "AskUserQuestion", input {questions}
//
// Each becomes a control_request whose request_id is the JSON-RPC id as
// text, preceded by the tool_use event of its item when that was not
// announced yet. Any other method (item/tool/call included) gives nothing:
// the harness answers those itself.

#include <optional>
#include <string>
#include <string_view>

#include "session-engine/transcode/transcoder.hpp"

namespace session_engine::transcode {

Events transcode_server_request(CodexTranscoder& transcoder, const json& id,
                                std::string_view method, const json& params);

// The AskUserQuestion questions of a question request's `questions`.
json ask_user_question_input(const json& questions);

// The JSON-RPC result for a question request once the user decided:
// {"answers": the updated input's `answers` object as it is (only when
// allowed; else {})}. Nothing for a request that is no pending question,
// which the harness answers {"decision": "accept" | "cancel"} instead.
std::optional<json> user_input_answers(CodexTranscoder& transcoder, const std::string& request_id,
                                       bool allow, const std::optional<json>& updated_input);

}  // namespace session_engine::transcode
