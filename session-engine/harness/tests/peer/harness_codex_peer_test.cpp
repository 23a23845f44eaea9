// The real `codex app-server` started and stopped by the session actor,
// offline against a fake Responses server: the thread is opened, the
// process group is gone once the actor stops, and a later start resumes
// the same thread and settles a rollback whose answer was lost by the
// thread's real turn listing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "fake_responses.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/helpers.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog_sessions.hpp"

namespace harness_test {
namespace codex_peer_test {

using nlohmann::json;

class HarnessCodexPeer : public HarnessFixture {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto codex = codex_peer::find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    program_ = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home_.emplace("/var/tmp");
  }

  harness::HarnessConfig real_codex_config() {
    ScriptedAgent unused(root(), "unused", json::array());
    auto config = codex_config(unused);
    config.codex_program = program_;
    config.delivery_bound = codex_peer::kCodexPatience;
    return config;
  }

  std::optional<std::string> stored_thread() {
    auto row = session_log::catalog::session(*catalog_, session_id_);
    EXPECT_TRUE(row && row.value());
    return row.value()->claude_session_id;
  }

  // Starts an actor for the session, lets it start codex, and stops it
  // again; gives the processes seen working in the session's directory.
  std::set<int> start_and_stop(harness::HarnessConfig config) {
    auto actor = support::spawn_actor(
        ioc_.get_executor(), std::make_unique<harness::HarnessActor>(std::move(config), ioc_.get_executor()));
    std::set<int> running;
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await ensure_started(actor, 2 * codex_peer::kCodexPatience);
      if (!started) ADD_FAILURE() << started.error();
      EXPECT_TRUE(cells_->process_running.load());
      EXPECT_TRUE(cells_->harness_version.get().has_value()) << "codex's version from initialize";
      running = processes_in(work_dir());
      actor.stop();
      co_await actor.wait_stopped();
    });
    ioc_.restart();
    EXPECT_FALSE(running.empty()) << "no agent process was seen running";
    EXPECT_FALSE(cells_->process_running.load());
    // The group is killed when the actor stops.
    expect_all_gone(running);
    return running;
  }

  // Runs one turn on a new thread with a codex of the test's own (as a
  // previous daemon would have); gives the thread's id and its turn ids.
  std::pair<std::string, std::vector<std::string>> run_turn_elsewhere() {
    boost::asio::io_context io;
    auto server = codex_peer::spawn_in_home(io, program_, home_->path());
    auto ask = [&](std::string method, json params) {
      auto reply = codex_test::run(
          io, [&] { return codex_test::bounded_request(server.client, method, params, codex_peer::kCodexPatience); },
          codex_peer::kCodexPatience + 5s);
      if (!reply) throw std::runtime_error(method + " was not answered");
      if (!*reply) throw std::runtime_error(method + ": " + reply->error().full());
      return std::move(*reply).value();
    };
    ask("initialize", {{"clientInfo", {{"name", "test"}, {"version", "0"}}},
                       {"capabilities", {{"experimentalApi", true}}}});
    auto thread = ask("thread/start", {{"cwd", work_dir().string()}});
    const std::string thread_id = thread.at("thread").at("id").get<std::string>();
    json input = json::array({{{"type", "text"}, {"text", "Say hello."}, {"text_elements", json::array()}}});
    ask("turn/start", {{"threadId", thread_id}, {"input", input}});
    auto completed = codex_test::run(
        io,
        [&]() -> boost::asio::awaitable<bool> {
          for (;;) {
            auto message = co_await support::within(codex_peer::kCodexPatience, server.incoming.next());
            if (!message || !*message) co_return false;
            auto* note = std::get_if<codex::ServerNotification>(&**message);
            if (note != nullptr && note->method == "turn/completed") co_return true;
          }
        },
        codex_peer::kCodexPatience + 5s);
    EXPECT_TRUE(completed) << "the turn never completed";
    auto page = ask("thread/turns/list", {{"threadId", thread_id}, {"sortDirection", "asc"}});
    std::vector<std::string> ids;
    for (const auto& turn : page.at("data")) ids.push_back(turn.at("id").get<std::string>());
    return {thread_id, ids};
  }

  std::filesystem::path program_;
  std::optional<codex_test::TempDir> home_;
};

TEST_F(HarnessCodexPeer, StartsAThreadStopsWithoutLeftoversAndResumesIt) {
  codex_peer::FakeResponsesServer model(
      {codex_peer::model_answer("resp_1", {codex_peer::assistant_message("msg_1", "Hello.")})});
  codex_peer::write_fake_config(home_->path(), model.port());
  ScopedEnv home("HOME", home_->path().string());
  ScopedEnv codex_home("CODEX_HOME", (home_->path() / "codex").string());
  ScopedEnv key("FAKE_OPENAI_API_KEY", "sk-fake");
  ScopedEnv log_level("RUST_LOG", "warn");

  start_and_stop(real_codex_config());
  const auto first = stored_thread();
  ASSERT_TRUE(first.has_value()) << "thread/start gave no thread";
  auto events = log_->events_from(1);
  ASSERT_TRUE(events);
  ASSERT_EQ(events.value().size(), 1u);
  ASSERT_NE(events.value()[0].payload.get_if<session_log::EventPayload::SessionInit>(), nullptr);

  // codex keeps nothing of a thread without turns: resuming it gives way to
  // a new thread.
  auto config = real_codex_config();
  config.upstream_session_id = first;
  start_and_stop(std::move(config));
  const auto second = stored_thread();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);

  // A thread with a turn, and a rollback of that turn whose answer was lost
  // although it never happened: the next start resumes the thread and drops
  // the intent by the thread's listing.
  const auto [thread_id, turns] = run_turn_elsewhere();
  ASSERT_EQ(turns.size(), 1u);
  ASSERT_TRUE(session_log::catalog::set_claude_session_id(*catalog_, session_id_, thread_id));
  ASSERT_TRUE(log_->record_codex_rollback(1, turns, {}));
  config = real_codex_config();
  config.upstream_session_id = thread_id;
  start_and_stop(std::move(config));
  EXPECT_EQ(stored_thread(), thread_id) << "the thread was resumed, not replaced";
  auto pending = log_->pending_codex_rollback();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending.value().has_value()) << "the listing showed the rollback never happened";
  EXPECT_EQ(model.requests().size(), 1u);
}


