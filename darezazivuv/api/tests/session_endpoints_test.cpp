// Session endpoints against a running claude (the scripted stand-in): an
// approval denied without a reason, an effort claude will not take live,
// re-imports that overlap or fail, an adopted file that is not there, an
// adoption the actor never took, an interrupt claude cannot take, and a
// delete racing the other requests of its session.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "claude-agent-sdk/tests/transcript_lines.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-engine/engine/session_update.hpp"
#include "session-engine/tests/eventually.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using session_engine::testing::eventually;
using session_engine::testing::eventually_answer;

// A claude that takes its start, answers one control request with `first`,
// then follows `more`; it ends with its input unless `outlives_its_input`.
json claude_answering(json first, json more = json::array(), bool outlives_its_input = true) {
  json steps = json::array(
      {{{"read", 1}},
       {{"read_until", {{"type", "control_request"}}}},
       {{"write",
         {{"type", "control_response"},
          {"response", {{"subtype", "success"}, {"request_id", "$request_id"}, {"response", first}}}}}}});
  for (auto& step : more) steps.push_back(std::move(step));
  if (outlives_its_input) steps.push_back({{"ignore_eof", true}});
  return steps;
}

class SessionEndpoints : public RouterFixture {
 protected:
  // A new claude session in the work directory; its path.
  awaitable<std::string> open_claude(api::Router& router) {
    json body{{"cwd", work_dir().string()}, {"model", "m"}};
    AWAIT_INTO(answer, call(router, "POST", "/api/v1/sessions", body.dump()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    co_return "/api/v1/sessions/" + json::parse(answer.body, nullptr, false).value("session_id", "");
  }

  static support::Uuid id_of(const std::string& path) {
    return support::Uuid::parse(path.substr(path.rfind('/') + 1)).value();
  }

  // The log's events of session `path`, as written on the wire.
  static awaitable<std::vector<json>> events_of(api::Router& router, const std::string& path) {
    const support::Uuid id = id_of(path);  // the ask holds it by reference
    AWAIT_INTO(found, router.state().engine->lookup_open(id));
    std::vector<json> out;
    if (!found) {
      ADD_FAILURE() << "the session is not open";
      co_return out;
    }
    AWAIT_INTO(events, support::blocking([log = (*found)->log()] { return log->events_from(0); }));
    if (!events) {
      ADD_FAILURE() << events.error().full();
      co_return out;
    }
    for (const auto& event : events.value()) {
      std::string text;
      session_log::write_event(text, event);
      out.push_back(json::parse(text, nullptr, false));
    }
    co_return out;
  }
};

// The scripted claude sends a can_use_tool request with id perm-1 for Bash. The test then denies
// it with no message and checks that the control_response claude reads carries the default text
// "Denied by user".
TEST_F(SessionEndpoints, ADenialWithoutAMessageReachesClaudeAsDeniedByUser) {
  const json permission = {{"type", "control_request"},
                           {"request_id", "perm-1"},
                           {"request",
                            {{"subtype", "can_use_tool"},
                             {"tool_name", "Bash"},
                             {"input", {{"command", "make"}}}}}};
  // After answering the first control request, the script writes the permission request and then
  // reads until the server's control_response comes back.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude-asking",
      claude_answering({{"totalTokens", 1}},
                       json::array({{{"write", permission}},
                                    {{"read_until", {{"type", "control_response"}}}}})));
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_claude_bin(claude.program());
    AWAIT_INTO(path, open_claude(router));
    // The context read gets a 200 only once claude has answered the first control request. Waiting
    // on it means the script has moved on to the permission request before the denial is posted.
    AWAIT_INTO(context, call(router, "GET", path + "/context"));
    CO_ASSERT_TRUE(context.status == 200u);
    AWAIT_INTO(decided, call(router, "POST", path + "/approvals",
                            R"({"request_id":"perm-1","behavior":"deny"})"));
    EXPECT_EQ(decided.status, 200u) << decided.body;
    const json event = json::parse(decided.body, nullptr, false);
    EXPECT_EQ(event["payload"]["type"], "approval_decided") << decided.body;
    EXPECT_EQ(event["payload"]["behavior"], "deny") << decided.body;
    // wait_for looks through claude's recorded runs until one shows a control_response for perm-1
    // among the lines it read on stdin.
    auto answered = claude.wait_for([](const harness_test::AgentRecord& run) {
      for (const auto& line : run.stdin_values()) {
        if (line.value("type", "") == "control_response" &&
            line["response"].value("request_id", "") == "perm-1")
          return true;
      }
      return false;
    });
    CO_ASSERT_TRUE(answered.has_value());
    // Every control_response claude read is checked, not just the first one, so any other answer
    // sent to it would also have to be this denial.
    for (const auto& line : answered->stdin_values()) {
      if (line.value("type", "") != "control_response") continue;
      EXPECT_EQ(line["response"]["response"],
                (json{{"behavior", "deny"}, {"message", "Denied by user"}}));
    }
  });
}

