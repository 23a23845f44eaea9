// What a codex session answers to the messages whose answer depends on where
// its turn machine stands: no process, a turn starting, a turn running, and
// a message waiting for its retry with no turn. Each state is reached through
// the scripted app-server; every message here leaves the state as it was.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test::message_table_test {
namespace {

using nlohmann::json;
using Actor = support::ActorRef<harness::HarnessMessage>;

// The four states in the order each Row's answers are indexed; kStates counts them and sizes
// kStateNames and every answers array, so a new state must be added before kStates and get a name
// and an answer slot in every row.
enum State { kNoProcess, kStarting, kTurnActive, kTurnQueued, kStates };
const char* const kStateNames[kStates] = {"no process", "starting", "turn active", "turn queued"};

// A script step that names a method to read until. A write step is always followed by one of
// these, so the script answers a request only after the session has sent it.
json until(const char* method) { return {{"read_until", {{"method", method}}}}; }
// Stamps each written message as JSON-RPC 2.0. The literal "$id" placeholder in the messages below
// is passed through untouched; the script, not this helper, gives it meaning.
json write(json message) {
  message["jsonrpc"] = "2.0";
  return {{"write", std::move(message)}};
}
// The `{"turn": {"id": ...}}` shape, used both as the result of turn/start and as the params of
// turn/started.
json turn(const char* id) { return {{"turn", {{"id", id}}}}; }

// The codex script that brings the session into `state` (with the test's sends).
json script_for(State state) {
  // Every state starts with the thread-opening steps for thread th-1. kNoProcess adds no further
  // step.
  json steps = codex_script::open_thread("thread/start", {{"id", "th-1"}});
  // Appends steps in the order they are listed, which is the order the script plays them.
  auto add = [&](std::initializer_list<json> more) {
    for (const auto& step : more) steps.push_back(step);
  };
  // kStarting reads the turn/start request and then writes nothing, so the start is never answered
  // and the test's first send stays held.
  if (state == kStarting) add({until("turn/start")});
  // kTurnQueued is also let in here, so it first goes through every kTurnActive step before its
  // own.
  if (state == kTurnActive || state == kTurnQueued) {
    // Answers turn/start with turn-1 and then announces turn/started, after which the session
    // tracks a running turn.
    add({until("turn/start"), write({{"id", "$id"}, {"result", turn("turn-1")}}),
         write({{"method", "turn/started"}, {"params", turn("turn-1")}})});
  }
  if (state == kTurnQueued) {
    // The first turn ends once the test has queued a second message, whose
    // start codex then refuses: it waits for its retry.
    const json completed = {{"id", "turn-1"}, {"status", "completed"}, {"items", json::array()}};
    // The script waits for a thread/backgroundTerminals/list request and answers it with an empty
    // list. Only then does it complete turn-1, read the next turn/start (the queued second
    // message) and answer that with an error response.
    add({until("thread/backgroundTerminals/list"),
         write({{"id", "$id"}, {"result", {{"data", json::array()}}}}),
         write({{"method", "turn/completed"}, {"params", {{"turn", completed}}}}),
         until("turn/start"),
         write({{"id", "$id"}, {"error", {{"code", -32600}, {"message", "overloaded"}}}})});
  }
  return steps;
}

// Turns a Result into "success" or its error message, so a row's answer can be compared as a plain
// string.
template <class T>
std::string text_of(const support::Result<T>& answer) {
  return answer.has_value() ? "success" : answer.error().message();
}

// Sends the message built by `make` and waits up to kWaitLimit. A failed ask, such as no reply in
// time, becomes a failure carrying the describe() text, so the caller sees a transport failure and
// the actor's own error in the same Result.
template <class T, class Make>
boost::asio::awaitable<support::Result<T>> ask_with(const Actor& actor, Make make) {
  auto asked = actor.ask<support::Result<T>>(
      [&](support::Reply<support::Result<T>> reply) { return make(std::move(reply)); }, kWaitLimit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure(support::describe(answer.error()));
  co_return std::move(answer).value();
}

// Asks ReapIfIdle with a zero duration and names the outcome. A Held outcome shows its reason,
// e.g. "held: turn active".
boost::asio::awaitable<std::string> reap(const Actor& actor) {
  auto asked = actor.ask<harness::ReapOutcome>(
      [](support::Reply<harness::ReapOutcome> reply) {
        return harness::ReapIfIdle{std::chrono::nanoseconds(0), std::move(reply)};
      },
      kWaitLimit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return "no answer";
  if (std::holds_alternative<harness::Reaped>(answer.value())) co_return "reaped";
  if (std::holds_alternative<harness::NotRunning>(answer.value())) co_return "not running";
  co_return "held: " + std::get<harness::Held>(answer.value()).reason;
}

// Restart with false as its first field, the row's "not forced". Each Busy reason is bracketed:
// reasons {"turn active", "codex turn active or queued"} give "busy: [turn active] [codex turn
// active or queued]".
boost::asio::awaitable<std::string> restart(const Actor& actor) {
  auto answer = co_await ask_with<harness::RestartOutcome>(actor, [](auto reply) {
    return harness::Restart{false, std::move(reply)};
  });
  if (!answer) co_return answer.error().message();
  if (std::holds_alternative<harness::Restarted>(answer.value())) co_return "restarted";
  std::string out = "busy:";
  for (const auto& reason : std::get<harness::Busy>(answer.value()).reasons) out += " [" + reason + "]";
  co_return out;
}

// One message of the table: `ask` sends it and renders the reply as text, and answers[s] is what
// state s must produce.
struct Row {
  const char* message;
  std::function<boost::asio::awaitable<std::string>(const Actor&)> ask;
  // The answer in each state; none: not asked there, since it would act.
  std::array<std::optional<std::string>, kStates> answers;
};

// Shared expected texts: these requests are refused with the same words in all three busy states.
const char* const kBusy = "cannot compact while a turn is active or queued";
const char* const kNoRollback = "cannot roll back codex while a turn is active or queued";
const char* const kNoProvider = "cannot switch codex provider while a turn is active or queued";

// Built anew on each call. Row order is the order of asking within a state, which is why the one
// row that changes the queue comes last.
std::vector<Row> rows() {
  return {
      {"ReapIfIdle", reap,
       {"not running", "held: turn active", "held: turn active", "held: codex turn active or queued"}},
      {"Restart, not forced", restart,
       {std::nullopt, "busy: [turn active] [codex turn active or queued]",
        "busy: [turn active] [codex turn active or queued]", "busy: [codex turn active or queued]"}},
      {"Compact",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         co_return text_of(co_await ask_with<void>(
             actor, [](auto reply) { return harness::Compact{std::move(reply)}; }));
       },
       {std::nullopt, kBusy, kBusy, kBusy}},
      {"RollbackTo",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         co_return text_of(co_await ask_with<session_log::LogEvent>(actor, [](auto reply) {
           // The rollback request; codex refuses it in every busy state, and it is not asked with
           // no process.
           return harness::RollbackTo{std::nullopt, 1, std::move(reply)};
         }));
       },
       {std::nullopt, kNoRollback, kNoRollback, kNoRollback}},
      {"SetProvider",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         co_return text_of(co_await ask_with<void>(actor, [](auto reply) {
           return harness::SetProvider{std::nullopt, std::nullopt, std::move(reply)};
         }));
       },
       {std::nullopt, kNoProvider, kNoProvider, kNoProvider}},
      {"StopCodexTerminal",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         co_return text_of(co_await ask_with<void>(actor, [](auto reply) {
           // Asked only with no process; the answer then names the missing process.
           return harness::StopCodexTerminal{"cmd-1", std::move(reply)};
         }));
       },
       {"session has no running codex process", std::nullopt, std::nullopt, std::nullopt}},
      {"Interrupt",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         // Answered with success in kNoProcess and kTurnQueued. It is not asked in kStarting or
         // kTurnActive.
         co_return text_of(co_await ask_with<void>(
             actor, [](auto reply) { return harness::Interrupt{std::move(reply)}; }));
       },
       {"success", std::nullopt, std::nullopt, "success"}},
      {"GetCodexContextUsage",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         auto asked = actor.ask<harness::CodexContextUsage>(
             [](support::Reply<harness::CodexContextUsage> reply) {
               return harness::GetCodexContextUsage{std::move(reply)};
             },
             kWaitLimit);
         auto answer = co_await std::move(asked);
         // The usage figures are dumped as JSON; every state is expected to give an empty object.
         co_return answer ? answer.value().figures.dump() : "no answer";
       },
       {"{}", "{}", "{}", "{}"}},
      {"AttachState",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         auto answer = co_await ask_with<harness::AttachSnapshot>(
             actor, [](auto reply) { return harness::AttachState{std::move(reply)}; });
         if (!answer) co_return answer.error().message();
         // Although ReapIfIdle is held in kTurnQueued, the snapshot there says idle: the waiting
         // message has no turn running.
         co_return answer.value().turn_active ? "turn active" : "idle";
       },
       {"idle", "turn active", "turn active", "idle"}},
      // Last: it adds a message to the queue (and, with no turn, starts the
      // head of the queue), which the rows above must not see.
      {"SendContent, queued",
       [](const Actor& actor) -> boost::asio::awaitable<std::string> {
         // Queued send of "more". The reply is the logged event, and a UserMessage payload marked
         // mid_turn renders as "answered at once, mid-turn". That is expected even in kTurnQueued,
         // where no turn runs.
         auto answer = co_await send_message(actor, "more", /*queue=*/true);
         if (!answer) co_return answer.error().message();
         const auto* message = answer.value().payload.get_if<session_log::EventPayload::UserMessage>();
         co_return message && message->mid_turn ? "answered at once, mid-turn" : "answered";
       },
       {std::nullopt, "answered at once, mid-turn", "answered at once, mid-turn",
        "answered at once, mid-turn"}},
  };
}

