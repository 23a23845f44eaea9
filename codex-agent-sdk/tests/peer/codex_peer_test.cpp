// The client against the real `codex app-server`, offline: codex talks to a
// fake model server on 127.0.0.1 that plays a scripted turn.

#include <cstdlib>

#include "codex-agent-sdk/pending.hpp"
#include "codex_peer_fixture.hpp"
#include "fake_responses.hpp"
#include "job/tests/descriptors.hpp"

namespace {

using namespace codex_test;
using codex::AppServer;
using codex::ServerNotification;
using codex::ServerRequest;
using codex_peer::assistant_message;
using codex_peer::FakeResponsesServer;
using codex_peer::function_call;
using codex_peer::kCodexPatience;
using codex_peer::model_answer;

class CodexPeerTest : public codex_peer::CodexPeerFixture {};

// The output that codex handed back to the model for the call `call_id`.
std::string call_output(const json& model_request, const std::string& call_id) {
  for (const auto& item : model_request.value("input", json::array())) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id) {
      return item.at("output").is_string() ? item.at("output").get<std::string>()
                                           : item.at("output").dump();
    }
  }
  return {};
}

// What codex asked and told during one turn.
struct TurnLog {
  std::optional<json> approval;
  std::optional<json> tool_call;
  std::optional<json> completed;
  std::vector<std::string> unexpected;
};

// Answers codex's requests as the test's handlers would, until the turn
// completes; false when codex stops talking first.
asio::awaitable<bool> answer_until_turn_completes(AppServer& server, TurnLog& log) {
  while (!log.completed) {
    auto message = co_await support::within(kCodexPatience, server.incoming.next());
    if (!message || !*message) co_return false;
    if (auto* note = std::get_if<ServerNotification>(&**message)) {
      if (note->method == "turn/completed") log.completed = note->params;
      continue;
    }
    auto& asked = std::get<ServerRequest>(**message);
    support::Result<void> answered = support::success();
    if (asked.method == "item/commandExecution/requestApproval") {
      log.approval = asked.params;
      json decision = {{"decision", "accept"}};
      answered = co_await server.client.respond(asked.id, decision);
    } else if (asked.method == "item/tool/call") {
      log.tool_call = asked.params;
      json content = json::array({{{"type", "inputText"}, {"text", "sunny, 21 degrees"}}});
      json result = {{"contentItems", content}, {"success", true}};
      answered = co_await server.client.respond(asked.id, result);
    } else {
      log.unexpected.push_back(asked.method);
      answered = co_await server.client.respond_error(asked.id, -32601, "not handled by the test");
    }
    if (!answered) co_return false;
  }
  co_return true;
}

TEST_F(CodexPeerTest, ATurnWithAnApprovalAndADynamicToolCall) {
  FakeResponsesServer model({
      // Asks to run a command outside the sandbox, which needs approval.
      model_answer("resp_1", {function_call("call_exec", "exec_command",
                                            {{"cmd", "echo approved-run"},
                                             {"sandbox_permissions", "require_escalated"},
                                             {"justification", "the test asks for it"}})}),
      // Calls the tool the thread was given.
      model_answer("resp_2", {function_call("call_tool", "lookup_weather", {{"city", "Oslo"}})}),
      model_answer("resp_3", {assistant_message("msg_1", "It is sunny in Oslo.")}),
  });
  write_config(model.port());
  // Held while codex starts, as a daemon holds its listener and hub link.
  job_test::InheritableDescriptors held;
  ASSERT_TRUE(held.ok());
  auto server = spawn_codex();
  // codex holds none of the test's sockets and pipes: not the model server's
  // listener, not the held UDP socket or pipe.
  EXPECT_EQ(job_test::shared_with_us(*server.child.id()), std::set<std::string>{});

  json capabilities = {{"experimentalApi", true}};
  json client_info = {{"name", "fernhollow-test"}, {"version", "0"}};
  auto init = request(server.client, "initialize",
                      {{"clientInfo", client_info}, {"capabilities", capabilities}});
  EXPECT_TRUE(init.is_object()) << init;

  json tool = {{"type", "function"},
               {"name", "lookup_weather"},
               {"description", "Tells the weather in a city."},
               {"inputSchema",
                {{"type", "object"},
                 {"properties", {{"city", {{"type", "string"}}}}},
                 {"required", {"city"}}}}};
  auto thread =
      request(server.client, "thread/start",
              {{"cwd", (home->path() / "work").string()}, {"dynamicTools", json::array({tool})}});
  const auto thread_id = thread.at("thread").at("id").get<std::string>();

  json input = json::array({{{"type", "text"},
                             {"text", "What is the weather in Oslo?"},
                             {"text_elements", json::array()}}});
  auto turn = request(server.client, "turn/start", {{"threadId", thread_id}, {"input", input}});
  const auto turn_id = turn.at("turn").at("id").get<std::string>();

  // Answer what codex asks until the turn completes.
  TurnLog log;
  auto consume = [&] { return answer_until_turn_completes(server, log); };
  ASSERT_TRUE(run(io, consume, 3 * kCodexPatience)) << "the turn did not complete";

  EXPECT_TRUE(log.unexpected.empty()) << log.unexpected.front();
  ASSERT_TRUE(log.approval);
  EXPECT_EQ(log.approval->value("threadId", ""), thread_id);
  EXPECT_NE(log.approval->value("command", "").find("echo approved-run"), std::string::npos)
      << *log.approval;
  ASSERT_TRUE(log.tool_call);
  EXPECT_EQ(log.tool_call->value("tool", ""), "lookup_weather");
  EXPECT_EQ(log.tool_call->value("arguments", json()), (json{{"city", "Oslo"}}));
  EXPECT_EQ(log.tool_call->value("turnId", ""), turn_id);
  EXPECT_EQ(log.completed->at("turn").value("status", ""), "completed") << *log.completed;

  // The approved command ran, and the tool's answer went back to the model.
  auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(call_output(bodies[1], "call_exec").find("approved-run"), std::string::npos);
  EXPECT_NE(call_output(bodies[2], "call_tool").find("sunny, 21 degrees"), std::string::npos);
  EXPECT_EQ(server.client.pending_count(), 0u);
}

TEST_F(CodexPeerTest, KillingCodexFailsTheRequestsThatWait) {
  FakeResponsesServer model({});
  write_config(model.port());
  auto server = spawn_codex();
  json client_info = {{"name", "fernhollow-test"}, {"version", "0"}};
  json params = json::object();
  params["clientInfo"] = client_info;
  request(server.client, "initialize", params);

  // The kill may land before or after the request is written: either the
  // write fails, or the end of codex's output fails the waiting request. It
  // must not wait out its caller's limit.
  auto client = server.client;
  ASSERT_TRUE(server.child.start_kill());
  auto reply = run(
      io, [&] { return bounded_request(client, "thread/start", json::object(), kCodexPatience); },
      kCodexPatience + 5s);
  ASSERT_TRUE(reply) << "the request was not failed when codex went away";
  ASSERT_FALSE(*reply);
  const auto& text = reply->error().message();
  EXPECT_TRUE(text == "codex exited before responding to thread/start" ||
              text == "failed to write to codex stdin")
      << text;
  EXPECT_EQ(client.pending_count(), 0u);
}

}  // namespace