// The effort change is sent to a live claude, and the script answers it with an error. The PATCH
// still succeeds, the new effort is stored, one warning is logged, and the idle process is stopped
// without a new one being started.
TEST_F(SessionEndpoints, AnEffortClaudeRefusesLiveIsKeptAndTheProcessReplacedOnce) {
  const json refusal = {{"type", "control_response"},
                        {"response",
                         {{"subtype", "error"}, {"request_id", "$request_id"}, {"error", "not now"}}}};
  // The script answers the context request, then reads the next control_request and refuses it
  // with "not now". It has no ignore_eof step, so it ends when its input closes.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude-effort",
      claude_answering({{"totalTokens", 1}},
                       json::array({{{"read_until", {{"type", "control_request"}}}},
                                    {{"write", refusal}}}),
                       /*outlives_its_input=*/false));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    engine.with_claude_bin(claude.program());
    AWAIT_INTO(path, open_claude(router));
    AWAIT_INTO(context, call(router, "GET", path + "/context"));
    CO_ASSERT_TRUE(context.status == 200u);
    const support::Uuid id = id_of(path);  // the ask holds it by reference
    AWAIT_INTO(found, engine.lookup_open(id));
    CO_ASSERT_TRUE(found.has_value());
    auto handle = *found;
    CO_ASSERT_TRUE(handle->process_alive());

    // Capture starts here at warn level, so only warnings raised by the PATCH are counted.
    support::testing::LogCapture logs("warn");
    // The answer is 204 even though claude refused the change live.
    AWAIT_INTO(changed, call(router, "PATCH", path, R"({"effort":"high"})"));
    EXPECT_EQ(changed.status, 204u) << changed.body;
    EXPECT_EQ(logs.lines_with(session_engine::engine::kEffortNotLive), 1u) << logs.text();
    // The stored row holds the new effort, so a later process can start with it.
    EXPECT_EQ(row(engine, id_of(path))->effort, "high");
    EXPECT_TRUE(co_await eventually([&] { return !handle->process_alive(); }))
        << "an idle claude that missed the effort is replaced";
    // Only the first run is recorded: stopping the process does not start another one on its own.
    EXPECT_EQ(claude.runs().size(), 1u) << "no new process before the next request needs one";
    const auto lines = claude.runs().at(0).stdin_values();
    // The last line claude read is the one it refused, which is the apply_flag_settings request
    // the effort change went out as.
    EXPECT_EQ(lines.back()["request"]["subtype"], "apply_flag_settings");
  });
}

