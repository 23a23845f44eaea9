// A session's MCP endpoints through the router on a real claude and a real
// codex, offline against fake model servers on 127.0.0.1, with a small stdio
// MCP server of the test's own as the server added to each session.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>

#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "darezazivuv/api/router.hpp"
#include "fake_responses.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-log/session_db.hpp"
#include "support/tests/run_bounded.hpp"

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
using session_engine::testing::ScopedEnv;

class SessionMcpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude =
        job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    const auto codex = codex_peer::find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    claude_ = claude.program;
    codex_ = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home_.emplace("/var/tmp");
    codex_peer::write_fake_config(home_->path(), responses_.port());
    for (const char* dir : {"claude-home", "claude-config", "claude-work", "codex-work"}) {
      std::filesystem::create_directories(home_->path() / dir);
    }
    variables_.emplace_back("HOME", home_->path().string());
    variables_.emplace_back("CODEX_HOME", (home_->path() / "codex").string());
    variables_.emplace_back("FAKE_OPENAI_API_KEY", "sk-fake");
    variables_.emplace_back("RUST_LOG", "warn");
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  claude::ClaudeOptions claude_options() const {
    claude::ClaudeOptions options;
    options.env = {{"HOME", (home_->path() / "claude-home").string()},
                   {"CLAUDE_CONFIG_DIR", (home_->path() / "claude-config").string()},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    return options;
  }

  // Runs `body` with a router over an engine on the test's store.
  void run_router(std::function<awaitable<void>(api::Router&)> body) {
    auto task = [&]() -> awaitable<void> {
      auto opening = engine::Engine::open(io_.get_executor(), home_->path() / "store");
      auto opened = co_await std::move(opening);
      CO_ASSERT_TRUE(opened.has_value());
      auto eng = std::move(opened).value();
      auto registry = session_engine::provider::parse(
          R"({"version":2,"providers":{"fake":{"driver":"claude","base_url":")" +
          anthropic_.base_url() + R"(","api_key":"sk-fake"}}})");
      CO_ASSERT_TRUE(registry.has_value());
      eng->with_providers(std::move(registry).value())
          .with_claude_bin(claude_)
          .with_codex_bin(codex_)
          .with_private_dir(home_->path() / "private");
      {
        std::shared_ptr<engine::Engine> shared(eng.get(), [](auto*) {});
        api::Router router(shared, shutdown_.subscribe());
        co_await body(router);
      }
      co_await eng->shutdown();
    };
    support::testing::spawn_checked(io_, task());
    support::testing::run_bounded(io_, 2, 2 * codex_peer::kCodexPatience);
    io_.restart();
  }

  static awaitable<api_test::Answer> call(api::Router& router, std::string method,
                                          std::string target,
                                          std::optional<std::string> body = std::nullopt) {
    http::HeaderFields headers;
    if (body) headers = api_test::json_headers();
    api_test::ScriptedBody whole = api_test::ScriptedBody::whole(body.value_or(""));
    auto handling = router.handle(api_test::request(std::move(method), std::move(target), headers),
                                  whole);
    auto response = co_await std::move(handling);
    auto reading = api_test::read_answer(std::move(response));
    co_return co_await std::move(reading);
  }

  // The status entry named `name` of the session's status answer, once
  // `ready` holds for it (the agent connects a server in the background);
  // the last one seen, or an empty object, when it never does.
  static awaitable<json> entry_when(api::Router& router, std::string session,
                                    std::string name, std::function<bool(const json&)> ready) {
    json last = json::object();
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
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

  std::filesystem::path claude_;
  std::filesystem::path codex_;
  std::optional<codex_test::TempDir> home_;
  std::list<ScopedEnv> variables_;
  boost::asio::io_context io_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic anthropic_{server_io_};
  codex_peer::FakeResponsesServer responses_{std::vector<codex_peer::Answer>{}};
  std::thread server_thread_;
  support::WatchSender<bool> shutdown_{false};
};

TEST_F(SessionMcpPeer, AClaudeSessionTakesItsServersLive) {
  const auto id = support::new_uuid_v7();
  const std::string session = "/api/v1/sessions/" + id.to_string();
  run_router([&](api::Router& router) -> awaitable<void> {
    auto opening = router.state().engine->open_session(
        id, home_->path() / "claude-work", claude_options(), std::string("fake"), Driver::claude);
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
    auto opening = router.state().engine->open_session(id, home_->path() / "codex-work",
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
