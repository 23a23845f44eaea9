// The agents' own MCP configuration through the router with the real claude
// and codex: for each of the four stores (each agent's user and project
// scope), a server added, listed masked, replaced by one of another shape and
// removed over HTTP, the programs' own commands and files doing the work.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/tests/peer/real_agents.hpp"
#include "session-log/catalog/projects.hpp"

namespace agent_mcp_peer_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace api = darezazivuv::api;
namespace engine = session_engine::engine;
using api_test::call;

class AgentMcpPeer : public session_engine::testing::RealAgentsTest {
 protected:
  void SetUp() override {
    RealAgentsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The programs run with the daemon's environment, which is this one's.
    variables_.emplace_back("CLAUDE_CONFIG_DIR", claude_config_dir().string());
    variables_.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    variables_.emplace_back("ANTHROPIC_API_KEY", "sk-fake");
    std::filesystem::create_directories(project_dir());
  }

  std::filesystem::path project_dir() const { return home_->path() / "proj"; }

  // Runs `body` with a router over an engine on the test's store and the id
  // of a project whose directory is `project_dir()`.
  void run_router(std::function<awaitable<void>(api::Router&, std::string)> body) {
    run_engine([&](engine::Engine& eng) -> awaitable<void> {
      auto created =
          session_log::catalog::create_project(*eng.catalog(), "p", project_dir().string(), {});
      CO_ASSERT_TRUE(created.has_value());
      std::shared_ptr<engine::Engine> shared(&eng, [](auto*) {});
      api::Router router(shared, shutdown_.subscribe());
      co_await body(router, created.value().id.to_string());
    });
  }

  support::WatchSender<bool> shutdown_{false};
};

TEST_F(AgentMcpPeer, EveryStoreAddsListsReplacesAndRemovesOverHttp) {
  const json command = {
      {"command", "/usr/bin/env"}, {"args", {"srv", "--flag"}}, {"env", {{"API_KEY", "secret"}}}};
  const json url = {{"url", "https://example.com/mcp"}, {"bearer_token_env_var", "TOKEN_VAR"}};
  run_router([&](api::Router& router, std::string project) -> awaitable<void> {
    const std::string query = "?project=" + project;
    // The listing's entry of `name` in the store, or null.
    auto listed = [&](const char* agent, const char* scope, const char* name) -> awaitable<json> {
      auto listing = call(router, "GET", "/api/v1/mcp" + query);
      auto answer = co_await std::move(listing);
      EXPECT_EQ(answer.status, 200u) << answer.body;
      json all = json::parse(answer.body, nullptr, false);
      json servers = all.is_object() && all[agent].is_object() && all[agent][scope].is_object()
                         ? all[agent][scope]["servers"]
                         : json();
      EXPECT_TRUE(servers.is_array()) << agent << " " << scope << ": " << answer.body;
      if (!servers.is_array()) co_return json();
      for (const auto& entry : servers) {
        if (entry.is_object() && entry.value("name", "") == name) co_return entry;
      }
      co_return json();
    };
    for (const char* agent : {"claude", "codex"}) {
      for (const char* scope : {"global", "project"}) {
        // Not SCOPED_TRACE: its record lives on a thread's stack, and this
        // coroutine may resume on another thread.
        const std::string where = std::string(agent) + " " + scope + ": ";
        const std::string base = std::string("/api/v1/mcp/") + agent + "/" + scope + "/";
        auto putting_other = call(router, "PUT", base + "other" + query, url.dump());
        auto other = co_await std::move(putting_other);
        EXPECT_EQ(other.status, 204u) << where << other.body;
        auto putting = call(router, "PUT", base + "peer_srv" + query, command.dump());
        auto put = co_await std::move(putting);
        EXPECT_EQ(put.status, 204u) << where << put.body;

        auto reading = listed(agent, scope, "peer_srv");
        const json added = co_await std::move(reading);
        if (!added.is_object()) {
          ADD_FAILURE() << where << "peer_srv is not listed after its PUT";
          continue;
        }
        EXPECT_EQ(added.value("transport", ""), "stdio") << where << added.dump();
        EXPECT_EQ(added.value("command", ""), "/usr/bin/env") << where << added.dump();
        EXPECT_EQ(added.value("args", json()), command["args"]) << where << added.dump();
        EXPECT_EQ(added.value("env", json()), (json{{"API_KEY", "*****"}}))
            << where << added.dump();

        auto replacing = call(router, "PUT", base + "peer_srv" + query, url.dump());
        auto replaced = co_await std::move(replacing);
        EXPECT_EQ(replaced.status, 204u) << where << replaced.body;
        auto rereading = listed(agent, scope, "peer_srv");
        const json now = co_await std::move(rereading);
        if (!now.is_object()) {
          ADD_FAILURE() << where << "peer_srv is not listed after its replacement";
          continue;
        }
        EXPECT_EQ(now.value("url", ""), "https://example.com/mcp") << where << now.dump();
        EXPECT_EQ(now.value("bearer_token_env_var", ""), "TOKEN_VAR") << where << now.dump();
        EXPECT_NE(now.value("transport", "stdio"), "stdio") << where << now.dump();
        EXPECT_FALSE(now.contains("command")) << where << now.dump();

        auto removing = call(router, "DELETE", base + "peer_srv" + query);
        auto removed = co_await std::move(removing);
        EXPECT_EQ(removed.status, 204u) << where << removed.body;
        auto gone_reading = listed(agent, scope, "peer_srv");
        const json gone = co_await std::move(gone_reading);
        EXPECT_TRUE(gone.is_null()) << where << "still listed: " << gone.dump();
        auto other_reading = listed(agent, scope, "other");
        const json kept = co_await std::move(other_reading);
        EXPECT_TRUE(kept.is_object() && kept.value("url", "") == "https://example.com/mcp")
            << where << "the other server stays: " << kept.dump();
      }
    }
  });
}

}  // namespace
}  // namespace agent_mcp_peer_test
