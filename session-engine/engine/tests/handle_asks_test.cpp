// Every ask the endpoints make of a session, through its handle, on a claude
// and a codex session played by scripted agents: what each answers in the
// state the rows before it left the session in.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session-engine/engine/mcp_asks.hpp"
#include "session-engine/engine/rollback_asks.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-engine/engine/turn_asks.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-log/event.hpp"

namespace handle_asks_test {
namespace {

using boost::asio::awaitable;
using engine_test::Driver;
using engine_test::HandlePtr;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace harness = session_engine::harness;
using harness::Refusal;

// What an ask ended with: its answer in a short form, or its error's full
// text and the refusal the error carries.
struct Outcome {
  // Compared exactly against the row's expected text, so a `show` function must produce precisely
  // the string a row expects.
  std::string text;
  // Stays empty on success and when the error carries no refusal; a row with no refusal given
  // therefore demands exactly that.
  std::optional<Refusal> refusal = std::nullopt;
};

// On failure, takes the error's full text and whatever refusal `harness::find_refusal` finds in
// it; on success, hands the value to `show` for its short form.
template <class T, class Show>
Outcome outcome_of(const support::Result<T>& result, Show show) {
  if (!result) return {result.error().full(), harness::find_refusal(result.error())};
  return {show(result.value())};
}
// For asks with no value, success becomes the word "ok", which is what rows such as reconnect,
// interrupt and the watcher expect.
Outcome outcome_of(const support::Result<void>& result) {
  if (!result) return {result.error().full(), harness::find_refusal(result.error())};
  return {"ok"};
}
std::string show_json(const json& value) { return value.dump(); }
// Only the payload's tag is kept, so sending a message reads "event user_message" whatever the
// event's other fields hold.
std::string show_event(const session_log::LogEvent& event) {
  return "event " + std::string(event.payload.tag());
}
// A JSON array dump, so the empty rollback-point list of a fresh log reads "[]".
std::string show_seqs(const std::vector<std::int64_t>& seqs) { return json(seqs).dump(); }
// Held shows its reason, so a reap during a running turn reads "held: turn active"; anything that
// is neither Held nor Reaped reads "no process".
std::string show_reap(const harness::ReapOutcome& outcome) {
  if (const auto* held = std::get_if<harness::Held>(&outcome)) return "held: " + held->reason;
  return std::holds_alternative<harness::Reaped>(outcome) ? "reaped" : "no process";
}

using Ask = std::function<awaitable<Outcome>(engine::SessionHandle&)>;

// `name` labels failures through SCOPED_TRACE; `expected` and `refusal` are matched against the
// Outcome the ask produced.
struct Row {
  const char* name;
  Ask ask;
  std::string expected;
  std::optional<Refusal> refusal = std::nullopt;
};

// The asks whose answers do not depend on the driver's script, built once
// for both tables.
Ask ask_mcp_status() {
  // Each Ask is a callable returning a coroutine, so one table can hold asks of different result
  // types once `outcome_of` has flattened them.
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    co_return outcome_of(co_await engine::mcp_status(h), show_json);
  };
}
Ask ask_set_mcp_servers(session_log::McpServers servers) {
  // `servers` is captured by value, so the ask stays usable after the table that built it is
  // complete and is run later.
  return [servers](engine::SessionHandle& h) -> awaitable<Outcome> {
    auto asking = engine::set_mcp_servers(h, servers);
    co_return outcome_of(co_await std::move(asking), show_json);
  };
}
Ask ask_toggle() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    // Names server "x", the one the preceding set-mcp-servers row installs in both tables.
    auto asking = engine::toggle_mcp_server(h, "x", false);
    co_return outcome_of(co_await std::move(asking));
  };
}
Ask ask_reconnect() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    auto asking = engine::reconnect_mcp_server(h, "x");
    co_return outcome_of(co_await std::move(asking));
  };
}
Ask ask_interrupt() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    co_return outcome_of(co_await engine::interrupt(h));
  };
}
Ask ask_context_usage() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    co_return outcome_of(co_await engine::codex_context_usage(h), show_json);
  };
}
Ask ask_stop_terminal() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    // "item-1" is the itemId the codex script lists as a background terminal; a claude session has
    // no codex process to stop it in.
    auto asking = engine::stop_codex_terminal(h, "item-1");
    co_return outcome_of(co_await std::move(asking));
  };
}
Ask ask_set_codex_model() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    auto asking = engine::set_codex_model(h, "gpt-other");
    co_return outcome_of(co_await std::move(asking));
  };
}
Ask ask_rollback_points() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    co_return outcome_of(co_await engine::rollback_points(h), show_seqs);
  };
}
Ask ask_plan_rollback(std::int64_t seq) {
  return [seq](engine::SessionHandle& h) -> awaitable<Outcome> {
    // Success would show only "plan"; both tables ask for a sequence number in a log with no
    // messages and expect InvalidRollbackTarget.
    auto asking = engine::plan_rollback(h, seq, std::nullopt);
    co_return outcome_of(co_await std::move(asking), [](const auto&) { return std::string("plan"); });
  };
}
Ask ask_rollback_to() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    // Rolls back with no target and 0; claude refuses it because it rolls back through
    // rewind_conversation, and the codex thread is too old.
    auto asking = engine::rollback_to(h, std::nullopt, 0);
    co_return outcome_of(co_await std::move(asking), show_event);
  };
}
Ask ask_respond_approval() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    // A denial of "req-9", an approval the agent never asked for; the claude table expects an
    // approval_decided event anyway.
    engine::ApprovalDecision decision;
    decision.request_id = "req-9";
    decision.allow = false;
    decision.message = "no";
    auto asking = engine::respond_approval(h, std::move(decision));
    co_return outcome_of(co_await std::move(asking), show_event);
  };
}
Ask ask_start_watcher(std::filesystem::path path) {
  return [path](engine::SessionHandle& h) -> awaitable<Outcome> {
    // 3600000 ms is one hour; the transcript path given in the table does not exist, and the ask
    // still answers "ok".
    auto asking = engine::start_watcher(h, path, std::chrono::milliseconds(3600000));
    co_return outcome_of(co_await std::move(asking));
  };
}
Ask ask_send() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    // Sending "hello" starts a turn, which is why the reap and reimport rows after it find the
    // turn active.
    auto asking = engine::send_content(h, engine::UserContent{json("hello")});
    co_return outcome_of(co_await std::move(asking), show_event);
  };
}
Ask ask_reap() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    // A zero idle bound means only an active turn can hold the process; the third test reaps with
    // the same bound once no turn runs.
    auto asking = engine::reap_if_idle(h, std::chrono::nanoseconds(0));
    co_return outcome_of(co_await std::move(asking), show_reap);
  };
}
Ask ask_reimport() {
  return [](engine::SessionHandle& h) -> awaitable<Outcome> {
    auto asking = engine::reimport(h, std::nullopt);
    co_return outcome_of(co_await std::move(asking), [](const auto&) { return std::string("page"); });
  };
}

