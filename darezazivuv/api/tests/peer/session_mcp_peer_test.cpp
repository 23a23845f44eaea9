// A session's MCP endpoints through the router on a real claude and a real
// codex, offline against fake model servers on 127.0.0.1, with a small stdio
// MCP server of the test's own as the server added to each session.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/process.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/tests/peer/real_agents.hpp"
#include "session-log/session_db.hpp"

#ifndef DZ_MCP_STDIO_SERVER
#error "DZ_MCP_STDIO_SERVER must name the test's stdio MCP server"
#endif

namespace session_mcp_peer_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace api = darezazivuv::api;
namespace http = darezazivuv::http;
namespace engine = session_engine::engine;
using engine::Driver;
using api_test::call;

class SessionMcpPeer : public session_engine::testing::RealAgentsTest {
 protected:
  // Runs `body` with a router over an engine on the test's store.
  void run_router(std::function<awaitable<void>(api::Router&)> body) {
    run_engine([&](engine::Engine& eng) -> awaitable<void> {
      std::shared_ptr<engine::Engine> shared(&eng, [](auto*) {});
      api::Router router(shared, shutdown_.subscribe());
      co_await body(router);
    });
  }

  // The status entry named `name` of the session's status answer, once
  // `ready` holds for it (the agent connects a server in the background);
  // the last one seen, or an empty object, when it never does.
  static awaitable<json> entry_when(api::Router& router, std::string session,
                                    std::string name, std::function<bool(const json&)> ready) {
    json last = json::object();
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto asking = call(router, "GET", session + "/mcp");
      auto answer = co_await std::move(asking);
      EXPECT_EQ(answer.status, 200u) << answer.body;
      body = answer.body;
      const json status = json::parse(answer.body, nullptr, false);
      if (status.is_object() && status["servers"].is_array()) {
        for (const auto& entry : status["servers"]) {
          if (entry.is_object() && entry.value("name", "") == name) last = entry;
        }
      }
      if (!last.empty() && ready(last)) co_return last;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 250ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    ADD_FAILURE() << "the status of " << name << " never became as awaited; the last answer: "
                  << body;
    co_return last;
  }

  static awaitable<std::vector<std::string>> mcp_changes(api::Router& router,
                                                        const support::Uuid& id) {
    std::vector<std::string> out;
    auto attaching = router.state().engine->attach(id, claude::ClaudeOptions{});
    auto found = co_await std::move(attaching);
    if (!found || !found.value()) co_return out;
    auto events = (*found.value())->log()->events_from(0);
    if (!events) co_return out;
    for (const auto& event : events.value()) {
      const auto* changed = event.payload.get_if<session_log::EventPayload::SettingsChanged>();
      if (changed != nullptr && changed->field == "mcp_servers") {
        out.push_back(changed->from.value_or("-") + ">" + changed->to.value_or("-"));
      }
    }
    co_return out;
  }

  const json probe_ = {{"type", "stdio"}, {"command", DZ_MCP_STDIO_SERVER}, {"args", json::array()}};

  support::WatchSender<bool> shutdown_{false};
};

