// The real `codex app-server` started and stopped by the session actor,
// offline against a fake Responses server: the thread is opened, the
// process group is gone once the actor stops, and a later start resumes
// the same thread and settles a rollback whose answer was lost by the
// thread's real turn listing. Turns are driven through the actor's messages
// only: approvals, tools, failures, steering into a slow turn, interrupting
// it, codex's own retry of a failed model request, and a rollback read back
// as a transcript page.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/transcript_page.hpp"
#include "session-engine/tests/content_text.hpp"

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


// Sends `content` through the actor and gives the answer; `queue` keeps it
// for a turn of its own instead of steering it into a running one.
boost::asio::awaitable<support::Result<session_log::LogEvent>> send_message(
    const support::ActorRef<harness::HarnessMessage>& actor, json content, bool queue = false) {
  using Answer = support::Result<session_log::LogEvent>;
  auto asked = actor.ask<Answer>(
      [&](support::Reply<Answer> reply) {
        return harness::SendContent{std::move(content), {}, std::nullopt, queue, std::move(reply)};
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

namespace harness_test {
namespace codex_peer_test {

using session_log::EventPayload;

using session_engine::testing::text_of;

// Whether the model request `body` shows `text` in a user message.
bool user_input_holds(const json& body, const std::string& text) {
  for (const auto& item : body.value("input", json::array())) {
    if (item.value("role", "") != "user") continue;
    if (item.value("content", json::array()).dump().find(text) != std::string::npos) return true;
  }
  return false;
}

// Sessions whose turns the tests watch in the log, with codex pointed at a
// fake model server.
class HarnessCodexTurns : public HarnessCodexPeer {
 protected:
  // Points codex at `model`, which codex tries `retries` more times when a
  // request fails.
  void use_model(const codex_peer::FakeResponsesServer& model, int retries = 0) {
    codex_peer::write_fake_config(home_->path(), model.port(), retries);
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_->path().string()));
    env_.push_back(std::make_unique<ScopedEnv>("CODEX_HOME", (home_->path() / "codex").string()));
    env_.push_back(std::make_unique<ScopedEnv>("FAKE_OPENAI_API_KEY", "sk-fake"));
    env_.push_back(std::make_unique<ScopedEnv>("RUST_LOG", "warn"));
  }

  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(1);
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }

  template <class T>
  std::vector<T> payloads() {
    std::vector<T> out;
    for (const auto& event : events()) {
      if (const auto* payload = event.payload.get_if<T>()) out.push_back(*payload);
    }
    return out;
  }

  std::size_t turns_completed() { return payloads<EventPayload::TurnCompleted>().size(); }

  // The texts of the assistant messages in the log, in order.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& message : payloads<EventPayload::AssistantMessage>())
      out.push_back(text_of(message.content));
    return out;
  }

  // Waits until the log holds `n` completed turns.
  boost::asio::awaitable<bool> turns_reach(std::size_t n) {
    co_return co_await eventually([&] { return turns_completed() >= n; },
                                  codex_peer::kCodexPatience);
  }

  // Asks the actor the message `make(reply)` builds; none when the ask
  // itself failed.
  template <class T, class Make>
  boost::asio::awaitable<std::optional<T>> ask(
      const support::ActorRef<harness::HarnessMessage>& actor, Make make) {
    auto asked = actor.ask<T>(std::move(make), 2 * codex_peer::kCodexPatience);
    auto got = co_await std::move(asked);
    if (!got) {
      ADD_FAILURE() << "the actor did not answer: " << support::describe(got.error());
      co_return std::nullopt;
    }
    co_return std::move(got).value();
  }

  // Whether a turn runs, as the actor tells a client that attaches.
  boost::asio::awaitable<std::optional<bool>> turn_active(
      const support::ActorRef<harness::HarnessMessage>& actor) {
    using Answer = support::Result<harness::AttachSnapshot>;
    auto state = co_await ask<Answer>(
        actor, [](support::Reply<Answer> reply) { return harness::AttachState{std::move(reply)}; });
    if (!state || !*state) co_return std::nullopt;
    co_return state->value().turn_active;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The command lines of every process on the machine that hold `text`.
std::vector<std::string> command_lines_holding(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(pid + ": " + line);
  }
  return found;
}

// A session's MCP servers, one over standard input with an `env` value and
// one over HTTP with a literal header, reach codex with their secrets: both
// load and offer their tools to the model, and no process of the session (the
// wrapper, codex, the servers it started) shows a secret on its command line.
TEST_F(HarnessCodexTurns, McpServersLoadWithTheirSecretsKeptOffEveryCommandLine) {
  using namespace codex_peer;
  FakeResponsesServer model({model_answer("resp_1", {assistant_message("msg_1", "Done.")})});
  use_model(model);
  const std::string env_secret = "env-secret-" + support::new_uuid_v4().to_string();
  const std::string header_secret = "header-secret-" + support::new_uuid_v4().to_string();
  const auto stub_saw = root() / "stub-saw.txt";
  const session_log::McpServers servers = {
      {"stub", {{"command", DZ_MCP_STUB}, {"args", {stub_saw.string()}}, {"env", {{"STUB_SECRET", env_secret}}}}},
      {"web", {{"url", "http://127.0.0.1:" + std::to_string(model.port()) + "/mcp"},
               {"headers", {{"X-Api-Key", header_secret}}}}}};
  ASSERT_TRUE(session_log::catalog::set_mcp_servers(*catalog_, session_id_, servers));
  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  std::vector<std::string> shown;
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await send_message(actor, "Use your tools."));
    EXPECT_TRUE(co_await turns_reach(1));
    // Looked at while codex and its servers run.
    for (const auto& secret : {env_secret, header_secret}) {
      for (auto& line : command_lines_holding(secret)) shown.push_back(std::move(line));
    }
    actor.stop();
    co_await actor.wait_stopped();
  });
  EXPECT_TRUE(shown.empty()) << "a secret on a command line: " << shown.front();
  const auto bodies = model.requests();
  ASSERT_FALSE(bodies.empty());
  const std::string tools = bodies[0].value("tools", json::array()).dump();
  EXPECT_NE(tools.find("stdio_tool"), std::string::npos) << tools;
  EXPECT_NE(tools.find("web_tool"), std::string::npos) << tools;
  std::ifstream saw(stub_saw);
  std::string seen_env((std::istreambuf_iterator<char>(saw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen_env, env_secret);
  const auto keys = model.mcp_keys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), header_secret);
}