class MessageTable : public HarnessFixture {};

TEST_F(MessageTable, EachMessageGetsTheAnswerOfTheCodexSessionsState) {
  // Each state gets its own scripted agent, log database and actor. After the run, ioc_.restart()
  // readies the io_context to run again for the next state.
  for (int s = 0; s < kStates; ++s) {
    const auto state = static_cast<State>(s);
    SCOPED_TRACE(kStateNames[s]);
    ScriptedAgent agent(root(), "codex-" + std::to_string(s), script_for(state));
    // A separate database file per state, so no events logged in an earlier state are seen in the
    // next.
    auto fresh = session_log::store::connect_and_migrate(session_id_,
                                                         root() / ("table-" + std::to_string(s) + ".db"));
    ASSERT_TRUE(fresh);
    log_ = std::move(fresh).value();
    auto config = codex_config(agent);
    config.delivery_bound = 5s;
    // A retry armed here never runs out: the waiting message stays waiting.
    config.codex_retry_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(boost::asio::use_awaitable);
    };
    // The actor is spawned only after the config is complete, including the never-ending retry
    // sleep.
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
    run([&]() -> boost::asio::awaitable<void> {
      if (state == kStarting) {
        // The held send runs in its own coroutine, since its answer never comes and awaiting it
        // here would block the table.
        support::testing::spawn_checked(ioc_, [](Actor actor) -> boost::asio::awaitable<void> {
          // Held until codex answers the start, which it never does.
          auto answer = co_await send_message(actor, "one");
          EXPECT_FALSE(answer.has_value());
        }(actor));
        // Waits until the latest run's stdin holds a turn/start request, i.e. the session is
        // starting a turn the script will never answer.
        CO_ASSERT_TRUE(co_await eventually([&] {
          auto runs = agent.runs();
          if (runs.empty()) return false;
          for (const auto& line : runs.back().stdin_values())
            if (line.value("method", "") == "turn/start") return true;
          return false;
        }));
      }
      if (state == kTurnActive || state == kTurnQueued) {
        // In both turn states the send is awaited until it is taken, after the script has answered
        // turn/start and announced turn-1.
        auto sent = co_await send_message(actor, "one");
        CO_ASSERT_OK(sent);
      }
      if (state == kTurnQueued) {
        // The second message is queued while turn-1 still runs.
        auto queued = co_await send_message(actor, "two", /*queue=*/true);
        CO_ASSERT_OK(queued);
        // Asked while turn-1 runs. The script completes turn-1 only after it has read a
        // thread/backgroundTerminals/list request.
        auto synced = co_await ask_with<void>(actor, [](auto reply) {
          return harness::StopCodexTerminal{"cmd-1", std::move(reply)};
        });
        CO_ASSERT_OK(synced);
        // Refused while nobody waited for it, the second message is queued
        // again behind an armed retry.
        const std::string held = "held: codex turn active or queued";
        // Polls reap until its answer is the held text, since the refused start and its re-queue
        // happen after the awaited calls above return.
        auto reaping = eventually_answer<std::string>([&] { return reap(actor); },
                                                      [&](const std::string& answer) { return answer == held; });
        CO_ASSERT_TRUE(co_await std::move(reaping) == held);
      }
      // Counts agent processes before the rows. No row may start or replace one, which is why rows
      // that would act are left unasked.
      const std::size_t runs_before = agent.runs().size();
      for (const auto& row : rows()) {
        // Skips rows with no answer for this state.
        if (!row.answers[s]) continue;
        // (No SCOPED_TRACE: a coroutine may end its scope on another thread.)
        EXPECT_EQ(co_await row.ask(actor), *row.answers[s]) << row.message;
      }
      EXPECT_EQ(agent.runs().size(), runs_before) << "a process was started or replaced";
      actor.stop();
    });
    ioc_.restart();
  }
}