// Builds a scripted-agent step that writes a successful control_response; "$request_id" is kept
// literally in the step.
json control_answer(json response) {
  return {{"write",
           {{"type", "control_response"},
            {"response",
             {{"subtype", "success"}, {"request_id", "$request_id"}, {"response", std::move(response)}}}}}};
}
// Same shape with subtype "error"; the claude table expects its text as the error's full text with
// Refusal::ControlRefused.
json control_error(const std::string& text) {
  return {{"write",
           {{"type", "control_response"},
            {"response", {{"subtype", "error"}, {"request_id", "$request_id"}, {"error", text}}}}}};
}
// A step that reads input until a control_request arrives, placed before each answer so answers
// follow requests one by one.
const json kNextControlRequest = {{"read_until", {{"type", "control_request"}}}};

class HandleAsks : public engine_test::EngineFixture {
 protected:
  // Runs `rows` in order on a new session of `driver` whose agent is `agent`.
  void run_rows(Driver driver, const harness_test::ScriptedAgent& agent, const std::vector<Row>& rows) {
    // The second lambda points both the claude and codex binaries at the same scripted program, so
    // whichever driver opens the session runs the script.
    run_engine(
        [&](engine::Engine& engine) -> awaitable<void> {
          AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(),
                                                 claude::ClaudeOptions{}, std::nullopt, driver));
          // EXPECT prints the open error's full text before CO_ASSERT ends the coroutine, which
          // would otherwise fail with no reason shown.
          EXPECT_TRUE(opened.has_value()) << opened.error().full();
          CO_ASSERT_TRUE(opened.has_value());
          HandlePtr handle = opened.value();
          // The session must not be reimporting before any row runs, so the first rows see a
          // session at rest.
          auto reimporting = handle->reimporting();
          EXPECT_FALSE(reimporting.borrow());
          // All rows share one handle in order; each expectation holds only for the state earlier
          // rows left, so reordering rows changes answers.
          for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const Outcome got = co_await row.ask(*handle);
            EXPECT_EQ(got.text, row.expected);
            EXPECT_EQ(got.refusal, row.refusal);
          }
          // Stops the agent and waits for it before the engine body returns.
          co_await handle->stop_and_wait();
        },
        [&](engine::Engine& engine) {
          engine.with_claude_bin(agent.program());
          engine.with_codex_bin(agent.program());
        });
  }
};

