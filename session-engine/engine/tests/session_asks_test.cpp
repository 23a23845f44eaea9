/*
 * Tests the session asks: free functions that carry a request through a SessionHandle to the
 * session's harness actor and resolve to a result or an error. Each test runs a coroutine through
 * the fixture's run_engine against an Engine whose claude or codex program is a ScriptedAgent
 * replaying a JSON script. `every_ask` turns each ask into a name and a function that reduces its
 * result to error text, so whole sets can be run against a stopped, busy or stalled actor and
 * their texts compared. Asks that must stay pending are co_spawned detached and write into shared
 * optional strings, which `eventually` polls until the expected state appears.
 */
#include "session-engine/engine/session_asks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "job/tests/helpers.hpp"
#include "session-engine/engine/mcp_asks.hpp"
#include "session-engine/engine/rollback_asks.hpp"
#include "session-engine/engine/turn_asks.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/engine/tests/send_message.hpp"
#include "session-engine/tests/eventually.hpp"
#include "session-log/session_db.hpp"

namespace session_asks_test {
namespace {

using boost::asio::awaitable;
using engine_test::Driver;
using engine_test::HandlePtr;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace harness = session_engine::harness;

// Fixture adding `open`, which every test uses to get a session handle of the chosen driver.
class SessionAsks : public engine_test::EngineFixture {
 protected:
  // Opens a session whose claude is `agent` (or a codex session).
  static awaitable<HandlePtr> open(engine::Engine& engine, Driver driver) {
    // Each call opens a fresh session under a new v7 UUID, with the system temp directory as its
    // path and default ClaudeOptions; `driver` picks whether it runs claude or codex.
    auto opening =
        engine.open_session(support::new_uuid_v7(), std::filesystem::temp_directory_path(),
                            claude::ClaudeOptions{}, std::nullopt, driver);
    auto opened = co_await std::move(opening);
    // EXPECT rather than an assertion, so the coroutine still reaches co_return; callers then
    // assert on nullptr themselves. The streamed `error()` is evaluated only when the expectation
    // fails, which is exactly when there is no value.
    EXPECT_TRUE(opened.has_value()) << opened.error().full();
    // A failed open yields nullptr, which each caller's CO_ASSERT_TRUE turns into a fatal failure.
    co_return opened ? opened.value() : nullptr;
  }
};

using session_engine::testing::eventually;

// Every ask, as the error text it ended with ("" when it succeeded).
using Ask = std::function<awaitable<std::string>(engine::SessionHandle&)>;

// Collapses any Result into text: "" on success, the error's full text otherwise. Every comparison
// in this file relies on that, so "" means the ask succeeded.
template <class T>
std::string text_of(const support::Result<T>& result) {
  // The full text is what the tests match, e.g. "session harness actor is not running".
  return result ? std::string() : result.error().full();
}

// Builds a new list on each call, always in the same order. start_every_ask and the busy-actor
// test call it separately and pair answers with names by position, so the order must not depend on
// anything.
std::vector<std::pair<const char*, Ask>> every_ask() {
  return {
      {"ensure_started",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // ensure_started is a member of the handle; every other ask is a free function in
         // `engine` taking the handle.
         co_return text_of(co_await h.ensure_started());
       }},
      {"claude_control",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // A Query-purpose control request. For a codex session this ask is refused before it
         // reaches the actor, as the busy-actor test expects.
         auto asking = engine::claude_control(h, harness::control_purpose::Query{},
                                              claude::McpStatusRequest{});
         co_return text_of(co_await std::move(asking));
       }},
      {"restart",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // A plain, unforced restart; on success its value is the list of reasons the session is
         // busy.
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
         // A codex RPC with empty params. A claude session's actor refuses it with "not a codex
         // session".
         auto asking = engine::codex_rpc(h, "mcpServerStatus/list", json::object());
         co_return text_of(co_await std::move(asking));
       }},
      {"compact",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // Manual compaction; a claude session's actor refuses it with "manual compaction requires
         // codex".
         co_return text_of(co_await engine::compact(h));
       }},
      {"set_codex_model",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::set_codex_model(h, "m");
         co_return text_of(co_await std::move(asking));
       }},
      {"respond_approval",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::respond_approval(h, engine::ApprovalDecision{"req-1", true});
         co_return text_of(co_await std::move(asking));
       }},
      {"reap_if_idle",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // One of the four asks that wait as long as the actor takes: a busy actor never makes
         // them time out.
         auto asking = engine::reap_if_idle(h, std::chrono::seconds(1));
         co_return text_of(co_await std::move(asking));
       }},
      {"send_content",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // Also waits without a limit, like rollback_to and reimport below.
         auto asking = engine::send_content(h, engine::UserContent{json("hi")});
         co_return text_of(co_await std::move(asking));
       }},
      {"interrupt",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::interrupt(h));
       }},
      {"stop_codex_terminal",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::stop_codex_terminal(h, "t");
         co_return text_of(co_await std::move(asking));
       }},
      {"codex_context_usage",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::codex_context_usage(h));
       }},
      {"rollback_points",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::rollback_points(h));
       }},
      {"plan_rollback",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::plan_rollback(h, 1, std::nullopt);
         co_return text_of(co_await std::move(asking));
       }},
      {"rollback_to",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::rollback_to(h, std::nullopt, 0);
         co_return text_of(co_await std::move(asking));
       }},
      {"start_watcher",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // The arguments here only need to reach the actor; the tests look at the error text, not
         // at what the watcher would do.
         auto asking = engine::start_watcher(h, "/nonexistent.jsonl", std::chrono::seconds(1));
         co_return text_of(co_await std::move(asking));
       }},
      {"reimport",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::reimport(h, std::nullopt);
         co_return text_of(co_await std::move(asking));
       }},
      {"mcp_status",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         co_return text_of(co_await engine::mcp_status(h));
       }},
      {"set_mcp_servers",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::set_mcp_servers(h, session_log::McpServers{});
         co_return text_of(co_await std::move(asking));
       }},
      {"toggle_mcp_server",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         // With claude_control, this is refused at once for a codex session without asking its
         // actor.
         auto asking = engine::toggle_mcp_server(h, "s", true);
         co_return text_of(co_await std::move(asking));
       }},
      {"reconnect_mcp_server",
       [](engine::SessionHandle& h) -> awaitable<std::string> {
         auto asking = engine::reconnect_mcp_server(h, "s");
         co_return text_of(co_await std::move(asking));
       }},
  };
}