TEST_F(HarnessCodexTurns, AMessageSteeredIntoASlowTurnReachesTheModelInThatTurn) {
  using namespace codex_peer;
  FakeResponsesServer model({
      held(model_answer("resp_1", {assistant_message("msg_1", "Working on it.")}), 1),
      model_answer("resp_2", {assistant_message("msg_2", "Noted the addendum.")}),
  });
  use_model(model);
  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await send_message(actor, "Start the long job."));
    EXPECT_TRUE(co_await eventually([&] { return model.requests().size() == 1; }, kCodexPatience));
    // The turn is running and its answer stalls: the next message goes into it.
    auto steered = co_await send_message(actor, "Addendum: mention zebra-42.");
    CO_ASSERT_OK(steered);
    const auto* message = steered.value().payload.get_if<EventPayload::UserMessage>();
    EXPECT_TRUE(message != nullptr && message->mid_turn) << "the steered message opens no turn";
    // Codex may give up the stalled answer and ask again with the steer, or
    // finish it first; either way the turn goes on.
    model.release();
    EXPECT_TRUE(co_await turns_reach(1));
    actor.stop();
    co_await actor.wait_stopped();
  });

  const auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 2u) << "codex asked the model again within the turn";
  EXPECT_FALSE(user_input_holds(bodies[0], "zebra-42"));
  EXPECT_TRUE(user_input_holds(bodies[1], "zebra-42")) << bodies[1].dump();
  EXPECT_TRUE(user_input_holds(bodies[1], "Start the long job."));
  // One turn: the steered message opened none, and its answer came before
  // the only completion.
  std::vector<std::string> order;
  for (const auto& event : events()) {
    if (const auto* user = event.payload.get_if<EventPayload::UserMessage>()) {
      order.push_back(user->mid_turn ? "steered" : "user");
    }
    if (event.payload.get_if<EventPayload::AssistantMessage>()) order.push_back("answer");
    if (event.payload.get_if<EventPayload::TurnCompleted>()) order.push_back("completed");
  }
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"user", "steered", "answer", "completed"}));
  ASSERT_FALSE(answers().empty());
  EXPECT_EQ(answers().back(), "Noted the addendum.");
  EXPECT_TRUE(payloads<EventPayload::MessageFailed>().empty());
}