// First, a reimport of a session with no transcript fails and is logged as reimport_failed. Then
// two reimports of an adopted transcript run at once: one succeeds and the other gets a 409.
TEST_F(SessionEndpoints, AReimportMeetingAnotherIsRefusedAndAFailedOneIsLogged) {
  run_router([&](api::Router& router) -> awaitable<void> {
    // Without a transcript: a failure, recorded in the session's log.
    AWAIT_INTO(bare, open_claude(router));
    // A freshly opened session has no claude transcript, so the reimport answers 500 with that
    // text as its body.
    AWAIT_INTO(failed, call(router, "POST", bare + "/reimport"));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "the session has no claude transcript yet");
    // The failure is also appended to the session's log as its newest event.
    AWAIT_INTO(logged, events_of(router, bare));
    CO_ASSERT_TRUE(!logged.empty());
    EXPECT_EQ(logged.back()["payload"]["type"], "agent_error");
    EXPECT_EQ(logged.back()["payload"]["kind"], "reimport_failed");

    // With a long adopted transcript, two at once: one rebuilds, the other
    // finds the session held.
    const auto transcript = work_dir() / "long.jsonl";
    {
      // The file gets 20000 user lines, each pointing to the previous one through parentUuid, so
      // the rebuild takes long enough for the second request to arrive while the first is still
      // running.
      std::ofstream out(transcript);
      // The string "null" marks the first line only, which is written with a JSON null parent.
      std::string parent = "null";
      for (int i = 0; i < 20000; ++i) {
        // Adding i to 100000000000 always gives a twelve-digit last group: i = 0 gives
        // 100000000000 and i = 19999 gives 100000019999, so every id keeps the UUID shape.
        const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        out << json{{"type", "user"},
                    {"uuid", uuid},
                    {"parentUuid", parent == "null" ? json(nullptr) : json(parent)},
                    {"timestamp", "2025-06-01T10:00:00Z"},
                    {"message", {{"role", "user"}, {"content", "line " + std::to_string(i)}}}}
                   .dump()
            << "\n";
        parent = uuid;
      }
    }
    AWAIT_INTO(path, open_claude(router));
    // An interval of 3600000 ms is one hour, so no second poll of the file lands while the
    // reimports race.
    json adopt{{"jsonl_path", transcript.string()}, {"interval_ms", 3600000}};
    AWAIT_INTO(adopted, call(router, "POST", path + "/adopt", adopt.dump()));
    CO_ASSERT_TRUE(adopted.status == 204u);

    // Both reimports are spawned on this coroutine's executor. They share answers and pending by
    // reference, and both of those outlive the spawned coroutines because the eventually below
    // waits for pending to reach 0.
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<Answer> answers;
    int pending = 2;
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(
          executor,
          [&]() -> awaitable<void> {
            auto asking = call(router, "POST", path + "/reimport");
            answers.push_back(co_await std::move(asking));
            --pending;
          },
          boost::asio::detached);
    }
    // pending reaches 0 only after both coroutines have pushed their answers.
    EXPECT_TRUE(co_await eventually([&] { return pending == 0; }));
    CO_ASSERT_TRUE(answers.size() == 2u);
    // A multiset is used because the order in which the two answers arrive is not fixed; only the
    // pair 200 and 409 is required.
    std::multiset<unsigned> statuses{answers[0].status, answers[1].status};
    EXPECT_EQ(statuses, (std::multiset<unsigned>{200u, 409u}))
        << answers[0].body << " / " << answers[1].body;
    for (const auto& answer : answers) {
      if (answer.status == 409u) {
        EXPECT_EQ(answer.body, "the session is being reimported");
      }
    }
  });
}

// Adopting a missing file is accepted with 204. With interval 0 the watcher keeps polling, and
// every poll failure is logged as a warning that carries the missing-file reason.
TEST_F(SessionEndpoints, AnAdoptedFileThatIsNotThereIsAcceptedThenWarnedAboutAtEveryPoll) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(path, open_claude(router));
    support::testing::LogCapture logs("warn");
    json body{{"jsonl_path", (work_dir() / "not-yet.jsonl").string()}, {"interval_ms", 0}};
    AWAIT_INTO(adopted, call(router, "POST", path + "/adopt", body.dump()));
    EXPECT_EQ(adopted.status, 204u) << adopted.body;
    // At least three failed polls show that the watcher keeps going after a failure instead of
    // stopping at the first one.
    EXPECT_TRUE(co_await eventually([&] { return logs.lines_with("jsonl poll failed") >= 3; }))
        << logs.text();
    // The counts must be equal, so every poll-failure warning carries the "No such file or
    // directory" cause.
    EXPECT_EQ(logs.lines_with("jsonl poll failed"),
              logs.lines_with("failed to read jsonl metadata: No such file or directory"));
  });
}

