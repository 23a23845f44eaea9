// The real claude run by the session actor, offline against a fake model
// server, driven through the actor's messages alone: the start, turns with
// tools, approvals both ways, an interrupt, a rewind, a model change, and a
// later process resuming the conversation; nothing is left running once the
// actor stops.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>

#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-engine/harness/tests/peer/claude_turns.hpp"
#include "job/tests/helpers.hpp"
#include "job/tests/peer_program.hpp"
#include "session-log/transcript_page.hpp"

namespace harness_test {
namespace {

using nlohmann::json;
using namespace claude_turns;

class HarnessPeer : public HarnessFixture {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    program_ = claude.program.string();
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  harness::HarnessConfig real_claude_config() {
    ScriptedAgent unused(root(), "unused", json::array());
    auto config = claude_config(unused);
    std::filesystem::create_directories(root() / "home");
    std::filesystem::create_directories(root() / "config");
    config.launch.program = *program_;
    config.launch.anthropic_env.clear_inherited = true;
    config.launch.anthropic_env.base_url = server_.base_url();
    config.launch.anthropic_env.api_key = "sk-fake";
    config.launch.env = {{"HOME", (root() / "home").string()},
                         {"CLAUDE_CONFIG_DIR", (root() / "config").string()},
                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    return config;
  }

  // Runs `body` as `run` does, with room for several turns of the real claude.
  void run_turns(std::function<boost::asio::awaitable<void>()> body) {
    support::testing::spawn_checked(ioc_, body());
    support::testing::run_bounded(ioc_, 2, std::chrono::seconds(240));
    ioc_.restart();
  }

  // A new actor for the session, and a live listener attached before it runs.
  std::pair<Actor, Live> spawn(harness::HarnessConfig config) {
    auto object = std::make_unique<harness::HarnessActor>(std::move(config), ioc_.get_executor());
    auto live = object->subscribe_live();
    return {support::spawn_actor(ioc_.get_executor(), std::move(object)), std::move(live)};
  }

  // The process groups of the agent processes now running in the session's
  // directory.
  std::set<int> agent_groups() {
    std::set<int> groups;
    for (int pid : processes_in(work_dir())) {
      if (const int group = ::getpgid(pid); group > 0) groups.insert(group);
    }
    return groups;
  }

  // The session's `claude_session_id` in the catalog.
  std::optional<std::string> stored_upstream_id() {
    auto row = session_log::catalog::session(*catalog_, session_id_);
    EXPECT_TRUE(row && row.value());
    return row && row.value() ? row.value()->claude_session_id : std::nullopt;
  }

  // The tags of the logged events of one turn (from `from_seq`, below
  // `to_seq`) that a client draws, in log order.
  std::vector<std::string> turn_tags(std::int64_t from_seq, std::int64_t to_seq) {
    static const std::set<std::string_view> drawn = {
        "user_message",    "assistant_message", "tool_result",   "approval_requested",
        "approval_decided", "turn_completed",   "interrupted",   "settings_changed"};
    std::vector<std::string> tags;
    auto events = log_->events_from(from_seq);
    EXPECT_TRUE(events);
    if (!events) return tags;
    for (const auto& event : events.value()) {
      if (event.seq >= to_seq) break;
      if (drawn.count(event.payload.tag()) != 0) tags.emplace_back(event.payload.tag());
    }
    return tags;
  }

  std::optional<std::string> program_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic server_{server_io_};
  std::thread server_thread_;
};

TEST_F(HarnessPeer, ClaudeAnswersTheStartAndNothingOutlivesTheActor) {
  auto actor_object = std::make_unique<harness::HarnessActor>(real_claude_config(), ioc_.get_executor());
  auto live = actor_object->subscribe_live();
  auto actor = support::spawn_actor(ioc_.get_executor(), std::move(actor_object));
  std::set<int> running;
  run_turns([&]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor, 60s);
    CO_ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(cells_->process_running.load());
    // claude's answer to `initialize` reaches the live listeners.
    bool initialized = false;
    const bool answered = co_await eventually(
        [&] {
          for (auto update = live.try_recv(); update.has_value(); update = live.try_recv()) {
            const auto* response = std::get_if<claude::ControlResponseEvent>(&update->event);
            if (response != nullptr && response->response->value("request_id", "") == "init-1") {
              initialized = response->response->value("subtype", "") == "success";
              return true;
            }
          }
          return false;
        },
        60s);
    EXPECT_TRUE(answered) << "claude never answered initialize";
    EXPECT_TRUE(initialized) << "claude refused initialize";
    running = processes_in(work_dir());
    actor.stop();
    co_await actor.wait_stopped();
  });
  EXPECT_FALSE(running.empty()) << "no agent process was seen running";
  EXPECT_FALSE(cells_->process_running.load());
  // The group is killed when the actor stops.
  expect_all_gone(running);
}

// Fails the test for every group of `groups` that still has a member after a
// bound: the actor kills the agent's whole group when it stops.
void expect_groups_gone(const std::set<int>& groups) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (int group : groups) {
    while (group_alive(group) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(group_alive(group)) << "process group " << group << " outlived the actor";
  }
}

bool allow_all(const std::string&) { return true; }

TEST_F(HarnessPeer, ToolTurnsAreLoggedBeforeTheyGoLiveAndAResumedProcessContinuesTheConversation) {
  const std::string write_text = std::string("please ") + claude_test::kWriteFile;
  const std::string present_text = std::string("show it ") + claude_test::kPresent;
  TurnSeen wrote, presented;
  std::set<int> groups;
  {
    auto [actor, live] = spawn(real_claude_config());
    run_turns([&, &actor = actor, &live = live]() -> boost::asio::awaitable<void> {
      auto started = co_await ensure_started(actor, 60s);
      CO_ASSERT_OK(started);
      TurnPlan wrote_plan{write_text, allow_all, std::nullopt, false};
      wrote = co_await run_turn(actor, live, *log_, std::move(wrote_plan));
      TurnPlan presented_plan{present_text, allow_all, std::nullopt, false};
      presented = co_await run_turn(actor, live, *log_, std::move(presented_plan));
      groups = agent_groups();
      actor.stop();
      co_await actor.wait_stopped();
    });
  }
  EXPECT_FALSE(groups.empty()) << "no agent process was seen running";
  expect_groups_gone(groups);

  // The shell call was asked about, allowed and run; the model saw its result.
  EXPECT_EQ(wrote.asked, std::vector<std::string>{"Bash"});
  EXPECT_EQ(wrote.result, "success");
  EXPECT_EQ(wrote.texts, std::vector<std::string>{"done"});
  std::ifstream written(work_dir() / "written.txt");
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "written");
  // Each update reached the listener after its record was in the log.
  EXPECT_EQ(wrote.ahead_of_log, std::vector<std::string>{});
  EXPECT_EQ(presented.ahead_of_log, std::vector<std::string>{});
  // The log holds the turn in the order it happened.
  EXPECT_EQ(turn_tags(wrote.message_seq, presented.message_seq),
            (std::vector<std::string>{"user_message", "assistant_message", "approval_requested",
                                      "approval_decided", "tool_result", "assistant_message",
                                      "turn_completed"}));