TEST_F(HarnessCodexTurns,
       AnInterruptedSlowTurnEndsDropsWhatQueuedBehindItAndTheSessionTakesTheNext) {
  using namespace codex_peer;
  FakeResponsesServer model({
      // Stalls once part of the answer's text has streamed.
      held(streamed_model_answer("resp_1", {assistant_message("msg_1", "Half an ans")},
                                 usage(10, 0, 5)),
           3),
      model_answer("resp_2", {assistant_message("msg_2", "Back to work.")}),
  });
  use_model(model);
  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  std::int64_t queued_seq = 0;
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await send_message(actor, "Take your time."));
    EXPECT_TRUE(co_await eventually([&] { return model.requests().size() == 1; }, kCodexPatience));
    // A message waiting behind the turn goes with the interrupt.
    auto queued = co_await send_message(actor, "Then do the chores.", /*queue=*/true);
    CO_ASSERT_OK(queued);
    queued_seq = queued.value().seq;
    using Answer = support::Result<void>;
    auto interrupted = co_await ask<Answer>(
        actor, [](support::Reply<Answer> reply) { return harness::Interrupt{std::move(reply)}; });
    EXPECT_TRUE(interrupted && *interrupted)
        << (interrupted && !*interrupted ? interrupted->error().full() : "");
    EXPECT_TRUE(co_await turns_reach(1)) << "the interrupted turn never ended";
    // Codex gave up the stalled model request.
    EXPECT_TRUE(co_await eventually([&] { return model.hung_up() == 1; }, kCodexPatience));
    EXPECT_EQ(co_await turn_active(actor), std::optional<bool>(false));

    CO_ASSERT_OK(co_await send_message(actor, "Carry on."));
    EXPECT_TRUE(co_await turns_reach(2));
    actor.stop();
    co_await actor.wait_stopped();
  });

  EXPECT_EQ(payloads<EventPayload::Interrupted>().size(), 1u);
  // The answer cut off mid-stream was never completed, so it is not a message.
  EXPECT_EQ(answers(), std::vector<std::string>{"Back to work."});
  const auto failed = payloads<EventPayload::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_seq, queued_seq);
  EXPECT_EQ(failed[0].reason, "the turn was interrupted before this message was sent");
  const auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(user_input_holds(bodies[1], "Carry on."));
  EXPECT_FALSE(user_input_holds(bodies[1], "Then do the chores."));
}

TEST_F(HarnessCodexTurns, AModelRequestThatFailsOnceIsRetriedAndTheMessageArrives) {
  using namespace codex_peer;
  FakeResponsesServer model({
      broken_stream("resp_cut"),
      model_answer("resp_1", {assistant_message("msg_1", "Second time lucky.")}),
  });
  use_model(model, /*retries=*/1);
  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  std::vector<harness::LiveUpdate> updates;
  run([&]() -> boost::asio::awaitable<void> {
    using Answer = support::Result<harness::AttachSnapshot>;
    auto attached = co_await ask<Answer>(
        actor, [](support::Reply<Answer> reply) { return harness::AttachState{std::move(reply)}; });
    CO_ASSERT_FALSE(!attached || !*attached);
    auto receiver = std::move(attached->value().updates);
    CO_ASSERT_OK(co_await send_message(actor, "Try again if you must."));
    EXPECT_TRUE(co_await turns_reach(1));
    updates = drain(receiver);
    actor.stop();
    co_await actor.wait_stopped();
  });

  const auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(user_input_holds(bodies[1], "Try again if you must."));
  EXPECT_EQ(answers(), std::vector<std::string>{"Second time lucky."});
  const auto completed = payloads<EventPayload::TurnCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_FALSE(completed[0].is_error);
  // The failure that codex retried is a notice for the listeners, not an
  // error of the session.
  EXPECT_TRUE(payloads<EventPayload::AgentError>().empty());
  EXPECT_TRUE(payloads<EventPayload::MessageFailed>().empty());
  std::vector<std::string> retries;
  for (const auto& update : updates) {
    const auto* notice = system_of<claude::AgentNotice>(update);
    if (notice != nullptr && notice->severity == "error")
      retries.push_back(notice->kind.value_or(""));
  }
  EXPECT_EQ(retries, std::vector<std::string>{"responseStreamDisconnected"});
}

TEST_F(HarnessCodexTurns, AMessageQueuedBehindATurnWhoseCodexDiedIsRetriedOnTheResumedThread) {
  using namespace codex_peer;
  FakeResponsesServer model({
      held(model_answer("resp_1", {assistant_message("msg_1", "Never sent.")}), 1),
      model_answer("resp_2", {assistant_message("msg_2", "Survived.")}),
  });
  use_model(model);
  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  std::int64_t first_seq = 0;
  std::optional<std::string> thread;
  run([&]() -> boost::asio::awaitable<void> {
    auto first = co_await send_message(actor, "Take your time.");
    CO_ASSERT_OK(first);
    first_seq = first.value().seq;
    thread = stored_thread();
    EXPECT_TRUE(co_await eventually([&] { return model.requests().size() == 1; }, kCodexPatience));
    CO_ASSERT_OK(co_await send_message(actor, "Then do the chores.", /*queue=*/true));
    // Codex dies in the middle of the turn; nobody asks the session for
    // anything after that.
    const auto running = processes_in(work_dir());
    EXPECT_FALSE(running.empty());
    for (int pid : running) ::kill(pid, SIGKILL);
    EXPECT_TRUE(co_await turns_reach(1)) << "the queued message never ran";
    actor.stop();
    co_await actor.wait_stopped();
  });

  const auto failed = payloads<EventPayload::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_seq, first_seq);
  EXPECT_EQ(failed[0].reason, "session process exited before the active turn completed");
  EXPECT_EQ(answers(), std::vector<std::string>{"Survived."});
  const auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(user_input_holds(bodies[1], "Then do the chores."));
  EXPECT_EQ(stored_thread(), thread) << "the new codex resumed the thread";
}