// An adoption the session's actor never takes is not answered as one that
// started: here the actor is held in the start of a codex that never answers
// `initialize`, and the ask gives up on it.
TEST_F(SessionEndpoints, AnAdoptionTheActorNeverTookAnswers500) {
  // The fake codex reads until the initialize request, then sleeps 600000 ms without answering, so
  // its start never finishes.
  harness_test::ScriptedAgent stalled(
      dir_.path(), "codex-stalled",
      json::array({{{"read_until", {{"method", "initialize"}}}}, {{"sleep_ms", 600000}}}));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    engine.with_codex_bin(stalled.program());
    json body{{"cwd", work_dir().string()}, {"driver", "codex"}};
    AWAIT_INTO(created, call(router, "POST", "/api/v1/sessions", body.dump()));
    CO_ASSERT_TRUE(created.status == 200u);
    const std::string path =
        "/api/v1/sessions/" + json::parse(created.body, nullptr, false).value("session_id", "");
    const support::Uuid id = id_of(path);  // the ask holds it by reference
    AWAIT_INTO(found, engine.lookup_open(id));
    CO_ASSERT_TRUE(found.has_value());
    auto handle = *found;
    // ensure_started is spawned detached with its own copy of the handle, so the session stays
    // held while that start hangs. Its result is discarded.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](decltype(handle) held) -> awaitable<void> {
          (void)co_await held->ensure_started();
        }(handle),
        boost::asio::detached);
    // A line in the stalled run's stdin means codex has received initialize, so the session's
    // actor is now stuck in the start.
    CO_ASSERT_TRUE(co_await eventually([&] {
      auto runs = stalled.runs();
      return !runs.empty() && !runs.back().stdin_lines.empty();
    }));

    // A 200 ms ask limit makes the adopt give up quickly and answer 500 with the timeout text,
    // instead of waiting on the stuck actor.
    handle->set_ask_limit(std::chrono::milliseconds(200));
    json adopt{{"jsonl_path", (work_dir() / "adopted.jsonl").string()}};
    AWAIT_INTO(answer, call(router, "POST", path + "/adopt", adopt.dump()));
    EXPECT_EQ(answer.status, 500u) << answer.body;
    EXPECT_EQ(answer.body, "session harness actor request timed out");
    // The limit is cleared, and the stalled process is killed with SIGKILL because its ten-minute
    // sleep would outlast the test.
    handle->set_ask_limit(std::nullopt);
    ::kill(stalled.runs().back().pid, SIGKILL);
  });
}

// An interrupt that cannot reach claude (its input closed mid-turn) is a
// failure: 500 with the cause, the turn recorded as cut short and the
// process stopped.
TEST_F(SessionEndpoints, AnInterruptClaudeCannotTakeAnswers500AndEndsItsProcess) {
  // With SIGPIPE ignored, writing the interrupt to claude's closed input fails with an error
  // instead of ending the test process.
  job::ignore_sigpipe();  // as the daemon does at start-up
  // The script reads its start and the first user message, then closes its own stdin. ignore_eof
  // then keeps it running with no input.
  harness_test::ScriptedAgent claude(dir_.path(), "claude-deaf",
                                     json::array({{{"read", 1}},
                                                  {{"read_until", {{"type", "user"}}}},
                                                  {{"close_stdin", true}},
                                                  {{"ignore_eof", true}}}));
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_claude_bin(claude.program());
    AWAIT_INTO(path, open_claude(router));
    AWAIT_INTO(sent, call(router, "POST", path + "/messages", R"({"text":"hello"})"));
    CO_ASSERT_TRUE(sent.status == 200u);
    // This waits until the user message "hello" is the last line claude has read.
    auto deaf = claude.wait_for([](const harness_test::AgentRecord& run) {
      return !run.stdin_lines.empty() && run.stdin_values().back().value("type", "") == "user";
    });
    CO_ASSERT_TRUE(deaf.has_value());
    // The script's record file under dir_ gains "closed_stdin" once its input is closed. Only then
    // is the interrupt sure to hit a closed pipe.
    CO_ASSERT_TRUE(co_await eventually([&] {
      std::ifstream record(dir_.path() / "claude-deaf.record.jsonl");
      const std::string text((std::istreambuf_iterator<char>(record)), {});
      return text.find("closed_stdin") != std::string::npos;
    }));

    AWAIT_INTO(answer, call(router, "POST", path + "/interrupt"));
    EXPECT_EQ(answer.status, 500u) << answer.body;
    // rfind(prefix, 0) == 0 checks that the body starts with the prefix; the cause follows after
    // it.
    EXPECT_EQ(answer.body.rfind("failed to deliver claude interrupt: ", 0), 0u) << answer.body;
    // Signal 0 delivers nothing and only checks the pid; a nonzero result is taken as the process
    // being gone.
    EXPECT_TRUE(co_await eventually([pid = deaf->pid] {
      return ::kill(pid, 0) != 0;
    })) << "the claude that could not be interrupted still runs";
    AWAIT_INTO(logged, events_of(router, path));
    CO_ASSERT_TRUE(!logged.empty());
    // The newest log event records the turn as cut short: an agent_error of kind process_stopped.
    const json& cut = logged.back()["payload"];
    EXPECT_EQ(cut["type"], "agent_error") << cut.dump();
    EXPECT_EQ(cut["kind"], "process_stopped") << cut.dump();
    EXPECT_EQ(cut["detail"], "claude interrupt delivery failed") << cut.dump();
  });
}