// The script reads one line, then answers four control requests in turn: servers for the status,
// `applied` for the set, an error for the toggle and an empty object for the reconnect.
TEST_F(HandleAsks, EachAskOfAClaudeSessionAnswersWhatTheSessionsStateGives) {
  // Returned verbatim: claude's own report is the status answer, so the expected text is this
  // array's dump.
  const json servers = json::array({{{"name", "a"}, {"status", "connected"}}});
  const json applied = {{"added", {"x"}}, {"errors", json::object()}, {"removed", json::array()}};
  harness_test::ScriptedAgent agent(
      dir_.path(), "claude",
      json::array({{{"read", 1}},
                   kNextControlRequest, control_answer({{"mcpServers", servers}}),
                   kNextControlRequest, control_answer(applied),
                   kNextControlRequest, control_error("no such server"),
                   kNextControlRequest, control_answer(json::object()),
                   {{"ignore_eof", true}}}));
  // A single server "x" run by command "srv"; the toggle and reconnect rows name this server.
  const session_log::McpServers one = {{"x", {{"command", "srv"}}}};
  // Asks meant for codex fail here with plain errors and no refusal, except where the engine marks
  // them as refusals.
  const std::vector<Row> rows = {
      {"mcp status: claude's own report", ask_mcp_status(), servers.dump()},
      {"set mcp servers: claude's answer", ask_set_mcp_servers(one), applied.dump()},
      {"toggle refused by claude", ask_toggle(), "no such server", Refusal::ControlRefused},
      {"reconnect", ask_reconnect(), "ok"},
      {"interrupt of a running claude", ask_interrupt(), "ok"},
      {"codex context usage", ask_context_usage(), "{}"},
      {"stop a codex terminal", ask_stop_terminal(), "session has no running codex process"},
      {"codex model", ask_set_codex_model(), "native model update requires a codex session"},
      {"rollback points of an empty log", ask_rollback_points(), "[]"},
      {"plan a rollback to no message", ask_plan_rollback(5), "message 5 is not a rollback point",
       Refusal::InvalidRollbackTarget},
      {"roll back in the codex way", ask_rollback_to(),
       "claude rolls back in place through rewind_conversation"},
      {"answer an approval", ask_respond_approval(), "event approval_decided"},
      {"watch a transcript", ask_start_watcher(dir_.path() / "none.jsonl"), "ok"},
      {"send a message", ask_send(), "event user_message"},
      {"reap while the turn runs", ask_reap(), "held: turn active"},
      {"reimport while the turn runs", ask_reimport(), "cannot reimport now: turn active",
       Refusal::SessionBusy},
  };
  run_rows(Driver::claude, agent, rows);
}