  // The in-process presentation tool answered claude, which went on.
  EXPECT_EQ(presented.result, "success");
  EXPECT_EQ(presented.texts, std::vector<std::string>{"done"});
  auto events = log_->events_from(presented.message_seq);
  ASSERT_TRUE(events);
  const session_log::EventPayload::ToolResult* shown = nullptr;
  for (const auto& event : events.value()) {
    const auto* result = event.payload.get_if<session_log::EventPayload::ToolResult>();
    if (result != nullptr && result->tool_use_id.rfind("toolu_present_", 0) == 0) shown = result;
  }
  ASSERT_NE(shown, nullptr) << "no result of the presentation tool was logged";
  EXPECT_FALSE(shown->is_error) << shown->output;
  EXPECT_NE(shown->output.find("\"presented\":true"), std::string::npos) << shown->output;

  // A new actor resumes claude's conversation under the id it recorded; the
  // model is sent the earlier turns with the new one.
  const auto upstream = stored_upstream_id();
  ASSERT_TRUE(upstream);
  auto config = real_claude_config();
  config.upstream_session_id = upstream;
  const std::string again_text = std::string("once more ") + claude_test::kEcho;
  TurnSeen again;
  {
    auto [actor, live] = spawn(std::move(config));
    run_turns([&, &actor = actor, &live = live]() -> boost::asio::awaitable<void> {
      TurnPlan again_plan{again_text, allow_all, std::nullopt, false};
      again = co_await run_turn(actor, live, *log_, std::move(again_plan));
      groups = agent_groups();
      actor.stop();
      co_await actor.wait_stopped();
    });
  }
  expect_groups_gone(groups);
  EXPECT_EQ(again.result, "success");
  EXPECT_GT(again.message_seq, presented.message_seq);
  const auto exchanges = server_.exchanges();
  const auto* request = turn_request(exchanges, again_text, again.sent_at);
  ASSERT_NE(request, nullptr) << "the resumed turn never reached the model";
  EXPECT_NE(conversation_text(*request).find(write_text), std::string::npos)
      << "the resumed turn lacks the first turn";
  EXPECT_NE(conversation_text(*request).find(present_text), std::string::npos)
      << "the resumed turn lacks the second turn";
  EXPECT_EQ(stored_upstream_id(), upstream);
}

