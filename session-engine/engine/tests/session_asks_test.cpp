#include "session-engine/engine/session_asks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-log/session_db.hpp"

namespace session_asks_test {
namespace {

using boost::asio::awaitable;
using engine_test::Driver;
using engine_test::HandlePtr;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace harness = session_engine::harness;

class SessionAsks : public engine_test::EngineFixture {
 protected:
  // Opens a session whose claude is `agent` (or a codex session).
  static awaitable<HandlePtr> open(engine::Engine& engine, Driver driver) {
    auto opening =
        engine.open_session(support::new_uuid_v7(), std::filesystem::temp_directory_path(),
                            claude::ClaudeOptions{}, std::nullopt, driver);
    auto opened = co_await std::move(opening);
    EXPECT_TRUE(opened.has_value()) << opened.error().full();
    co_return opened ? opened.value() : nullptr;
  }
};

// Polls `ready` every few milliseconds without holding up the I/O thread, for
// at most 15 s; whether it held.
template <class Ready>
awaitable<bool> eventually(Ready ready) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (int tries = 0; tries < 3000; ++tries) {
    if (ready()) co_return true;
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

// Every ask, as the error text it ended with ("" when it succeeded).
using Ask = std::function<awaitable<std::string>(engine::SessionHandle&)>;

template <class T>
std::string text_of(const support::Result<T>& result) {
  return result ? std::string() : result.error().full();
}

std::vector<std::pair<const char*, Ask>> every_ask() {
  return {
      {"ensure_started",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await h.ensure_started());
       }},
      {"claude_control",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::claude_control(h, harness::control_purpose::Query{},
                                              claude::McpStatusRequest{});
         co_return text_of(co_await std::move(asking));
       }},
      {"restart",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::restart(h, false));
       }},
      {"attach_state",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::attach_state(h));
       }},
      {"set_skip_permissions",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::set_skip_permissions(h, true));
       }},
      {"set_keep_alive",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::set_keep_alive(h, true));
       }},
      {"set_effort",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         const std::optional<std::string> effort = "high";
         auto asking = engine::set_effort(h, effort);
         co_return text_of(co_await std::move(asking));
       }},
      {"set_provider",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::set_provider(h, std::nullopt, std::nullopt);
         co_return text_of(co_await std::move(asking));
       }},
      {"list_models",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::list_models(h));
       }},
      {"codex_rpc",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::codex_rpc(h, "mcpServerStatus/list", json::object());
         co_return text_of(co_await std::move(asking));
       }},
      {"compact",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::compact(h));
       }},
  };
}

TEST(CodexRpc, OnlyANullThreadIdIsFilledIn) {
  const struct {
    const char* name;
    json params;
    json sent;
  } cases[] = {
      {"null, beside another member", {{"threadId", nullptr}, {"cursor", 3}},
       {{"threadId", "thr-1"}, {"cursor", 3}}},
      {"already a string", {{"threadId", "other"}}, {{"threadId", "other"}}},
      {"absent", {{"cursor", 3}}, {{"cursor", 3}}},
      {"not an object", json::array({nullptr}), json::array({nullptr})},
      {"null params", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::with_thread_id(c.params, "thr-1"), c.sent) << c.name;
  }
}