// A claude session has no turn machine of its own: the codex requests are
// refused with the same text whether its process runs a turn or no process
// runs, and none of them starts claude.
TEST_F(MessageTable, ClaudeRefusesTheCodexRequestsInEveryState) {
  using harness::HarnessActor;
  // Collapses an optional Result: an empty optional is "no answer", otherwise success or the error
  // message.
  auto text = [](const auto& answer) -> std::string {
    if (!answer) return "no answer";
    return answer->has_value() ? "success" : answer->error().message();
  };
  // Each row carries two expected texts, one for no process and one for a running turn. Most rows
  // expect the same text in both; only ReapIfIdle's answer differs.
  struct ClaudeRow {
    const char* message;
    std::function<boost::asio::awaitable<std::string>(HarnessActor&)> ask;
    std::string no_process;
    std::string turn_active;
  };
  // Rows capture by reference and are used only within this test.
  const std::vector<ClaudeRow> rows = {
      {"Compact",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         co_return text(co_await ask_owned<support::Result<void>>(
             actor, [](auto reply) { return harness::Compact{std::move(reply)}; }));
       },
       "manual compaction requires codex", "manual compaction requires codex"},
      {"CodexHandle",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         co_return text(co_await ask_owned<support::Result<harness::CodexAccess>>(
             actor, [](auto reply) { return harness::CodexHandle{std::move(reply)}; }));
       },
       "not a codex session", "not a codex session"},
      {"ListCodexModels",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         co_return text(co_await ask_owned<support::Result<harness::CodexModels>>(
             actor, [](auto reply) { return harness::ListCodexModels{std::move(reply)}; }));
       },
       "codex model/list requires a codex session", "codex model/list requires a codex session"},
      {"RollbackTo",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         co_return text(co_await ask_owned<support::Result<session_log::LogEvent>>(
             actor, [](auto reply) { return harness::RollbackTo{std::nullopt, 1, std::move(reply)}; }));
       },
       "claude rolls back in place through rewind_conversation",
       "claude rolls back in place through rewind_conversation"},
      {"SetCodexModel",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         co_return text(co_await ask_owned<support::Result<void>>(
             actor, [](auto reply) { return harness::SetCodexModel{"gpt-x", std::move(reply)}; }));
       },
       "native model update requires a codex session", "native model update requires a codex session"},
      {"StopCodexTerminal",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         co_return text(co_await ask_owned<support::Result<void>>(actor, [](auto reply) {
           return harness::StopCodexTerminal{"cmd-1", std::move(reply)};
         }));
       },
       "session has no running codex process", "session has no running codex process"},
      {"GetCodexContextUsage",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         auto answer = co_await ask_owned<harness::CodexContextUsage>(
             actor, [](auto reply) { return harness::GetCodexContextUsage{std::move(reply)}; });
         co_return answer ? answer->figures.dump() : "no answer";
       },
       "{}", "{}"},
      {"ReapIfIdle",
       [&](HarnessActor& actor) -> boost::asio::awaitable<std::string> {
         auto answer = co_await ask_owned<harness::ReapOutcome>(actor, [](auto reply) {
           return harness::ReapIfIdle{std::chrono::nanoseconds(0), std::move(reply)};
         });
         if (!answer) co_return "no answer";
         if (std::holds_alternative<harness::NotRunning>(*answer)) co_return "not running";
         if (std::holds_alternative<harness::Reaped>(*answer)) co_return "reaped";
         co_return "held: " + std::get<harness::Held>(*answer).reason;
       },
       "not running", "held: turn active"},
  };
  for (const bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "turn active" : "no process");
    // An empty script: the agent is given nothing to write.
    ScriptedAgent agent(root(), turn ? "claude-turn" : "claude-idle", json::array());
    // The actor is built directly rather than spawned, so the test can call start_process, ingest
    // events and read tracker() itself.
    HarnessActor actor(claude_config(agent), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      if (turn) {
        // Starts claude, waits until the agent has read one line, then ingests a turn-begins event
        // so the tracker shows an active turn.
        auto started = co_await actor.start_process();
        CO_ASSERT_OK(started);
        CO_ASSERT_TRUE(co_await agent_read(agent, 1));
        auto ingested = co_await actor.ingest_driver_event(turn_begins_event());
        CO_ASSERT_OK(ingested);
        CO_ASSERT_TRUE(actor.tracker().turn_active);
      }
      const std::size_t runs_before = agent.runs().size();
      for (const auto& row : rows) {
        EXPECT_EQ(co_await row.ask(actor), turn ? row.turn_active : row.no_process) << row.message;
      }
      // The rows must not have started claude. Having a process and an active turn must still
      // match the case, so no request changed the state.
      EXPECT_EQ(agent.runs().size(), runs_before) << "claude was started";
      EXPECT_EQ(actor.has_process(), turn);
      EXPECT_EQ(actor.tracker().turn_active, turn);
      // Stops the process, if any, before the case's run ends; ioc_.restart() then readies the
      // context for the next case.
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
  }
}

}  // namespace
}  // namespace harness_test::message_table_test
