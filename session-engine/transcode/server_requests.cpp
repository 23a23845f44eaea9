/*
 * Turns Codex approval and question requests into `can_use_tool` control requests, and turns the
 * user's answer to a question back into a JSON-RPC result. The request id is always the text of
 * the JSON-RPC id, so a question inserted into `pending_questions` here is found under that same
 * text by `serverRequest/resolved` and by user_input_answers. The item's tool_use event goes out
 * first only when its id is not yet in `open_tool_uses`. Item starts share that set, so each item
 * is announced once.
 */
#include "session-engine/transcode/server_requests.hpp"

#include "session-engine/transcode/items.hpp"
#include "session-engine/transcode/reading.hpp"

namespace session_engine::transcode {

// A non-array gives []. multiSelect is always false. isSecret and isOther are true only for JSON
// true, so the string "true" gives false.
json ask_user_question_input(const json& questions) {
  json out = json::array();
  if (!questions.is_array()) return out;
  for (const json& element : questions) {
    json question = {{"question", reading::at(element, "question")},
                     {"header", reading::at(element, "header")},
                     {"multiSelect", false},
                     {"options", reading::at(element, "options")},
                     {"isSecret", reading::at(element, "isSecret") == true},
                     {"isOther", reading::at(element, "isOther") == true}};
    // The id is copied only when it is present and not null; otherwise the question has no id key
    // at all.
    if (const json& id = reading::at(element, "id"); !id.is_null()) question["id"] = id;
    out.push_back(std::move(question));
  }
  return out;
}

Events transcode_server_request(CodexTranscoder& transcoder, const json& id,
                                std::string_view method, const json& params) {
  // 12 gives "12", and "x1" stays "x1".
  const std::string request_id = reading::id_text(id);
  // tool_use_id is null when the request has no itemId.
  json request = {{"subtype", "can_use_tool"}, {"tool_use_id", reading::at(params, "itemId")}};
  if (method == "item/commandExecution/requestApproval") {
    const std::string command = command_actions(params);
    request["tool_name"] = "Bash";
    request["input"] = {{"command", command}};
    request["display_name"] = command;
    request["description"] = reading::at(params, "reason");
  } else if (method == "item/fileChange/requestApproval") {
    request["tool_name"] = "FileChange";
    request["input"] = {{"grant_root", reading::at(params, "grantRoot")}};
    request["display_name"] = "Apply file changes";
    request["description"] = reading::at(params, "reason");
  } else if (method == "item/tool/requestUserInput") {
    const json& questions = reading::at(params, "questions");
    // Returning here keeps a malformed question out of `pending_questions`.
    if (!questions.is_array()) return {};
    request["tool_name"] = "AskUserQuestion";
    request["input"] = {{"questions", ask_user_question_input(questions)}};
    request["display_name"] = "Answer a question";
    request["requires_user_interaction"] = true;
    // Only questions are recorded; approvals are answered by the harness with a decision.
    transcoder.pending_questions.insert(request_id);
  } else {
    return {};
  }
  Events out;
  // With a missing or empty itemId there is nothing to announce, but the control request is still
  // sent.
  if (auto tool_use_id = reading::text(params, "itemId"); tool_use_id && !tool_use_id->empty()) {
    // `.second` is false when an item start or an earlier request already announced this id.
    // Inserting here stops the item's own start from announcing it again.
    if (transcoder.open_tool_uses.insert(*tool_use_id).second) {
      json block = {{"type", "tool_use"},
                    {"id", *tool_use_id},
                    {"name", request["tool_name"]},
                    {"input", request["input"]}};
      out.push_back(assistant_event(transcoder, *tool_use_id, json::array({std::move(block)})));
    }
  }
  out.push_back(
      {{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}});
  return out;
}

std::optional<json> user_input_answers(CodexTranscoder& transcoder, const std::string& request_id,
                                       bool allow, const std::optional<json>& updated_input) {
  // erase returns 0 for an id that was never pending or was already answered or resolved, so each
  // question gets at most one result.
  if (transcoder.pending_questions.erase(request_id) == 0) return std::nullopt;
  json answers = json::object();
  if (allow && updated_input) {
    const json& given = reading::at(*updated_input, "answers");
    // The answers object is passed on as given, not flattened; a non-object leaves {}.
    if (given.is_object()) answers = given;
  }
  return json{{"answers", std::move(answers)}};
}

}  // namespace session_engine::transcode