TEST_F(HarnessCodexTurns, ARolledBackTurnLeavesTheThreadAndThePage) {
  using namespace codex_peer;
  FakeResponsesServer model({
      model_answer("resp_1", {assistant_message("msg_1", "Answer one.")}),
      model_answer("resp_2", {assistant_message("msg_2", "Answer two.")}),
      model_answer("resp_3", {assistant_message("msg_3", "Answer three.")}),
  });
  use_model(model);
  auto actor = harness::spawn_harness(ioc_.get_executor(), real_codex_config());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await send_message(actor, "Question one."));
    EXPECT_TRUE(co_await turns_reach(1));
    auto second = co_await send_message(actor, "Question two.");
    CO_ASSERT_OK(second);
    EXPECT_TRUE(co_await turns_reach(2));

    using Points = support::Result<std::vector<std::int64_t>>;
    auto points = co_await ask<Points>(actor, [](support::Reply<Points> reply) {
      return harness::RollbackPoints{std::move(reply)};
    });
    CO_ASSERT_FALSE(!points || !*points);
    EXPECT_NE(std::find(points->value().begin(), points->value().end(), second.value().seq),
              points->value().end());

    using Plan = support::Result<harness::RollbackPlan>;
    const std::int64_t seen = events().back().seq;
    auto plan = co_await ask<Plan>(actor, [&](support::Reply<Plan> reply) {
      return harness::PlanRollback{second.value().seq, seen, std::move(reply)};
    });
    CO_ASSERT_FALSE(!plan);
    CO_ASSERT_OK(*plan);
    const auto* codex_plan = std::get_if<harness::CodexRollbackPlan>(&plan->value());
    CO_ASSERT_FALSE(codex_plan == nullptr);
    using Rolled = support::Result<session_log::LogEvent>;
    auto rolled = co_await ask<Rolled>(actor, [&](support::Reply<Rolled> reply) {
      return harness::RollbackTo{second.value().seq, codex_plan->to_seq, std::move(reply)};
    });
    CO_ASSERT_FALSE(!rolled);
    CO_ASSERT_OK(*rolled);
    const auto* rollback = rolled->value().payload.get_if<EventPayload::Rollback>();
    EXPECT_TRUE(rollback != nullptr && rollback->to_seq == codex_plan->to_seq);

    CO_ASSERT_OK(co_await send_message(actor, "Question three."));
    EXPECT_TRUE(co_await turns_reach(3));
    actor.stop();
    co_await actor.wait_stopped();
  });

  // The third turn continued from the first: the model saw the first
  // exchange and not the second.
  const auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string third = bodies[2].dump();
  EXPECT_TRUE(user_input_holds(bodies[2], "Question one."));
  EXPECT_NE(third.find("Answer one."), std::string::npos);
  EXPECT_FALSE(user_input_holds(bodies[2], "Question two.")) << third;
  EXPECT_EQ(third.find("Answer two."), std::string::npos) << third;

  // Read back as a transcript page: the rolled-back turn is gone.
  auto index = log_->effective_ranges();
  ASSERT_TRUE(index) << index.error();
  auto page = session_log::transcript::build_page(log_->pool(), index.value(), std::nullopt, 100);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> shown;
  for (const auto& event : page.value().events) {
    if (const auto* user = event.payload.get_if<EventPayload::UserMessage>())
      shown.push_back("user: " + text_of(user->content));
    if (const auto* reply = event.payload.get_if<EventPayload::AssistantMessage>())
      shown.push_back("assistant: " + text_of(reply->content));
    if (event.payload.get_if<EventPayload::TurnCompleted>()) shown.push_back("turn completed");
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"user: Question one.", "assistant: Answer one.",
                                             "turn completed", "user: Question three.",
                                             "assistant: Answer three.", "turn completed"}));
  EXPECT_FALSE(page.value().has_more);
  auto pending = log_->pending_codex_rollback();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending.value().has_value()) << "the rollback settled";
}

}  // namespace codex_peer_test
}  // namespace harness_test