// with_thread_id sets "threadId" only where params is an object whose threadId is null. Any other
// shape comes back unchanged.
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
  // Traced: {"threadId":null,"cursor":3} becomes {"threadId":"thr-1","cursor":3}, while [null] and
  // a null params pass through as they are, even though they hold nulls.
  for (const auto& c : cases) {
    EXPECT_EQ(engine::with_thread_id(c.params, "thr-1"), c.sent) << c.name;
  }
}

// Codex-only asks on a claude session reach the actor, which answers each with its own refusal
// text.
TEST_F(SessionAsks, CodexAsksOfAClaudeSessionAreRefusedByTheActor) {
  // The script never writes, so every answer here comes from the engine side.
  harness_test::ScriptedAgent agent(dir_.path(), "claude-only", json::array({{{"ignore_eof", true}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        // CO_ASSERT_TRUE ends the coroutine on failure, so the dereferences below never touch a
        // null handle.
        CO_ASSERT_TRUE(handle != nullptr);
        auto rpc = engine::codex_rpc(*handle, "mcpServerStatus/list", json::object());
        EXPECT_EQ(text_of(co_await std::move(rpc)), "not a codex session");
        EXPECT_EQ(text_of(co_await engine::compact(*handle)), "manual compaction requires codex");
        // Waits for the actor to finish before run_engine returns.
        co_await handle->stop_and_wait();
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

// The two responses trace both branches: {"models":["m1","m2"]} lists as ["m1","m2"], and
// {"other":1} lists as null rather than as an error.
TEST_F(SessionAsks, ClaudesModelListingIsTheModelsMemberOfItsAnswerOrNull) {
  for (const json& response : {json{{"models", {"m1", "m2"}}}, json{{"other", 1}}}) {
    SCOPED_TRACE(response.dump());
    // Script: read one line, read until a control_request, answer it with `response` under its
    // request_id, then ignore EOF. The name differs per iteration so the two agents don't clash in
    // `dir_`.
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
          // list_models sends claude a control request, and the script answers it with `response`.
          auto listed = co_await engine::list_models(*handle);
          CO_ASSERT_TRUE(listed.has_value());
          // json() is null, which is what a response without "models" must produce.
          EXPECT_EQ(listed.value(), response.contains("models") ? response["models"] : json());
          co_await handle->stop_and_wait();
        },
        [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
  }
}

// Once the actor has been stopped, every ask reaches the same not-running error. That includes
// claude_control and toggle_mcp_server, because only a codex session refuses those early.
TEST_F(SessionAsks, EveryAskOfASessionWhoseActorIsGoneFailsWithTheNotRunningText) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto handle = co_await open(engine, Driver::claude);
    CO_ASSERT_TRUE(handle != nullptr);
    // Stopping before any ask is what makes each one find the actor gone.
    co_await handle->stop_and_wait();
    for (const auto& [name, ask] : every_ask()) {
      EXPECT_EQ(co_await ask(*handle), "session harness actor is not running") << name;
    }
  });
}

// Proves the codex refusal happens in the ask itself: the session is stopped, so an ask that
// reached the actor would get the not-running text instead.
TEST_F(SessionAsks, ClaudeOnlyAsksRefuseACodexSessionWithoutAskingIt) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto handle = co_await open(engine, Driver::codex);
    CO_ASSERT_TRUE(handle != nullptr);
    // Stopped: an ask that reached the actor would say so.
    co_await handle->stop_and_wait();
    // Command purpose here, while every_ask uses Query; a codex session refuses both.
    auto asking = engine::claude_control(*handle, harness::control_purpose::Command{},
                                         claude::McpStatusRequest{});
    auto answer = co_await std::move(asking);
    CO_ASSERT_TRUE(!answer.has_value());
    EXPECT_EQ(answer.error().full(), "codex cannot do this for a running session");
    // find_refusal classifies the error, so callers can tell this refusal apart by kind and not
    // only by its text.
    EXPECT_EQ(harness::find_refusal(answer.error()), harness::Refusal::ControlRefused);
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
        // The script answers this first control request with models ["m1"].
        auto first = engine::claude_control(*handle, harness::control_purpose::Query{},
                                            claude::ListModelsRequest{});
        auto answer = co_await std::move(first);
        CO_ASSERT_TRUE(answer.has_value());
        // value("models", json()) reads the member or null, so a missing member fails the
        // comparison rather than throwing.
        EXPECT_EQ(answer.value().value("models", json()), json::array({"m1"})) << answer.value();

        // The second waits for an answer that never comes; the actor's stop
        // answers it with the handler's own text, passed through unchanged.
        auto second = engine::claude_control(*handle, harness::control_purpose::Command{},
                                             claude::McpStatusRequest{});
        // Shared, because the detached coroutine below writes the answer and the test polls it
        // afterwards.
        auto pending = std::make_shared<std::optional<std::string>>();
        // Spawned detached, so the test can go on and stop the handle while the ask waits. The
        // coroutine lambda has no captures and takes the ask and the slot as parameters, which are
        // copied into its frame; captures would dangle once the temporary lambda object died.
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [](awaitable<support::Result<json>> ask,
               std::shared_ptr<std::optional<std::string>> out) -> awaitable<void> {
              auto result = co_await std::move(ask);
              *out = text_of(result);
            }(std::move(second), pending),
            boost::asio::detached);
        // Three input lines are the first read, the answered request and this second one. Waiting
        // for them ensures the second request is pending at claude and not still queued when the
        // stop comes.
        auto read_it = [&] {
          auto runs = agent.runs();
          return !runs.empty() && runs.back().stdin_lines.size() >= 3;
        };
        CO_ASSERT_TRUE(co_await eventually(read_it));
        // The stop answers the pending request. Its text, "session harness stopped", differs from
        // the actor's own "session harness actor stopped".
        co_await handle->stop_and_wait();
        auto answered = [&] { return pending->has_value(); };
        CO_ASSERT_TRUE(co_await eventually(answered));
        EXPECT_EQ(*pending, "session harness stopped");
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

// Restarting an idle session, plain or forced, reports no busy reasons and replaces the process.
TEST_F(SessionAsks, ARestartOfAnIdleSessionAnswersNoReasonsAndReplacesTheProcess) {
  harness_test::ScriptedAgent agent(dir_.path(), "idle", json::array({{{"ignore_eof", true}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        CO_ASSERT_TRUE(handle != nullptr);
        // ensure_started launches the agent; its first run must show up before restarting means
        // anything.
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        auto recorded = [&] { return agent.runs().size() == 1; };
        CO_ASSERT_TRUE(co_await eventually(recorded));
        // Both values of `force` must answer an empty reason list, because nothing is busy.
        for (bool force : {false, true}) {
          auto restarted = co_await engine::restart(*handle, force);
          CO_ASSERT_TRUE(restarted.has_value());
          EXPECT_TRUE(restarted.value().empty()) << force;
        }
        // A restart alone does not start the next run here; ensure_started does, so a second
        // recorded run proves the process was replaced.
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        auto replaced = [&] { return agent.runs().size() >= 2; };
        EXPECT_TRUE(co_await eventually(replaced)) << "the restarts never started a new process";
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

// What `ask` answered when it ended, once it has.
awaitable<void> answer_into(Ask ask, HandlePtr handle, std::shared_ptr<std::optional<std::string>> out) {
  *out = co_await ask(*handle);
}

// Starts every ask of `every_ask()` at once; their answers fill in as they come.
std::vector<std::shared_ptr<std::optional<std::string>>> start_every_ask(
    boost::asio::any_io_executor executor, const HandlePtr& handle) {
  // answers[i] belongs to the i-th entry of every_ask(); callers match them to names through their
  // own every_ask() call.
  std::vector<std::shared_ptr<std::optional<std::string>>> answers;
  for (const auto& entry : every_ask()) {
    // Each slot is allocated before its ask is spawned. The coroutine holds its own shared_ptr
    // copy, so the slot outlives this vector if it has to.
    answers.push_back(std::make_shared<std::optional<std::string>>());
    // answer_into takes the Ask and the HandlePtr by value, so its frame owns copies and does not
    // depend on the temporary list being iterated.
    boost::asio::co_spawn(executor, answer_into(entry.second, handle, answers.back()),
                          boost::asio::detached);
  }
  return answers;
}

// With codex stuck starting, limited asks time out, unlimited ones keep waiting, and everything
// still queued is told the actor stopped once the start ends.
TEST_F(SessionAsks, AsksOfABusyActorTimeOutAndThoseItDropsAsItStopsAreToldItStopped) {
  // A codex that takes `initialize` and never answers it: the actor stays in
  // the start of its agent until the agent is gone.
  harness_test::ScriptedAgent stalled(
      dir_.path(), "stalled",
      json::array({{{"read_until", {{"method", "initialize"}}}}, {{"sleep_ms", 600000}}}));
  // The asks a codex session refuses without asking its actor.
  auto refused_at_once = [](const std::string& name) {
    // Both expect the codex refusal text in every phase, because they never reach the actor.
    return name == "claude_control" || name == "toggle_mcp_server";
  };
  // Maps an ask's name to the text it must end with when `text` is what the actor side would say.
  auto expected = [&](const std::string& name, const char* text) -> std::string {
    return refused_at_once(name) ? "codex cannot do this for a running session" : text;
  };
  // The asks that wait as long as the actor takes: a busy actor never makes
  // them time out.
  auto without_limit = [](const std::string& name) {
    // Asks exempt from the ask limit; in the busy phase they must still be pending when the others
    // have timed out.
    return name == "send_content" || name == "rollback_to" || name == "reimport" ||
           name == "reap_if_idle";
  };
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        // Executor of the test coroutine, shared by every detached ask.
        auto executor = co_await boost::asio::this_coro::executor;
        auto handle = co_await open(engine, Driver::codex);
        CO_ASSERT_TRUE(handle != nullptr);
        // Spawned detached, because this start never completes: the agent reads initialize and
        // then sleeps without answering.
        boost::asio::co_spawn(
            executor,
            [](HandlePtr handle) -> awaitable<void> { (void)co_await handle->ensure_started(); }(
                handle),
            boost::asio::detached);
        // Any input line means the agent has read initialize, so the actor is now inside the
        // start.
        auto in_start = [&] {
          auto runs = stalled.runs();
          return !runs.empty() && !runs.back().stdin_lines.empty();
        };
        CO_ASSERT_TRUE(co_await eventually(in_start));
        // Kept so the stalled agent can be killed later; only that ends the start and lets the
        // actor stop.
        const int pid = stalled.runs().back().pid;

        // Busy: each ask waits behind the start past its limit.
        handle->set_ask_limit(std::chrono::milliseconds(200));
        // With a 200 ms limit, each ask queued behind the start is given up on once the limit
        // passes.
        auto busy = start_every_ask(executor, handle);
        // A second list in the same order as `busy`, used only for names.
        const auto asks = every_ask();
        // Returns a poll predicate over `answers`, captured by reference, so the vector must
        // outlive the wait. With limited_only, the unlimited asks are skipped because they are
        // meant to stay unanswered.
        auto all_answered = [&asks, without_limit](const auto& answers, bool limited_only) {
          return [&asks, &answers, limited_only, without_limit] {
            for (std::size_t i = 0; i < answers.size(); ++i) {
              if (limited_only && without_limit(asks[i].first)) continue;
              if (!answers[i]->has_value()) return false;
            }
            return true;
          };
        };
        // Waits until every limited ask has its answer; the two refused at once answer
        // immediately.
        CO_ASSERT_TRUE(co_await eventually(all_answered(busy, true)));
        for (std::size_t i = 0; i < asks.size(); ++i) {
          if (without_limit(asks[i].first)) {
            // Still pending, which is the only correct state for an unlimited ask while the actor
            // is busy.
            EXPECT_FALSE(busy[i]->has_value()) << asks[i].first << " gave up on a busy actor";
            continue;
          }
          // Every other ask ends with the timeout text, apart from the two codex refusals.
          EXPECT_EQ(**busy[i], expected(asks[i].first, "session harness actor request timed out"))
              << asks[i].first;
        }

        // Stopped: the asks wait in the mailbox, and the actor stops once the
        // start has ended, dropping them unanswered.
        handle->set_ask_limit(std::nullopt);
        // No limit now, so these asks wait in the mailbox behind the start until the actor stops.
        auto dropped = start_every_ask(executor, handle);
        // The 50 ms pause gives the asks time to be queued or refused before the check that none
        // has been answered.
        boost::asio::steady_timer settle(executor, std::chrono::milliseconds(50));
        co_await settle.async_wait(boost::asio::use_awaitable);
        for (std::size_t i = 0; i < asks.size(); ++i) {
          if (!refused_at_once(asks[i].first)) {
            EXPECT_FALSE(dropped[i]->has_value()) << asks[i].first << " was answered by a busy actor";
          }
        }
        // The stop request alone is not enough, since the actor is stuck in the start; killing the
        // agent ends the start so the actor can act on the stop.
        handle->request_stop();
        ::kill(pid, SIGKILL);
        // The dropped asks and the still-pending unlimited busy asks must all be answered.
        CO_ASSERT_TRUE(co_await eventually(all_answered(dropped, false)));
        CO_ASSERT_TRUE(co_await eventually(all_answered(busy, false)));
        for (std::size_t i = 0; i < asks.size(); ++i) {
          // Everything left in the mailbox gets "session harness actor stopped", except the codex
          // refusals already given.
          EXPECT_EQ(**dropped[i], expected(asks[i].first, "session harness actor stopped"))
              << asks[i].first;
          if (without_limit(asks[i].first)) {
            // The unlimited busy asks, still queued when the stop came, get the same stopped text.
            EXPECT_EQ(**busy[i], "session harness actor stopped") << asks[i].first;
          }
        }
        co_await handle->stop_and_wait();
      },
      [&](engine::Engine& engine) { engine.with_codex_bin(stalled.program()); });
}

// The events of the session's log of payload type `T`.
template <class T>
std::vector<T> logged(const engine::SessionHandle& handle) {
  std::vector<T> out;
  // A failed read records a nonfatal failure and yields an empty vector, which the polls in this
  // file treat as "not yet".
  auto events = handle.log()->events_from(1);
  EXPECT_TRUE(events.has_value());
  if (!events) return out;
  for (const auto& event : events.value()) {
    // Keeps only events whose payload holds a T.
    if (const auto* payload = event.payload.template get_if<T>()) out.push_back(*payload);
  }
  return out;
}

// What claude writes as a turn begins.
json claude_turn_begins() {
  // A stream_event message_start in claude's streaming shape; the busy-restart test counts its
  // arrival as "turn active".
  return {{"type", "stream_event"},
          {"event",
           {{"type", "message_start"},
            {"message",
             {{"model", "claude-x"}, {"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
              {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}}},
          {"session_id", "s"},
          {"parent_tool_use_id", nullptr},
          {"uuid", "9d0b8d59-0000-4000-8000-0000000000aa"}};
}

// Claude's request to use a tool, which waits for a person's decision.
json claude_tool_request(const std::string& request_id) {
  // A can_use_tool control request; the engine logs it as an ApprovalRequested event, which the
  // tests poll for.
  return {{"type", "control_request"},
          {"request_id", request_id},
          {"request",
           {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}};
}

// A busy claude session's restart lists each reason it is busy and changes nothing, until a forced
// restart cuts them all short and the session becomes idle.
TEST_F(SessionAsks, ABusySessionsRestartAnswersItsReasonsUntilForced) {
  // A claude that begins a turn, compacts, runs a background task, asks to
  // use a tool, and then reads to the end of its input without answering.
  const json turn_begins = claude_turn_begins();
  // Written last in the script, so its approval appearing in the log means the lines before it
  // have been read too.
  const json tool_request = claude_tool_request("perm-1");
  // Puts the session into "compacting".
  const json compacting = {{"type", "system"}, {"subtype", "status"}, {"status", "compacting"}};
  // One running background task gives "background tasks running".
  const json background = {{"type", "system"},
                           {"subtype", "background_tasks_changed"},
                           {"tasks", {{{"task_id", "b1"}, {"task_type", "shell"}}}}};
  // The restart starts the next process at once; that one stays idle, or it
  // would make the session busy again under the plain restart that follows.
  harness_test::ScriptedAgent agent(dir_.path(), "busy", harness_test::ScriptedAgent::PerRun{},
                                    {json::array({{{"read", 1}},
                                                  {{"write", turn_begins}},
                                                  {{"write", compacting}},
                                                  {{"write", background}},
                                                  {{"write", tool_request}}}),
                                     json::array({{{"read", 1}}})});
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        CO_ASSERT_TRUE(handle != nullptr);
        // Starts the first run, which reads one line and then writes the four lines above.
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        auto asked = [&] {
          return !logged<session_log::EventPayload::ApprovalRequested>(*handle).empty();
        };
        CO_ASSERT_TRUE(co_await eventually(asked));

        using Reasons = std::vector<std::string>;
        // At this point, no control request is in flight yet.
        auto first = co_await engine::restart(*handle, false);
        CO_ASSERT_TRUE(first.has_value());
        // Four reasons in fixed order; "control rpcs in flight" is still absent.
        EXPECT_EQ(first.value(), (Reasons{"turn active", "unanswered approvals", "compacting",
                                          "background tasks running"}));

        // A question waiting for claude keeps nothing busy; a command does.
        auto question = std::make_shared<std::optional<std::string>>();
        auto command = std::make_shared<std::optional<std::string>>();
        auto executor = co_await boost::asio::this_coro::executor;
        // Builds an Ask sending a control request of the given purpose. `purpose` is passed on
        // before the first suspension.
        auto control = [](harness::ControlPurpose purpose) -> Ask {
          return [purpose](engine::SessionHandle& h) -> awaitable<std::string> {
            auto asking = engine::claude_control(h, purpose, claude::McpStatusRequest{});
            co_return text_of(co_await std::move(asking));
          };
        };
        boost::asio::co_spawn(executor,
                              answer_into(control(harness::control_purpose::Query{}), handle, question),
                              boost::asio::detached);
        boost::asio::co_spawn(
            executor, answer_into(control(harness::control_purpose::Command{}), handle, command),
            boost::asio::detached);
        // Three input lines are the first read plus both control requests, so both are now in
        // flight at claude.
        auto read_both = [&] {
          auto runs = agent.runs();
          return !runs.empty() && runs.back().stdin_lines.size() >= 3;
        };
        CO_ASSERT_TRUE(co_await eventually(read_both));
        // Only the Command request adds a reason, so "control rpcs in flight" now sits between the
        // approvals and compacting.
        auto second = co_await engine::restart(*handle, false);
        CO_ASSERT_TRUE(second.has_value());
        const Reasons every = {"turn active",        "unanswered approvals",
                               "control rpcs in flight", "compacting",
                               "background tasks running"};
        EXPECT_EQ(second.value(), every);
        // A refused restart must leave the process alive, start no new run and log no Restarted
        // event.
        EXPECT_TRUE(handle->process_alive());
        EXPECT_EQ(agent.runs().size(), 1u) << "a refused restart replaced the process";
        EXPECT_TRUE(logged<session_log::EventPayload::Restarted>(*handle).empty());
        // Kept to check below that the forced restart ended this process.
        const int pid = agent.runs().back().pid;

        // Forced, it restarts, settles what waited on the old process and
        // records what it cut short; the session is idle afterwards.
        auto forced = co_await engine::restart(*handle, true);
        // A forced restart answers no reasons, even though all five held a moment before.
        CO_ASSERT_TRUE(forced.has_value());
        EXPECT_TRUE(forced.value().empty());
        auto restarts = logged<session_log::EventPayload::Restarted>(*handle);
        CO_ASSERT_TRUE(restarts.size() == 1u);
        // The Restarted event records as `cut` the exact reasons the restart overrode.
        EXPECT_EQ(restarts[0].cut, every);
        auto settled = [&] { return question->has_value() && command->has_value(); };
        CO_ASSERT_TRUE(co_await eventually(settled));
        // Both pending control asks, question and command alike, are settled with "session
        // restarted".
        EXPECT_EQ(**question, "session restarted");
        EXPECT_EQ(**command, "session restarted");
        // job_test::is_running polls the old pid until it has gone.
        auto gone = [pid] { return !job_test::is_running(pid); };
        EXPECT_TRUE(co_await eventually(gone)) << "the busy process outlived the forced restart";
        // The second run's script only reads one line, so nothing is busy and a plain restart now
        // answers empty.
        auto after = co_await engine::restart(*handle, false);
        CO_ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after.value().empty());
        CO_ASSERT_TRUE((co_await handle->ensure_started()).has_value());
        auto replaced = [&] { return agent.runs().size() >= 2; };
        EXPECT_TRUE(co_await eventually(replaced)) << "no new process after the forced restart";
        co_await handle->stop_and_wait();
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

// Sends a user's message; the error text it ended with ("" when it was taken).
awaitable<std::string> send_text(engine::SessionHandle& handle, json content) {
  // Goes through engine_test::send_message, so the message reaches the actor the way the message
  // endpoint sends it.
  auto sending = engine_test::send_message(handle, std::move(content));
  co_return text_of(co_await std::move(sending));
}

// The decisions on `request_id` that reached claude's input.
std::size_t decisions_delivered(const harness_test::ScriptedAgent& agent,
                                const std::string& request_id) {
  // Only the latest run's input is counted, so decisions sent to an earlier process are not
  // included.
  auto runs = agent.runs();
  if (runs.empty()) return 0;
  std::size_t count = 0;
  for (const auto& line : runs.back().stdin_values()) {
    // is_object is checked first because nlohmann's value() throws on a non-object. Lines without
    // a type or request_id read as "" and are skipped.
    if (line.is_object() && line.value("type", "") == "control_response" &&
        line.contains("response") && line["response"].value("request_id", "") == request_id) {
      ++count;
    }
  }
  return count;
}

// A decision whose ask timed out is taken by the actor later but neither reaches claude nor is
// logged; the retry is what counts.
TEST_F(SessionAsks, AnApprovalWhoseAskerGaveUpIsNeverDeliveredNorLogged) {
  // The agent reads the user's message, begins a turn, asks to run Bash and writes nothing more.
  harness_test::ScriptedAgent agent(
      dir_.path(), "asking",
      json::array({{{"read", 1}},
                   {{"write", claude_turn_begins()}},
                   {{"write", claude_tool_request("perm-1")}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::claude);
        CO_ASSERT_TRUE(handle != nullptr);
        // "" means the message was taken.
        EXPECT_EQ(co_await send_text(*handle, "list the files"), "");
        auto asked = [&] {
          return !logged<session_log::EventPayload::ApprovalRequested>(*handle).empty();
        };
        CO_ASSERT_TRUE(co_await eventually(asked, std::chrono::seconds(60)));

        // Claude stops reading, and the actor stays in the delivery of a
        // message larger than claude's input pipe holds.
        const int pid = agent.runs().back().pid;
        // A stopped agent reads nothing, so a big enough write blocks the actor in delivery.
        CO_ASSERT_TRUE(::kill(pid, SIGSTOP) == 0);
        auto sent = std::make_shared<std::optional<std::string>>();
        auto send_large = [](engine::SessionHandle& h) -> awaitable<std::string> {
          // 1 << 20 is 1,048,576 characters of 'x'.
          co_return co_await send_text(h, std::string(1 << 20, 'x'));
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              answer_into(send_large, handle, sent), boost::asio::detached);
        // Two UserMessage events, the first message and the large one, mean the large one has been
        // logged and its delivery is under way.
        auto delivering = [&] {
          return logged<session_log::EventPayload::UserMessage>(*handle).size() == 2;
        };
        CO_ASSERT_TRUE(co_await eventually(delivering, std::chrono::seconds(60)));

        // The decision's asker gives up while the actor is busy.
        handle->set_ask_limit(std::chrono::milliseconds(200));
        // With the actor blocked, this decision waits past the 200 ms limit.
        auto giving_up =
            engine::respond_approval(*handle, engine::ApprovalDecision{"perm-1", true});
        auto gave_up = co_await std::move(giving_up);
        handle->set_ask_limit(std::nullopt);
        ::kill(pid, SIGCONT);
        // The asker got the timeout; the decision itself still sits in the mailbox.
        EXPECT_EQ(text_of(gave_up), "session harness actor request timed out");
        // After SIGCONT the agent reads again, so the large send completes and is taken ("").
        auto delivered = [&] { return sent->has_value(); };
        CO_ASSERT_TRUE(co_await eventually(delivered, std::chrono::seconds(60)));
        EXPECT_EQ(**sent, "");

        // By the time a later ask is answered, the actor has taken the
        // abandoned decision: it did nothing with it.
        auto attaching = engine::attach_state(*handle);
        // The actor handles asks in order, so by the time this one is answered it has taken the
        // abandoned decision.
        auto attached = co_await std::move(attaching);
        CO_ASSERT_TRUE(attached.has_value());
        // perm-1 is still the one open approval, and no ApprovalDecided event exists: the
        // abandoned decision changed nothing.
        CO_ASSERT_TRUE(attached.value().approvals.size() == 1u);
        EXPECT_EQ(attached.value().approvals[0].request_id, "perm-1");
        EXPECT_TRUE(logged<session_log::EventPayload::ApprovalDecided>(*handle).empty());

        // The caller's retry is the one decision claude gets and the log keeps.
        auto retrying =
            engine::respond_approval(*handle, engine::ApprovalDecision{"perm-1", true});
        // The same decision sent again now succeeds.
        auto retried = co_await std::move(retrying);
        EXPECT_EQ(text_of(retried), "");
        CO_ASSERT_TRUE(retried.has_value());
        auto answered = [&] { return decisions_delivered(agent, "perm-1") > 0; };
        CO_ASSERT_TRUE(co_await eventually(answered, std::chrono::seconds(60)));
        // Exactly one control_response for perm-1 reached claude, and exactly one decision was
        // logged.
        EXPECT_EQ(decisions_delivered(agent, "perm-1"), 1u);
        EXPECT_EQ(logged<session_log::EventPayload::ApprovalDecided>(*handle).size(), 1u);
        co_await handle->stop_and_wait();
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(agent.program()); });
}

// With codex compacting and a message queued behind it, a plain restart is refused with the codex
// reasons.
TEST_F(SessionAsks, ABusyCodexSessionsRestartAnswersItsCompactionAndQueuedMessage) {
  // Helpers for the codex script: wait for a method, then answer it with a result.
  auto step_until = [](const char* method) { return json{{"read_until", {{"method", method}}}}; };
  auto step_answer = [](json result) {
    return json{{"write", {{"id", "$id"}, {"result", std::move(result)}}}};
  };
  // A codex that starts a compaction and never finishes it.
  harness_test::ScriptedAgent agent(
      dir_.path(), "compacting",
      json::array({step_until("initialize"), step_answer({{"userAgent", "codex/1.0.0"}}),
                   step_until("thread/start"),
                   step_answer({{"thread", {{"id", "th-1"}}}, {"model", "gpt-fake"}}),
                   step_until("thread/compact/start"), step_answer(json::object()),
                   {{"ignore_eof", true}}}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        auto handle = co_await open(engine, Driver::codex);
        CO_ASSERT_TRUE(handle != nullptr);
        // The script answers thread/compact/start, so compact succeeds; the compaction itself
        // never finishes.
        EXPECT_EQ(text_of(co_await engine::compact(*handle)), "");
        // A message sent meanwhile is queued behind the compaction.
        auto sent = std::make_shared<std::optional<std::string>>();
        auto send = [](engine::SessionHandle& h) -> awaitable<std::string> {
          co_return co_await send_text(h, "after the compaction");
        };
        // Spawned detached, because this message stays queued behind the unfinished compaction.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              answer_into(send, handle, sent), boost::asio::detached);
        // A logged UserMessage means the message was taken and queued.
        auto queued = [&] {
          return !logged<session_log::EventPayload::UserMessage>(*handle).empty();
        };
        CO_ASSERT_TRUE(co_await eventually(queued));

        // Three reasons, in this order, including the queued turn and the compaction in flight.
        auto refused = co_await engine::restart(*handle, false);
        CO_ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused.value(), (std::vector<std::string>{"turn active",
                                                             "codex turn active or queued",
                                                             "codex compaction in flight"}));
        EXPECT_TRUE(handle->process_alive());
        // A refused restart leaves the first process alone and starts no second run.
        EXPECT_EQ(agent.runs().size(), 1u) << "a refused restart replaced the process";
        co_await handle->stop_and_wait();
      },
      [&](engine::Engine& engine) { engine.with_codex_bin(agent.program()); });
}

// A session's title comes from the first message's words: whitespace collapsed, an uploads block
// ignored, cut to 200 code points.
TEST_F(SessionAsks, TheFirstMessageTitlesTheSessionByItsWordsUpToTwoHundredCodePoints) {
  std::string two_byte_200;
  // In UTF-8, "é" is two bytes, so this is 200 code points in 400 bytes.
  for (int i = 0; i < 200; ++i) two_byte_200 += "é";
  const struct {
    const char* name;
    json content;
    std::optional<std::string> title;
  } cases[] = {
      {"blanks, runs of spaces and a line break", "  Fix   the\n\tparser  ", "Fix the parser"},
      {"a word before the uploads block", "Look <user-uploads>\n- a.png\n</user-uploads>",
       "Look"},
      {"only the uploads block", "<user-uploads>\n- a.png\n</user-uploads>", std::nullopt},
      {"300 characters", std::string(300, 'a'), std::string(200, 'a')},
      {"200 two-byte characters", two_byte_200, two_byte_200},
      {"201 two-byte characters", two_byte_200 + "é", two_byte_200},
      {"the text block after an image",
       json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "Second block"}}}),
       "Second block"},
      {"a first text block whose text is a number",
       json::array({{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "later"}}}),
       std::nullopt},
  };
  // Each case opens its own session, because only a session's first message can derive its title.
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    for (const auto& c : cases) {
      auto handle = co_await open(engine, Driver::claude);
      CO_ASSERT_TRUE(handle != nullptr);
      // Expectations are labelled by case name, so a failure shows which case broke.
      EXPECT_EQ(co_await send_text(*handle, c.content), "") << c.name;
      // A later message never replaces a derived title.
      EXPECT_EQ(co_await send_text(*handle, "Something else"), "") << c.name;
      // row() reads the session's stored record from the engine's database.
      auto stored = row(engine, handle->id());
      CO_ASSERT_TRUE(stored.has_value());
      // With no title derived, the second message supplies "Something else". Traced: 201 "é" is
      // cut to 200 code points, never mid-character. A first text block whose text is a number
      // derives nothing, and the later "later" block is not used.
      EXPECT_EQ(stored->title, c.title.value_or("Something else")) << c.name;
      co_await handle->stop_and_wait();
    }
  });
}

}  // namespace
}  // namespace session_asks_test