TEST_F(SessionMcpPeer, AClaudeSessionTakesItsServersLive) {
  const auto id = support::new_uuid_v7();
  const std::string session = "/api/v1/sessions/" + id.to_string();
  run_router([&](api::Router& router) -> awaitable<void> {
    auto opening = router.state().engine->open_session(
        id, claude_work(), claude_options(), std::string("fake"), Driver::claude);
    auto opened = co_await std::move(opening);
    if (!opened) ADD_FAILURE() << opened.error().full();
    CO_ASSERT_TRUE(opened.has_value());

    auto status_asking = call(router, "GET", session + "/mcp");
    auto status = co_await std::move(status_asking);
    EXPECT_EQ(status.status, 200u) << status.body;
    const json before = json::parse(status.body, nullptr, false);
    EXPECT_EQ(before.value("session", json()), json::object()) << status.body;
    EXPECT_TRUE(before.value("servers", json()).is_array()) << status.body;

    auto putting = call(router, "PUT", session + "/mcp", json{{"servers", {{"probe", probe_}}}}.dump());
    auto put = co_await std::move(putting);
    EXPECT_EQ(put.status, 200u) << put.body;
    const json applied = json::parse(put.body, nullptr, false);
    EXPECT_EQ(applied.value("added", json()), json::array({"probe"})) << put.body;

    auto connecting = entry_when(router, session, "probe",
                                 [](const json& e) { return e.value("status", "") == "connected"; });
    auto connected = co_await std::move(connecting);
    EXPECT_EQ(connected.value("status", ""), "connected") << connected.dump();

    auto disabling = call(router, "POST", session + "/mcp/probe/toggle", R"({"enabled":false})");
    auto disabled = co_await std::move(disabling);
    EXPECT_EQ(disabled.status, 204u) << disabled.body;
    auto off_asking = entry_when(router, session, "probe",
                                 [](const json& e) { return e.value("status", "") == "disabled"; });
    auto off = co_await std::move(off_asking);
    EXPECT_EQ(off.value("status", ""), "disabled") << off.dump();
    auto enabling = call(router, "POST", session + "/mcp/probe/toggle", R"({"enabled":true})");
    auto enabled = co_await std::move(enabling);
    EXPECT_EQ(enabled.status, 204u) << enabled.body;
    auto reconnecting = call(router, "POST", session + "/mcp/probe/reconnect");
    auto reconnected = co_await std::move(reconnecting);
    EXPECT_EQ(reconnected.status, 204u) << reconnected.body;
    auto on_asking = entry_when(router, session, "probe",
                                [](const json& e) { return e.value("status", "") == "connected"; });
    auto on = co_await std::move(on_asking);
    EXPECT_EQ(on.value("status", ""), "connected") << on.dump();

    auto after_asking = call(router, "GET", session + "/mcp");
    auto after = co_await std::move(after_asking);
    EXPECT_EQ(json::parse(after.body, nullptr, false).value("session", json()),
              (json{{"probe", probe_}}));
    auto changes_reading = mcp_changes(router, id);
    auto changes = co_await std::move(changes_reading);
    EXPECT_EQ(changes, std::vector<std::string>{"->probe"});
  });
}

TEST_F(SessionMcpPeer, ACodexSessionTakesItsServersAtItsNextStart) {
  const auto id = support::new_uuid_v7();
  const std::string session = "/api/v1/sessions/" + id.to_string();
  run_router([&](api::Router& router) -> awaitable<void> {
    auto opening = router.state().engine->open_session(id, codex_work(),
                                                       claude::ClaudeOptions{}, std::nullopt,
                                                       Driver::codex);
    auto opened = co_await std::move(opening);
    if (!opened) ADD_FAILURE() << opened.error().full();
    CO_ASSERT_TRUE(opened.has_value());

    auto status_asking = call(router, "GET", session + "/mcp");
    auto status = co_await std::move(status_asking);
    EXPECT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(json::parse(status.body, nullptr, false).value("session", json()), json::object());

    auto putting = call(router, "PUT", session + "/mcp", json{{"servers", {{"probe", probe_}}}}.dump());
    auto put = co_await std::move(putting);
    EXPECT_EQ(put.status, 200u) << put.body;
    EXPECT_EQ(put.body, R"({"restart_required":true})");

    auto restarting = call(router, "POST", session + "/restart");
    auto restarted = co_await std::move(restarting);
    EXPECT_EQ(restarted.status, 204u) << restarted.body;
    auto listing = entry_when(router, session, "probe", [](const json&) { return true; });
    auto listed = co_await std::move(listing);
    EXPECT_EQ(listed.value("name", ""), "probe") << "codex never listed the server";
    EXPECT_EQ(listed.value("status", ""), "connected") << listed.dump();

    auto reconnecting = call(router, "POST", session + "/mcp/any-name/reconnect");
    auto reconnected = co_await std::move(reconnecting);
    EXPECT_EQ(reconnected.status, 204u) << reconnected.body;
  });
}

}  // namespace
}  // namespace session_mcp_peer_test