// Each codex step answers one JSON-RPC method; the turn/started notification follows the
// turn/start answer, so interrupt finds turn "turn-1" running.
TEST_F(HandleAsks, EachAskOfACodexSessionAnswersWhatTheSessionsStateGives) {
  namespace script = harness_test::codex_script;
  // Reshaped by the engine: "notLoggedIn" becomes status "needs-auth", and a toolsError "boom"
  // becomes status "failed" with error "boom".
  const json data = json::array({{{"name", "a"}, {"authStatus", "notLoggedIn"}},
                                 {{"name", "b"}, {"toolsError", "boom"}}});
  harness_test::ScriptedAgent agent(
      dir_.path(), "codex",
      script::steps({script::open_thread("thread/start", {{"id", "th-1"}}),
                     script::answer("mcpServerStatus/list", {{"data", data}}),
                     script::refuse("config/mcpServer/reload", "reload failed"),
                     script::answer("thread/backgroundTerminals/list",
                                    {{"data", {{{"itemId", "item-1"}, {"processId", "p-9"}}}}}),
                     script::answer("thread/backgroundTerminals/terminate", json::object()),
                     script::answer("turn/start", {{"turn", {{"id", "turn-1"}}}}),
                     json::array({{{"write",
                                    {{"jsonrpc", "2.0"},
                                     {"method", "turn/started"},
                                     {"params", {{"turn", {{"id", "turn-1"}}}}}}}}}),
                     script::answer("turn/interrupt", json::object()),
                     json::array({{{"ignore_eof", true}}})}));
  const session_log::McpServers one = {{"x", {{"command", "srv"}}}};
  // Codex cannot change servers on a live thread, so the set answers restart_required true; the
  // reconnect error text is prefixed with the method name.
  const std::vector<Row> rows = {
      {"mcp status: codex's list reshaped", ask_mcp_status(),
       json::array({{{"name", "a"}, {"status", "needs-auth"}},
                    {{"error", "boom"}, {"name", "b"}, {"status", "failed"}}})
           .dump()},
      {"set mcp servers: taken at the next start", ask_set_mcp_servers(one),
       R"({"restart_required":true})"},
      {"toggle: claude only", ask_toggle(), "codex cannot do this for a running session",
       Refusal::ControlRefused},
      {"reconnect refused by codex", ask_reconnect(), "codex config/mcpServer/reload: codex error: reload failed",
       Refusal::ControlRefused},
      {"stop a background terminal", ask_stop_terminal(), "ok"},
      {"context usage before any turn", ask_context_usage(), "{}"},
      {"model switched live", ask_set_codex_model(), "ok"},
      {"rollback points of an empty log", ask_rollback_points(), "[]"},
      {"plan a rollback to no message", ask_plan_rollback(3), "message 3 is not a rollback point",
       Refusal::InvalidRollbackTarget},
      {"roll back a thread without paginated history", ask_rollback_to(),
       "this codex session predates paginated thread history and cannot be rolled back",
       Refusal::InvalidRollbackTarget},
      {"send a message", ask_send(), "event user_message"},
      {"reap while the turn runs", ask_reap(), "held: turn active"},
      {"interrupt the turn", ask_interrupt(), "ok"},
      {"reimport", ask_reimport(), "reimport is not supported for codex sessions yet"},
  };
  run_rows(Driver::codex, agent, rows);
}

// The session list's view of the open sessions: one entry per open session,
// whether its agent runs and the version that agent reported.
TEST_F(HandleAsks, TheOpenSessionsShowWhetherTheirAgentRunsAndItsVersion) {
  namespace script = harness_test::codex_script;
  // Only codex is scripted; the two claude sessions are never started, so they need no program.
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex",
      script::steps({script::open_thread("thread/start", {{"id", "th-1"}}),
                     json::array({{{"ignore_eof", true}}})}));
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        std::vector<HandlePtr> handles;
        // Opens one codex session and two claude sessions on the same engine.
        for (Driver driver : {Driver::codex, Driver::claude, Driver::claude}) {
          AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(),
                                                 claude::ClaudeOptions{}, std::nullopt, driver));
          CO_ASSERT_TRUE(opened.has_value());
          handles.push_back(opened.value());
        }
        // Starts only the codex session, so it alone shows a running agent and a reported version.
        CO_ASSERT_TRUE((co_await handles[0]->ensure_started()).has_value());
        // Closing the third session removes it, leaving two entries in the list.
        co_await engine.close_session(handles[2]->id());

        using State = engine::OpenSessionState;
        // The started codex entry shows true and version "0.98.0"; the unstarted claude one shows
        // false and no version.
        EXPECT_EQ(engine.open_sessions(),
                  (std::map<support::Uuid, State>{{handles[0]->id(), State{true, "0.98.0"}},
                                                  {handles[1]->id(), State{false, std::nullopt}}}));
        // No turn has run in the codex session, so a zero idle bound reaps its process, and the
        // list then reports it as not alive.
        auto reaped = co_await engine::reap_if_idle(*handles[0], std::chrono::nanoseconds(0));
        CO_ASSERT_TRUE(reaped.has_value());
        EXPECT_TRUE(std::holds_alternative<harness::Reaped>(reaped.value()));
        EXPECT_EQ(engine.open_sessions().at(handles[0]->id()).process_alive, false);
      },
      [&](engine::Engine& engine) { engine.with_codex_bin(codex.program()); });
}

}  // namespace
}  // namespace handle_asks_test