// The last tool result a request carries to the model; null when its last
// message holds none.
json last_tool_result(const claude_test::Exchange& exchange) {
  const auto& messages = exchange.body.value("messages", json::array());
  if (messages.empty() || !messages.back().value("content", json()).is_array()) return nullptr;
  json found = nullptr;
  for (const auto& block : messages.back()["content"]) {
    if (block.value("type", "") == "tool_result") found = block;
  }
  return found;
}

// Asks the actor to have claude switch to `model`; gives claude's answer.
boost::asio::awaitable<std::optional<support::Result<json>>> switch_model(const Actor& actor,
                                                                          std::string model) {
  auto switching = actor.ask<support::Result<json>>(
      [&](support::Reply<support::Result<json>> reply) {
        claude::OutgoingMessage request =
            claude::OutgoingControlRequest{"set-model-1", claude::SetModelRequest{model}};
        return harness::ControlRpc{harness::control_purpose::SwitchModel{model}, "set-model-1",
                                   std::move(request), std::chrono::steady_clock::now() + 30s,
                                   std::move(reply)};
      },
      40s);
  auto answer = co_await std::move(switching);
  if (!answer) co_return std::nullopt;
  co_return std::move(answer).value();
}

TEST_F(HarnessPeer, ApprovalsAnsweredBothWaysAndAModelChangeBetweenTurns) {
  const std::string denied_text = std::string("first ") + claude_test::kWriteFile;
  const std::string allowed_text = std::string("second ") + claude_test::kWriteFile;
  const std::string reason = "not in this session";
  const std::string other_model = "claude-fake-other";
  TurnSeen denied, allowed;
  bool written_after_denial = true;
  std::optional<support::Result<json>> switched;
  auto [actor, live] = spawn(real_claude_config());
  run_turns([&, &actor = actor, &live = live]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor, 60s);
    CO_ASSERT_OK(started);
    TurnPlan deny{denied_text, [](const std::string&) { return false; }, reason, false};
    denied = co_await run_turn(actor, live, *log_, std::move(deny));
    written_after_denial = std::filesystem::exists(work_dir() / "written.txt");
    switched = co_await switch_model(actor, other_model);
    TurnPlan allowed_plan{allowed_text, allow_all, std::nullopt, false};
    allowed = co_await run_turn(actor, live, *log_, std::move(allowed_plan));
    actor.stop();
    co_await actor.wait_stopped();
  });
  const auto exchanges = server_.exchanges();

  // Denied: the command did not run, and the model was told why.
  EXPECT_EQ(denied.asked, std::vector<std::string>{"Bash"});
  EXPECT_EQ(denied.result, "success");
  EXPECT_FALSE(written_after_denial) << "the denied command ran";
  json told = nullptr;
  for (const auto& exchange : exchanges) {
    if (exchange.arrived < denied.sent_at || exchange.arrived > allowed.sent_at) continue;
    if (auto result = last_tool_result(exchange); !result.is_null()) told = result;
  }
  ASSERT_FALSE(told.is_null()) << "the model never saw the denied call's result";
  EXPECT_EQ(told.value("is_error", false), true) << told.dump();
  EXPECT_NE(told.dump().find(reason), std::string::npos) << told.dump();

  // The new model was taken, recorded, and used for the next turn's request.
  ASSERT_TRUE(switched) << "the model change got no answer";
  EXPECT_TRUE(switched->has_value()) << switched->error().full();
  EXPECT_EQ(turn_tags(denied.message_seq, allowed.message_seq).back(), "settings_changed");
  const auto* before = turn_request(exchanges, denied_text, denied.sent_at);
  const auto* after = turn_request(exchanges, allowed_text, allowed.sent_at);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(before->body.value("model", ""), other_model);
  EXPECT_EQ(after->body.value("model", ""), other_model);

  // Allowed: the command ran and its output went back to the model.
  EXPECT_EQ(allowed.asked, std::vector<std::string>{"Bash"});
  EXPECT_EQ(allowed.result, "success");
  EXPECT_TRUE(std::filesystem::exists(work_dir() / "written.txt")) << "the allowed command did not run";

  // Both decisions are in the log, in order, the denial with its reason.
  std::vector<std::pair<std::string, std::optional<std::string>>> decided;
  auto events = log_->events_from(1);
  ASSERT_TRUE(events);
  for (const auto& event : events.value()) {
    if (const auto* d = event.payload.get_if<session_log::EventPayload::ApprovalDecided>()) {
      decided.emplace_back(d->behavior, d->message);
    }
  }
  EXPECT_EQ(decided, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                         {"deny", reason}, {"allow", std::nullopt}}));
}

