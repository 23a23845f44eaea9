// What reaches the actor from an agent process it has since replaced, or
// from a request a newer one has replaced, changes nothing: it at most tells
// its own asker that the process changed.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test::stale_reports_test {
namespace {

using nlohmann::json;
using Done = support::Result<void>;

// Fixture that adds a count of the events stored in the log.
class StaleReports : public HarnessFixture {
 protected:
  // Counts the log's events from sequence 1. A failed read fails the check and counts as 0.
  std::size_t event_count() {
    auto all = log_->events_from(1);
    EXPECT_TRUE(all) << all.error();
    return all ? all.value().size() : 0;
  }
};

// The error text of an answer, or "success".
template <class T>
std::string text_of(const std::optional<support::Result<T>>& answer) {
  // Turns an answer into one string so rows compare by text: "no answer", "success", or the
  // error's message.
  if (!answer) return "no answer";
  return answer->has_value() ? "success" : answer->error().message();
}

// A codex server request with method "other/thing" and empty params, tagged with the process
// generation it claims to come from.
harness::CodexMessage codex_request(const char* id, std::uint64_t generation) {
  return {codex::ServerRequest{id, "other/thing", json::object()}, generation};
}

TEST_F(StaleReports, ReportsOfAnEarlierProcessOrRequestChangeNothing) {
  ScriptedAgent agent(root(), "codex", codex_script::open_thread("thread/start", {{"id", "th-1"}}));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    CO_ASSERT_OK(started);
    // The generations read while the process runs. Each row hands a report that differs from these
    // in one generation.
    const std::uint64_t process = actor.process_generation();
    const std::uint64_t request = actor.codex_request_generation();
    const std::uint64_t compaction = actor.compaction_generation();
    // The generation of the process before the running one, as a report of a replaced process
    // would carry.
    const std::uint64_t old = process - 1;

    // Each row hands the actor one report and gives its asker's answer
    // ("told" for a report nobody asked for).
    struct Row {
      const char* name;
      std::function<boost::asio::awaitable<std::string>()> hand;
      const char* answer;
    };
    // Wraps a message maker in a row action that dispatches without asking. It captures the actor
    // by reference and the maker by copy, and always yields "told".
    auto told = [&](std::function<harness::HarnessMessage()> make) {
      return [&actor, make]() -> boost::asio::awaitable<std::string> {
        co_await actor.dispatch(make());
        co_return "told";
      };
    };
    const std::vector<Row> rows = {
        {"claude's event", told([&] {
           return harness::HarnessMessage(claude::ClaudeEvent{old, agent_events::assistant()});
         }),
         "told"},
        {"codex's request", told([&] { return harness::HarnessMessage(codex_request("stale", old)); }),
         "told"},
        {"the end of the output", told([&] { return harness::HarnessMessage(claude::DriverEnded{old}); }),
         "told"},
        {"a turn start of the earlier process", told([&] {
           // The process generation is the earlier one, while the request generation is current.
           return harness::HarnessMessage(
               harness::CodexTurnStartFinished{harness::TurnTimedOut{}, old, request});
         }),
         "told"},
        {"a turn start of a replaced dispatch", told([&] {
           // The process is the running one, but the request generation is one ahead of the
           // actor's, so it is not the actor's current request.
           return harness::HarnessMessage(
               harness::CodexTurnStartFinished{harness::TurnTimedOut{}, process, request + 1});
         }),
         "told"},
        {"a model listing",
         [&]() -> boost::asio::awaitable<std::string> {
           // `ask_owned` hands the actor a message carrying the reply slot and waits for the
           // answer. A stale listing must answer with the error, not stay silent.
           auto answer = co_await ask_owned<support::Result<harness::CodexModels>>(
               actor, [&](support::Reply<support::Result<harness::CodexModels>> reply) {
                 return harness::CodexModelsListed{harness::CodexTimedOut{}, old, std::move(reply)};
               });
           co_return text_of(answer);
         },
         "Codex process changed during model/list"},
        {"a compaction start of the earlier process",
         [&]() -> boost::asio::awaitable<std::string> {
           auto answer = co_await ask_owned<Done>(actor, [&](support::Reply<Done> reply) {
             // The compaction generation is current, but the process generation is old.
             return harness::CodexCompactionStarted{harness::CodexTimedOut{}, old, compaction,
                                                    std::move(reply)};
           });
           co_return text_of(answer);
         },
         "Codex process changed during thread/compact/start"},
        {"a replaced compaction start",
         [&]() -> boost::asio::awaitable<std::string> {
           auto answer = co_await ask_owned<Done>(actor, [&](support::Reply<Done> reply) {
             // The process is current, but the compaction generation is one ahead, so the report
             // is for a compaction other than the current one.
             return harness::CodexCompactionStarted{harness::CodexTimedOut{}, process,
                                                    compaction + 1, std::move(reply)};
           });
           co_return text_of(answer);
         },
         "Codex process changed during thread/compact/start"},
        {"an interrupt",
         [&]() -> boost::asio::awaitable<std::string> {
           auto answer = co_await ask_owned<Done>(actor, [&](support::Reply<Done> reply) {
             // The report comes from the earlier process, so the interrupt's asker gets the
             // process-changed error.
             return harness::CodexInterrupted{std::move(reply), harness::CodexTimedOut{}, old,
                                              false};
           });
           co_return text_of(answer);
         },
         "Codex process changed during interrupt"},
        {"a steer",
         [&]() -> boost::asio::awaitable<std::string> {
           using SendAnswer = support::Result<session_log::LogEvent>;
           auto answer = co_await ask_owned<SendAnswer>(actor, [&](support::Reply<SendAnswer> reply) {
             harness::QueuedCodexMessage message;
             message.content = "two";
             message.message_seq = 7;
             // A steer of message 7 from the earlier process. Its asker's answer says codex
             // stopped before confirming the message, not that the process changed.
             return harness::CodexSteerFinished{std::move(message), "turn-1", {}, old,
                                                std::move(reply), false, harness::CodexTimedOut{}};
           });
           co_return text_of(answer);
         },
         "codex stopped before confirming the message"},
    };
    for (const auto& row : rows) {
      // Taken before each row so that each row alone is checked to store nothing.
      const std::size_t events_before = event_count();
      // (No SCOPED_TRACE: a coroutine may end its scope on another thread.)
      EXPECT_EQ(co_await row.hand(), row.answer) << row.name;
      // Stale reports must not stop the running process or move its generation.
      EXPECT_TRUE(actor.has_process()) << row.name << ": the running codex was stopped";
      EXPECT_EQ(actor.process_generation(), process) << row.name;
      EXPECT_EQ(event_count(), events_before) << row.name << ": something was recorded";
    }

    // The same request of the running process is answered, after the stale
    // one would have been.
    co_await actor.dispatch(codex_request("fresh", process));
    // Waits until the latest run's stdin shows a line with id "fresh", which shows the actor
    // answered the current process's request.
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (const auto& line : agent.runs().back().stdin_values())
        if (line.value("id", json()) == "fresh") return true;
      return false;
    }));
    // By now any reply to the "stale" request would also be on stdin, so finding none shows the
    // stale request went unanswered.
    for (const auto& line : agent.runs().back().stdin_values()) {
      EXPECT_NE(line.value("id", json()), "stale") << "codex's replaced process was answered";
    }
    // And the end of the running process's output takes it out.
    co_await actor.dispatch(claude::DriverEnded{process});
    EXPECT_FALSE(actor.has_process());
  });
}

}  // namespace
}  // namespace harness_test::stale_reports_test