// A claude session whose log holds two answered messages ("one" at seq 2 and
// "two" at seq 4, both in claude's transcript): the client's view is checked
// before claude is asked; claude declining is a conflict, and claude refusing
// the request is the client's to fix.
TEST_F(SessionEndpoints, ARollbackChecksTheClientsViewThenAnswersClaudesRefusal) {
  // This wraps a response from claude in a success control_response.
  auto answered = [](json response) {
    return json{{"subtype", "success"}, {"request_id", "$request_id"}, {"response", response}};
  };
  // The script reads its start, then answers four control requests in order: a decline without an
  // error, a decline with "not now", an error "no such message", and a rewind. The first case
  // never reaches claude, so these four answers pair with cases two to five.
  json steps = json::array({{{"read", 1}}});
  for (const json& response :
       {answered({{"rewound", false}}), answered({{"rewound", false}, {"error", "not now"}}),
        json{{"subtype", "error"}, {"request_id", "$request_id"}, {"error", "no such message"}},
        answered({{"rewound", true}, {"precedingAssistantUuid", "a1"}})}) {
    steps.push_back({{"read_until", {{"type", "control_request"}}}});
    steps.push_back({{"write", {{"type", "control_response"}, {"response", response}}}});
  }
  steps.push_back({{"ignore_eof", true}});
  harness_test::ScriptedAgent claude(dir_.path(), "claude-rewind", steps);
  struct Case {
    const char* name;
    json body;
    unsigned status;
    std::string text;  // for a success, the rollback's `to_seq`
  };
  // For a success, text holds the rollback's to_seq as a dump, and for a failure it holds the
  // exact answer body.
  const std::vector<Case> cases = {
      {"a message newer than the client's view", {{"message_seq", 2}, {"last_seen_seq", 3}}, 409,
       "a message was sent after the last one this client has seen"},
      {"no view given: claude declines without a reason", {{"message_seq", 4}}, 409,
       "claude declined the rollback: rollback refused"},
      {"the view ends at the newest message: claude declines with one",
       {{"message_seq", 4}, {"last_seen_seq", 4}}, 409, "claude declined the rollback: not now"},
      {"claude refuses the request itself: its text", {{"message_seq", 4}}, 400,
       "no such message"},
      {"a view past the newest message: claude rewinds", {{"message_seq", 2}, {"last_seen_seq", 5}},
       200, "1"},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_claude_bin(claude.program());
    AWAIT_INTO(path, open_claude(router));
    const support::Uuid id = id_of(path);  // the ask holds it by reference
    AWAIT_INTO(found, router.state().engine->lookup_open(id));
    CO_ASSERT_TRUE(found.has_value());
    auto log = (*found)->log();
    auto user = [](const char* text) {
      session_log::EventPayload::UserMessage message;
      message.content = text;
      return session_log::EventPayload(std::move(message));
    };
    session_log::EventPayload::TurnCompleted completed;
    completed.subtype = "success";
    // These rows take seqs 1 to 5 in order: init, "one", completed, "two", completed. Only the two
    // user messages get a transcript uuid mapped.
    const std::vector<std::pair<session_log::EventPayload, const char*>> rows = {
        {session_log::EventPayload::SessionInit{"claude-id", "m", work_dir().string(), {}}, nullptr},
        {user("one"), "u1"},
        {completed, nullptr},
        {user("two"), "u2"},
        {completed, nullptr},
    };
    for (const auto& [payload, uuid] : rows) {
      auto appended = log->append(std::nullopt, payload);
      CO_ASSERT_TRUE(appended.has_value());
      // Mapping u1 to seq 2 and u2 to seq 4 is what makes those seqs rollback points.
      if (uuid != nullptr) CO_ASSERT_TRUE(log->map_jsonl_uuid(uuid, appended.value().seq));
    }
    AWAIT_INTO(points, call(router, "GET", path + "/rollback-points"));
    // The rollback points are exactly the two mapped user messages.
    EXPECT_EQ(points.body, R"({"points":[2,4]})");

    std::size_t rewinds = 0;
    for (const auto& c : cases) {
      AWAIT_INTO(answer, call(router, "POST", path + "/rollback", c.body.dump()));
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
      if (c.status == 200u) {
        const json event = json::parse(answer.body, nullptr, false);
        EXPECT_EQ(event["payload"]["type"], "rollback") << c.name << ": " << answer.body;
        EXPECT_EQ(event["payload"]["to_seq"].dump(), c.text) << c.name << ": " << answer.body;
      } else {
        EXPECT_EQ(answer.body, c.text) << c.name;
      }
      // Every case except the stale-view one is expected to send one rewind request to claude.
      if (c.text != "a message was sent after the last one this client has seen") ++rewinds;
      std::size_t sent = 0;
      // rewind_conversation requests are counted across all of claude's runs, so a request sent to
      // a replaced process would still be counted.
      for (const auto& run : claude.runs()) {
        for (const auto& line : run.stdin_values()) {
          if (line.contains("request") && line["request"].value("subtype", "") == "rewind_conversation")
            ++sent;
        }
      }
      EXPECT_EQ(sent, rewinds) << c.name << ": claude is asked only once the view is checked";
    }
    AWAIT_INTO(after, call(router, "GET", path + "/rollback-points"));
    // After rolling back to seq 2, both messages are gone and no rollback points remain.
    EXPECT_EQ(after.body, R"({"points":[]})");
  });
}