// Sends `content` through the actor and gives the answer.
boost::asio::awaitable<support::Result<session_log::LogEvent>> send_message(
    const support::ActorRef<harness::HarnessMessage>& actor, json content) {
  using Answer = support::Result<session_log::LogEvent>;
  auto asked = actor.ask<Answer>(
      [&](support::Reply<Answer> reply) {
        return harness::SendContent{std::move(content), {}, std::nullopt, false, std::move(reply)};
      },
      2 * codex_peer::kCodexPatience);
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

TEST_F(HarnessCodexPeer, TurnsWithAnApprovalAToolCallAFailureAndAResume) {
  using codex_peer::assistant_message;
  using codex_peer::function_call;
  using codex_peer::model_answer;
  using session_log::EventPayload;
  codex_peer::FakeResponsesServer model({
      // Turn 1: a command that needs approval, then the in-process tool.
      model_answer("resp_1", {function_call("call_exec", "exec_command",
                                            {{"cmd", "echo approved-run"},
                                             {"sandbox_permissions", "require_escalated"},
                                             {"justification", "the test asks for it"}})}),
      model_answer("resp_2", {function_call("call_tool", "present_text", {{"content", "# Notes"}})}),
      model_answer("resp_3", {assistant_message("msg_1", "Done.")}),
      // Turn 2: the model's answer fails.
      codex_peer::sse_stream({{{"type", "response.failed"},
                               {"response", {{"id", "resp_x"},
                                             {"error", {{"code", "server_error"}, {"message", "boom"}}}}}}}),
      // Turn 3, after the failure, on a resumed thread.
      model_answer("resp_4", {assistant_message("msg_2", "Back again.")}),
  });
  codex_peer::write_fake_config(home_->path(), model.port());
  ScopedEnv home("HOME", home_->path().string());
  ScopedEnv codex_home("CODEX_HOME", (home_->path() / "codex").string());
  ScopedEnv key("FAKE_OPENAI_API_KEY", "sk-fake");
  ScopedEnv log_level("RUST_LOG", "warn");

  auto events_of = [&] {
    auto all = log_->events_from(1);
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  };
  auto count = [&](auto pick) {
    std::size_t n = 0;
    for (const auto& event : events_of()) n += pick(event) ? 1 : 0;
    return n;
  };
  auto turns_completed = [&] {
    return count([](const session_log::LogEvent& e) { return e.payload.get_if<EventPayload::TurnCompleted>(); });
  };

  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await send_message(actor, "Run the command, then present notes."));
    EXPECT_TRUE(co_await eventually(
        [&] { return count([](const auto& e) { return e.payload.template get_if<EventPayload::ApprovalRequested>(); }) == 1; },
        codex_peer::kCodexPatience));
    std::string request_id;
    for (const auto& event : events_of()) {
      if (const auto* asked = event.payload.get_if<EventPayload::ApprovalRequested>()) request_id = asked->request_id;
    }
    using Answer = support::Result<session_log::LogEvent>;
    auto asked = actor.ask<Answer>(
        [&](support::Reply<Answer> reply) {
          return harness::RespondApproval{request_id, true, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, std::move(reply)};
        },
        codex_peer::kCodexPatience);
    auto decided = co_await std::move(asked);
    EXPECT_TRUE(decided && decided.value());
    EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 1; }, codex_peer::kCodexPatience));

    // A turn the model server fails: recorded as an agent error; the next
    // message still runs.
    CO_ASSERT_OK(co_await send_message(actor, "Fail, please."));
    EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 2; }, codex_peer::kCodexPatience));
    actor.stop();
    co_await actor.wait_stopped();
  });
  ioc_.restart();

  // The approved command ran and the tool's answer reached the model.
  auto bodies = model.requests();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_NE(bodies[1].dump().find("approved-run"), std::string::npos);
  EXPECT_NE(bodies[2].dump().find("call_tool"), std::string::npos);
  EXPECT_EQ(count([](const auto& e) { return e.payload.template get_if<EventPayload::ApprovalDecided>(); }), 1u);
  EXPECT_GE(count([](const auto& e) { return e.payload.template get_if<EventPayload::AssistantMessage>(); }), 1u);
  EXPECT_EQ(count([](const auto& e) { return e.payload.template get_if<EventPayload::MessageFailed>(); }), 0u);

  // A new actor resumes the thread and runs a turn on it.
  const auto thread = stored_thread();
  ASSERT_TRUE(thread.has_value());
  auto config = real_codex_config();
  config.upstream_session_id = thread;
  auto resumed = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await send_message(resumed, "Again."));
    EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 3; }, codex_peer::kCodexPatience));
    resumed.stop();
    co_await resumed.wait_stopped();
  });
  EXPECT_EQ(stored_thread(), thread) << "resumed, not replaced";
  EXPECT_EQ(model.requests().size(), 5u);
}

}  // namespace codex_peer_test
}  // namespace harness_test
