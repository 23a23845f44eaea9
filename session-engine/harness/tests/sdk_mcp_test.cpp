/*
 * Checks how the in-process MCP server answers the agent. The agent sends an mcp_message
 * control_request under a request id; it must get back a successful control_response carrying that
 * same id. Each case then checks the JSON-RPC reply inside mcp_response.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

class SdkMcp : public HarnessFixture {};

TEST_F(SdkMcp, TheAgentsCallsToTheInProcessServerAreAnsweredUnderTheirRequestIds) {
  // Each case gives a JSON-RPC message and a check run on the reply that wraps it.
  struct Case {
    const char* name;
    json message;
    std::function<void(const json&)> check;  // of the `mcp_response`
  };
  const std::vector<Case> cases = {
      {"a tool listing names both presentation tools",
       {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}},
       [](const json& reply) {
         std::vector<std::string> names;
         for (const auto& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
         EXPECT_EQ(names, (std::vector<std::string>{"present_image", "present_text"}));
         EXPECT_EQ(reply["id"], 1);
       }},
      {"a notification is answered too",
       {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
       [](const json& reply) {
         // A notification has no id, yet it still gets an empty result, with id 0 filled in.
         EXPECT_EQ(reply, (json{{"jsonrpc", "2.0"}, {"result", json::object()}, {"id", 0}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json request = {{"type", "control_request"},
                          {"request_id", "mcp-req-3"},
                          {"request",
                           {{"subtype", "mcp_message"},
                            {"server_name", "fernhollow"},
                            {"message", c.message}}}};
    // The case's index in the vector picks the agent name, so the cases get the separate agents
    // "claude-0" and "claude-1".
    const json answer =
        claude_answer_to(request, std::string("claude-") + std::to_string(&c - cases.data()));
    EXPECT_EQ(answer["type"], "control_response");
    EXPECT_EQ(answer["response"]["subtype"], "success");
    EXPECT_EQ(answer["response"]["request_id"], "mcp-req-3");
    c.check(answer["response"]["response"]["mcp_response"]);
  }
}

}  // namespace
}  // namespace harness_test