TEST_F(HarnessPeer, AnInterruptEndsASlowTurnAndTheNextTurnRuns) {
  const std::string slow_text = std::string("take your time ") + claude_test::kSlow;
  const std::string next_text = std::string("then ") + claude_test::kEcho;
  TurnSeen slow, next;
  auto [actor, live] = spawn(real_claude_config());
  run_turns([&, &actor = actor, &live = live]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor, 60s);
    CO_ASSERT_OK(started);
    TurnPlan slow_plan{slow_text, allow_all, std::nullopt, true};
    slow = co_await run_turn(actor, live, *log_, std::move(slow_plan));
    TurnPlan next_plan{next_text, allow_all, std::nullopt, false};
    next = co_await run_turn(actor, live, *log_, std::move(next_plan));
    actor.stop();
    co_await actor.wait_stopped();
  });
  EXPECT_TRUE(slow.interrupted);
  EXPECT_EQ(slow.result, "error_during_execution");
  EXPECT_EQ(slow.ahead_of_log, std::vector<std::string>{});
  const auto tags = turn_tags(slow.message_seq, next.message_seq);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "turn_completed"), tags.end());
  // The same process goes on with the next turn.
  EXPECT_EQ(next.result, "success");
  ASSERT_EQ(next.texts.size(), 1u);
  EXPECT_EQ(next.texts[0].rfind("heard: ", 0), 0u) << next.texts[0];
}