TEST_F(SessionAsks, CodexAsksOfAClaudeSessionAreRefusedByTheActor) {
  harness_test::ScriptedAgent agent(dir_.path(), "claude-only", json::array({{{"ignore_eof", true}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        CO_ASSERT_TRUE(handle != nullptr);
        auto rpc = engine::codex_rpc(*handle, "mcpServerStatus/list", json::object());
        EXPECT_EQ(text_of(co_await std::move(rpc)), "not a codex session");
        EXPECT_EQ(text_of(co_await engine::compact(*handle)), "manual compaction requires codex");
        co_await handle->stop_and_wait();
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

TEST_F(SessionAsks, ClaudesModelListingIsTheModelsMemberOfItsAnswerOrNull) {
  for (const json& response : {json{{"models", {"m1", "m2"}}}, json{{"other", 1}}}) {
    SCOPED_TRACE(response.dump());
    harness_test::ScriptedAgent agent(dir_.path(), response.contains("models") ? "models" : "none",
                                      json::array({{{"read", 1}},
                                                   {{"read_until", {{"type", "control_request"}}}},
                                                   {{"write",
                                                     {{"type", "control_response"},
                                                      {"response",
                                                       {{"subtype", "success"},
                                                        {"request_id", "$request_id"},
                                                        {"response", response}}}}}},
                                                   {{"ignore_eof", true}}}));
    run_engine(
        [&](engine::Engine& engine) -> awaitable<void> {
          auto handle = co_await open(engine, Driver::claude);
          CO_ASSERT_TRUE(handle != nullptr);
          auto listed = co_await engine::list_models(*handle);
          CO_ASSERT_TRUE(listed.has_value());
          EXPECT_EQ(listed.value(), response.contains("models") ? response["models"] : json());
          co_await handle->stop_and_wait();
        },
        [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
  }
}

TEST_F(SessionAsks, EveryAskOfASessionWhoseActorIsGoneFailsWithTheNotRunningText) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto handle = co_await open(engine, Driver::claude);
    CO_ASSERT_TRUE(handle != nullptr);
    co_await handle->stop_and_wait();
    for (const auto& [name, ask] : every_ask()) {
      EXPECT_EQ(co_await ask(*handle), "session harness actor is not running") << name;
    }
  });
}

TEST_F(SessionAsks, ClaudeOnlyAsksRefuseACodexSessionWithoutAskingIt) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto handle = co_await open(engine, Driver::codex);
    CO_ASSERT_TRUE(handle != nullptr);
    // Stopped: an ask that reached the actor would say so.
    co_await handle->stop_and_wait();
    auto asking = engine::claude_control(*handle, harness::control_purpose::Command{},
                                         claude::McpStatusRequest{});
    auto answer = co_await std::move(asking);
    CO_ASSERT_TRUE(!answer.has_value());
    EXPECT_EQ(answer.error().full(), "codex cannot do this for a running session");
  });
}

TEST_F(SessionAsks, AControlRequestIsAnsweredByClaudeOrByTheActorsStopWithItsOwnText) {
  // Claude answers the first control request after `initialize` and then
  // never answers again.
  harness_test::ScriptedAgent agent(dir_.path(), "answering",
                                    json::array({{{"read", 1}},
                                                 {{"read_until", {{"type", "control_request"}}}},
                                                 {{"write",
                                                   {{"type", "control_response"},
                                                    {"response",
                                                     {{"subtype", "success"},
                                                      {"request_id", "$request_id"},
                                                      {"response", {{"models", {"m1"}}}}}}}}},
                                                 {{"ignore_eof", true}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        CO_ASSERT_TRUE(handle != nullptr);
        auto first = engine::claude_control(*handle, harness::control_purpose::Query{},
                                            claude::ListModelsRequest{});
        auto answer = co_await std::move(first);
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer.value().value("models", json()), json::array({"m1"})) << answer.value();

        // The second waits for an answer that never comes; the actor's stop
        // answers it with the handler's own text, passed through unchanged.
        auto second = engine::claude_control(*handle, harness::control_purpose::Command{},
                                             claude::McpStatusRequest{});
        auto pending = std::make_shared<std::optional<std::string>>();
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [](awaitable<support::Result<json>> ask,
               std::shared_ptr<std::optional<std::string>> out) -> awaitable<void> {
              auto result = co_await std::move(ask);
              *out = text_of(result);
            }(std::move(second), pending),
            boost::asio::detached);
        auto read_it = [&] {
          auto runs = agent.runs();
          return !runs.empty() && runs.back().stdin_lines.size() >= 3;
        };
        CO_ASSERT_TRUE(co_await eventually(read_it));
        co_await handle->stop_and_wait();
        auto answered = [&] { return pending->has_value(); };
        CO_ASSERT_TRUE(co_await eventually(answered));
        EXPECT_EQ(*pending, "session harness stopped");
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

TEST_F(SessionAsks, ARestartOfAnIdleSessionAnswersNoReasonsAndReplacesTheProcess) {
  harness_test::ScriptedAgent agent(dir_.path(), "idle", json::array({{{"ignore_eof", true}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        CO_ASSERT_TRUE(handle != nullptr);
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        auto recorded = [&] { return agent.runs().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(recorded));
        for (bool force : {false, true}) {
          auto restarted = co_await engine::restart(*handle, force);
          CO_ASSERT_TRUE(restarted.has_value());
          EXPECT_TRUE(restarted.value().empty()) << force;
        }
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        auto replaced = [&] { return agent.runs().size() >= 2; };
        EXPECT_TRUE(co_await eventually(replaced)) << "the restarts never started a new process";
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

}  // namespace
}  // namespace session_asks_test
