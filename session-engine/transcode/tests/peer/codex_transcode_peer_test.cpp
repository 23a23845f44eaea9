// The real `codex app-server`, offline against a fake Responses server, for a
// turn with reasoning, text, a command that needs approval and the dynamic
// `present_text` tool. Every notification and server request codex sends
// goes through the transcoder, as the harness hands them over; `item/tool/call`
// is answered by the session's in-process MCP server. What comes out must be
// typed claude events in the order a claude session gives them.
//
// With DZ_RECORD_CODEX_STREAM set to a file path, the messages codex sent are
// also written there, one JSON line each ({"method","params"} or
// {"id","method","params"}): the transcoder benchmark's input.

#include <cstdlib>
#include <fstream>

#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "codex_peer_fixture.hpp"
#include "fake_responses.hpp"
#include "session-engine/codex_dynamic_tools.hpp"
#include "session-engine/presentation_tools.hpp"
#include "session-engine/transcode/server_requests.hpp"
#include "session-engine/transcode/tests/feed.hpp"
#include "session-engine/transcode/transcoder.hpp"

namespace {

using namespace codex_test;
using codex::AppServer;
using codex::ServerNotification;
using codex::ServerRequest;
using codex_peer::assistant_message;
using codex_peer::FakeResponsesServer;
using codex_peer::function_call;
using codex_peer::kCodexPatience;
using codex_peer::reasoning_item;
using codex_peer::streamed_model_answer;
using codex_peer::usage;
using session_engine::transcode::CodexTranscoder;

class CodexTranscodePeerTest : public codex_peer::CodexPeerFixture {};

// GCC 12 cannot take braced JSON initializers inside a coroutine; these
// build them outside.
json recorded_notification(const ServerNotification& note) {
  return {{"method", note.method}, {"params", note.params}};
}
json recorded_request(const ServerRequest& asked) {
  return {{"id", asked.id}, {"method", asked.method}, {"params", asked.params}};
}
using codex_peer::accept_decision;

// What the harness does with codex's messages until the turn completes:
// transcode each, answer approvals as the user allowing them, and answer
// dynamic tool calls through the in-process MCP server.
asio::awaitable<bool> drive_turn(AppServer& server, CodexTranscoder& transcoder,
                                 const claude::SdkMcpServer& tools, std::vector<json>& produced,
                                 std::vector<json>& recorded) {
  for (;;) {
    auto message = co_await support::within(kCodexPatience, server.incoming.next());
    if (!message || !*message) co_return false;
    if (auto* note = std::get_if<ServerNotification>(&**message)) {
      recorded.push_back(recorded_notification(*note));
      for (json& event : transcoder.notification(note->method, note->params)) {
        produced.push_back(std::move(event));
      }
      if (note->method == "turn/completed") co_return true;
      continue;
    }
    auto& asked = std::get<ServerRequest>(**message);
    recorded.push_back(recorded_request(asked));
    support::Result<void> answered = support::success();
    if (asked.method == "item/tool/call") {
      json result =
          co_await session_engine::answer_dynamic_tool_call(tools, asked.id, asked.params);
      answered = co_await server.client.respond(asked.id, result);
    } else {
      session_engine::transcode::Events events =
          transcoder.server_request(asked.id, asked.method, asked.params);
      if (events.empty()) {
        answered =
            co_await server.client.respond_error(asked.id, -32601, "unsupported by fernhollow");
      } else {
        const std::string id_text = events.back()["request_id"].get<std::string>();
        for (json& event : events) produced.push_back(std::move(event));
        auto reply =
            session_engine::transcode::user_input_answers(transcoder, id_text, true, std::nullopt);
        // Outside the co_await: GCC 12 destroys a conditional's temporary twice there.
        json decision = reply ? *reply : accept_decision();
        answered = co_await server.client.respond(asked.id, std::move(decision));
      }
    }
    if (!answered) co_return false;
  }
}

// A short name for what a transcoded event is, for the order check.
std::string kind_of(const claude::Event& event) {
  if (auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    const auto& block = assistant->message.content.at(0);
    if (std::holds_alternative<claude::TextBlock>(block)) return "text";
    if (std::holds_alternative<claude::ThinkingBlock>(block)) return "thinking";
    if (auto* tool = std::get_if<claude::ToolUseBlock>(&block)) return "tool_use " + tool->name;
  }
  if (std::holds_alternative<claude::UserEvent>(event)) return "tool_result";
  if (std::holds_alternative<claude::ControlRequestEvent>(event)) return "approval";
  if (std::holds_alternative<claude::ResultEvent>(event)) return "result";
  return "";  // stream events and system events: not part of the order check
}

TEST_F(CodexTranscodePeerTest, ATurnBecomesTypedClaudeEventsInClaudeOrder) {
  const json exec_args = {{"cmd", "echo approved-run"},
                          {"sandbox_permissions", "require_escalated"},
                          {"justification", "the test asks for it"}};
  FakeResponsesServer model({
      streamed_model_answer("resp_1",
                            {reasoning_item("rs_1", "Need to run a command."),
                             assistant_message("msg_1", "Let me check."),
                             function_call("call_exec", "exec_command", exec_args)},
                            usage(100, 0, 20)),
      streamed_model_answer("resp_2",
                            {function_call("call_show", "present_text",
                                           {{"content", "# Plan\n"}, {"title", "Plan"}})},
                            usage(200, 100, 10)),
      streamed_model_answer("resp_3", {assistant_message("msg_3", "Done.")}, usage(300, 200, 5)),
  });
  write_config(model.port());
  auto server = spawn_codex();

  const fs::path work = home->path() / "work";
  claude::SdkMcpServer tools(
      {session_engine::tools::tool_definitions(work, home->path() / "blobs")});

  request(server.client, "initialize",
          {{"clientInfo", {{"name", "fernhollow-test"}, {"version", "0"}}},
           {"capabilities", {{"experimentalApi", true}}}});
  json thread_params = run(io, [&] { return session_engine::handle_dynamic_tools(tools, work); });
  auto thread = request(server.client, "thread/start", thread_params);
  const auto thread_id = thread.at("thread").at("id").get<std::string>();

  CodexTranscoder transcoder("S", "gpt-fake");
  transcoder.with_prices({{"gpt-fake", {1, 0.1, std::nullopt, 2}}});
  request(server.client, "turn/start",
          {{"threadId", thread_id},
           {"input", json::array({{{"type", "text"},
                                   {"text", "Check and show the plan."},
                                   {"text_elements", json::array()}}})}});

  std::vector<json> produced;
  std::vector<json> recorded;
  ASSERT_TRUE(run(
      io, [&] { return drive_turn(server, transcoder, tools, produced, recorded); },
      3 * kCodexPatience))
      << "the turn did not complete";

  if (const char* path = std::getenv("DZ_RECORD_CODEX_STREAM"); path && *path) {
    std::ofstream out(path);
    for (const json& line : recorded) out << support::json::to_text(line) << "\n";
  }

  std::vector<std::string> order;
  std::string open_tool_use;  // each result answers the tool use before it
  for (const json& object : produced) {
    claude::Event event = session_engine::transcode::events({object}).front();
    EXPECT_EQ(session_engine::transcode::testing::untyped_part(event), "")
        << "not typed: " << support::json::to_text(object);
    std::string kind = kind_of(event);
    if (kind.empty()) continue;
    order.push_back(kind);
    if (kind.starts_with("tool_use")) open_tool_use = object["message"]["id"];
    if (kind == "tool_result") {
      EXPECT_EQ(object["message"]["content"][0]["tool_use_id"], open_tool_use) << object;
      EXPECT_EQ(object["message"]["content"][0]["is_error"], false) << object;
    }
  }
  const std::vector<std::string> expected = {"thinking",    "text",        "tool_use Bash",
                                             "approval",    "tool_result", "tool_use present_text",
                                             "tool_result", "text",        "result"};
  EXPECT_EQ(order, expected) << [&] {
    std::string all;
    for (const json& object : produced) all += support::json::to_text(object) + "\n";
    return all;
  }();

  // The result carries the last call's usage and the turn's cost.
  const json& result = produced.back();
  EXPECT_EQ(result["subtype"], "success");
  EXPECT_TRUE(result["usage"].is_object()) << result;
  EXPECT_TRUE(result["total_cost_usd"].is_number()) << result;
  // The presented text reached the blob store, and its answer reached the model.
  std::size_t blobs = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home->path() / "blobs")) ++blobs;
  EXPECT_EQ(blobs, 1u);
  auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2].dump().find("presented"), std::string::npos);
}

}  // namespace
