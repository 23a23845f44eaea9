#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

class SdkMcp : public HarnessFixture {};

TEST_F(SdkMcp, TheAgentsCallsToTheInProcessServerAreAnsweredUnderTheirRequestIds) {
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
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()),
                        json::array({{{"read", 1}},
                                     {{"write", request}},
                                     {{"read_until", {{"type", "control_response"}}}}}));
    auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      auto asked = actor.ask<support::Result<void>>(
          [](support::Reply<support::Result<void>> reply) {
            return harness::EnsureStarted{std::move(reply)};
          },
          15s);
      auto started = co_await std::move(asked);
      CO_ASSERT_TRUE(started.has_value() && started.value().has_value());
      EXPECT_TRUE(co_await eventually([&] {
        auto runs = agent.runs();
        return !runs.empty() && runs.back().stdin_lines.size() >= 2;
      }));
      actor.stop();
    });
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].stdin_lines.size(), 2u);
    const json answer = runs[0].stdin_values()[1];
    EXPECT_EQ(answer["type"], "control_response");
    EXPECT_EQ(answer["response"]["subtype"], "success");
    EXPECT_EQ(answer["response"]["request_id"], "mcp-req-3");
    c.check(answer["response"]["response"]["mcp_response"]);
    ioc_.restart();
  }
}

}  // namespace
}  // namespace harness_test