TEST_F(HarnessPeer, ARewindToTheFirstTurnIsWhereTheThirdTurnContinues) {
  const std::string one = std::string("one ") + claude_test::kEcho;
  const std::string two = std::string("two ") + claude_test::kEcho;
  const std::string three = std::string("three ") + claude_test::kEcho;
  TurnSeen first, second, third;
  std::optional<support::Result<json>> rewound;
  auto [actor, live] = spawn(real_claude_config());
  run_turns([&, &actor = actor, &live = live]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor, 60s);
    CO_ASSERT_OK(started);
    TurnPlan first_plan{one, allow_all, std::nullopt, false};
    first = co_await run_turn(actor, live, *log_, std::move(first_plan));
    TurnPlan second_plan{two, allow_all, std::nullopt, false};
    second = co_await run_turn(actor, live, *log_, std::move(second_plan));
    // Back to before the second message, as a client does it: the plan,
    // then the rewind it names.
    auto planning = actor.ask<support::Result<harness::RollbackPlan>>(
        [seq = second.message_seq](auto reply) {
          return harness::PlanRollback{seq, std::nullopt, std::move(reply)};
        },
        30s);
    auto planned = co_await std::move(planning);
    CO_ASSERT_TRUE(planned);
    if (!planned.value()) {
      ADD_FAILURE() << "no plan: " << planned.value().error().full();
      co_return;
    }
    const auto* plan = std::get_if<harness::ClaudeRewindPlan>(&planned.value().value());
    CO_ASSERT_TRUE(plan != nullptr);
    auto answer = co_await ask_rewind(actor, *plan, 30s);
    if (answer) rewound = std::move(answer).value();
    TurnPlan third_plan{three, allow_all, std::nullopt, false};
    third = co_await run_turn(actor, live, *log_, std::move(third_plan));
    actor.stop();
    co_await actor.wait_stopped();
  });
  ASSERT_TRUE(rewound) << "the rewind got no answer";
  ASSERT_TRUE(rewound->has_value()) << rewound->error().full();
  EXPECT_EQ(first.result, "success");
  EXPECT_EQ(second.result, "success");
  EXPECT_EQ(third.result, "success");

  // The model is sent the first turn and the third, not the second.
  const auto exchanges = server_.exchanges();
  const auto* request = turn_request(exchanges, three, third.sent_at);
  ASSERT_NE(request, nullptr);
  const std::string sent = conversation_text(*request);
  EXPECT_NE(sent.find(one), std::string::npos) << sent;
  EXPECT_EQ(sent.find(two), std::string::npos) << sent;

  // The page a client reads has lost the second turn.
  auto index = log_->effective_ranges();
  ASSERT_TRUE(index) << index.error();
  auto page = session_log::transcript::build_page(log_->pool(), index.value(), std::nullopt, 1000);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> said;
  for (const auto& event : page.value().events) {
    if (const auto* user = event.payload.get_if<session_log::EventPayload::UserMessage>()) {
      said.push_back(user->content->is_string() ? user->content->get<std::string>() : user->content->dump());
    }
    if (const auto* reply = event.payload.get_if<session_log::EventPayload::AssistantMessage>()) {
      EXPECT_EQ(reply->content->dump().find(two), std::string::npos) << "the answer to the rolled-back turn";
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{one, three}));
}

// Not a check: prints how long a turn takes outside the model server, from
// the send message to the first text at a live listener, split at the model
// request's arrival and at its answer.
TEST_F(HarnessPeer, FiguresOfTheTimeATurnSpendsOutsideTheModel) {
  constexpr int kTurns = 5;
  std::vector<TurnSeen> turns;
  std::vector<std::string> texts;
  for (int i = 0; i < kTurns; ++i) texts.push_back("turn " + std::to_string(i) + " " + claude_test::kEcho);
  auto [actor, live] = spawn(real_claude_config());
  run_turns([&, &actor = actor, &live = live]() -> boost::asio::awaitable<void> {
    auto started = co_await ensure_started(actor, 60s);
    CO_ASSERT_OK(started);
    for (const auto& text : texts) {
      TurnPlan plan{text, allow_all, std::nullopt, false};
      turns.push_back(co_await run_turn(actor, live, *log_, std::move(plan)));
    }
    actor.stop();
    co_await actor.wait_stopped();
  });
  ASSERT_EQ(turns.size(), texts.size());
  const auto exchanges = server_.exchanges();
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto& turn = turns[i];
    const auto* request = turn_request(exchanges, texts[i], turn.sent_at);
    ASSERT_NE(request, nullptr) << texts[i];
    ASSERT_TRUE(request->answered);
    ASSERT_TRUE(turn.first_text_at) << "no text reached the listener: " << texts[i];
    const auto taken = turn.taken_at - turn.sent_at;
    const auto to_request = request->arrived - turn.sent_at;
    const auto in_server = *request->answered - request->arrived;
    const auto to_listener = *turn.first_text_at - *request->answered;
    const auto total = *turn.first_text_at - turn.sent_at;
    std::cout << "[ figure ] turn " << i + 1 << ": send->taken " << ms(taken) << " ms, send->request " << ms(to_request)
              << " ms, in server " << ms(in_server) << " ms, answer->live text " << ms(to_listener)
              << " ms, send->live text " << ms(total) << " ms, outside the server "
              << ms(total - in_server) << " ms\n";
  }
}

}  // namespace
}  // namespace harness_test