// The interval an adoption asks for is the one the watcher keeps: 0 polls
// again at once, and the largest interval saturates (it never wraps into a
// short one), so after the first poll the file is not read again.
TEST_F(SessionEndpoints, AnAdoptedFileIsPolledAtTheIntervalAskedFor) {
  const auto& line = claude::testing::transcript_user_line;
  struct Case {
    const char* name;
    std::uint64_t interval_ms;
    bool second_line_read;
  };
  // The largest uint64 interval checks that it saturates and never wraps into a short one, so
  // after the first poll the file is not read again.
  const Case cases[] = {
      {"0 polls again at once", 0, true},
      {"the largest interval polls once", std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_router([&](api::Router& router) -> awaitable<void> {
      AWAIT_INTO(path, open_claude(router));
      // &c - cases is the case's index, 0 or 1, so each case adopts its own file.
      const auto file = work_dir() / ("adopted-" + std::to_string(&c - cases) + ".jsonl");
      // The temporary stream is closed at the end of the statement, so the line is already on disk
      // before the adopt.
      std::ofstream(file) << line("00000000-0000-4000-8000-000000000001", "first");
      json body{{"jsonl_path", file.string()}, {"interval_ms", c.interval_ms}};
      AWAIT_INTO(adopted, call(router, "POST", path + "/adopt", body.dump()));
      CO_ASSERT_TRUE(adopted.status == 204u);
      auto user_messages = [&]() -> awaitable<std::size_t> {
        auto reading = events_of(router, path);
        auto events = co_await std::move(reading);
        std::size_t count = 0;
        // The comparison adds 1 for each user_message event and 0 for anything else.
        for (const auto& event : events) count += event["payload"]["type"] == "user_message";
        co_return count;
      };
      // Waiting until at least one user message appears, then requiring exactly one, shows that
      // the first poll read the single line once.
      auto first_read = eventually_answer<std::size_t>(user_messages, [](std::size_t n) { return n > 0; });
      CO_ASSERT_TRUE(co_await std::move(first_read) == 1u);
      // The second line is appended, and the stream is again closed at the end of the statement.
      std::ofstream(file, std::ios::app) << line("00000000-0000-4000-8000-000000000002", "second");
      // A file polled again shows its second line; one never polled again has
      // no state to wait for, so half a second without it has to do there.
      auto second_read = eventually_answer<std::size_t>(
          user_messages, [](std::size_t n) { return n > 1; },
          c.second_line_read ? session_engine::testing::kWaitLimit : std::chrono::milliseconds(500));
      EXPECT_EQ(co_await std::move(second_read), c.second_line_read ? 2u : 1u);
    });
  }
}

// Each round opens a session with a running claude, then sends its delete
// together with a history read, an approval, an interrupt and a create of
// the same id. Whatever the order, the session ends wholly gone or wholly
// there (the create came after the delete), never half of either.
TEST_F(SessionEndpoints, ADeleteRacingTheSessionsOtherRequestsLeavesItWholeOrGone) {
  // Claude answers the context request and then keeps running after its input closes, so each
  // round has a live process to delete.
  harness_test::ScriptedAgent claude(dir_.path(), "claude-racing",
                                     claude_answering({{"totalTokens", 1}}));
  constexpr int kRounds = 20;
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    engine.with_claude_bin(claude.program());
    auto executor = co_await boost::asio::this_coro::executor;
    int gone = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      AWAIT_INTO(path, open_claude(router));
      const auto id = id_of(path);
      AWAIT_INTO(context, call(router, "GET", path + "/context"));
      CO_ASSERT_TRUE(context.status == 200u);
      // The most recent run is the claude started for this round's session.
      const int pid = claude.runs().back().pid;

      // The create reuses the session's own id, so it conflicts with the session while it exists
      // and succeeds once the delete has run.
      json create{{"session_id", id.to_string()}, {"cwd", work_dir().string()}, {"model", "m"}};
      // The delete is at index 0 and the create at index 4; the checks below rely on those
      // positions.
      const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> requests = {
          {"DELETE", path, std::nullopt},
          {"GET", path + "/history", std::nullopt},
          {"POST", path + "/approvals", R"({"request_id":"r","behavior":"allow"})"},
          {"POST", path + "/interrupt", std::nullopt},
          {"POST", "/api/v1/sessions", create.dump()},
      };
      std::vector<std::optional<Answer>> answers(requests.size());
      int pending = static_cast<int>(requests.size());
      // All five requests are spawned at once on the same executor. i is captured by value, so
      // each coroutine writes only its own slot in answers.
      for (std::size_t i = 0; i < requests.size(); ++i) {
        boost::asio::co_spawn(
            executor,
            [&, i]() -> awaitable<void> {
              const auto& [method, target, body] = requests[i];
              auto asking = call(router, method, target, body);
              answers[i] = co_await std::move(asking);
              --pending;
            },
            boost::asio::detached);
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return pending == 0; }));
      // The delete always answers 204, whichever request wins the race.
      EXPECT_EQ(answers[0]->status, 204u) << answers[0]->body;
      const unsigned created = answers[4]->status;
      EXPECT_TRUE(created == 200u || created == 409u) << answers[4]->body;

      // The session's database lives under store_root as "<id>.db", alongside its -wal and -shm
      // files.
      const auto db = engine.store_root() / (id.to_string() + ".db");
      const bool has_row = row(engine, id).has_value();
      // With no row left, the session must be wholly gone: the route answers 404 and none of the
      // three database files remain.
      if (!has_row) {
        ++gone;
        AWAIT_INTO(after, call(router, "GET", path + "/rollback-points"));
        EXPECT_EQ(after.status, 404u) << after.body;
        for (const char* suffix : {"", "-wal", "-shm"}) {
          EXPECT_FALSE(std::filesystem::exists(db.string() + suffix)) << suffix;
        }
      } else {
        // A row that remains must come from the create succeeding after the delete. Its database
        // must exist and its routes must answer; it is then deleted so the next round starts
        // clean.
        EXPECT_EQ(created, 200u) << "a session that stayed was created again after its delete";
        EXPECT_TRUE(std::filesystem::exists(db));
        AWAIT_INTO(after, call(router, "GET", path + "/rollback-points"));
        EXPECT_EQ(after.status, 200u) << after.body;
        AWAIT_INTO(cleanup, call(router, "DELETE", path));
        EXPECT_EQ(cleanup.status, 204u) << cleanup.body;
      }
      // In both branches a delete has run, so the claude started this round must have stopped.
      EXPECT_TRUE(co_await eventually([pid] { return ::kill(pid, 0) != 0; }))
          << "the deleted session's claude still runs";
    }
    // At least one of the 20 rounds must have ended with the session gone, so the "gone" branch is
    // actually exercised.
    EXPECT_GT(gone, 0) << "no round ended with the delete last";
  });
}

}  // namespace
}  // namespace api_test
