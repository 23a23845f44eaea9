/*
 * Checks the rollback rules of the session harness. First come the pure helpers: the point a
 * rollback keeps, the newest user message with a transcript uuid, and how a codex revert splits
 * upstream turns. Then come actor tests on a log that the fixture fills: which messages are
 * rollback points, what a plan returns, and what pending claude-rewind intent it records. Claude's
 * answer commits that intent, and a later start settles it if the answer was lost. Table rows run
 * under SCOPED_TRACE so a failure names its row. Coroutines run on the fixture's io_context, which
 * is restarted after each run so it can run again.
 */
#include "session-engine/harness/rollback.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/tests/transcript_lines.hpp"
#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"

namespace rollback_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using session_log::EventPayload;
using session_log::LogEvent;

// Upstream session id given to the config and used to locate claude's transcript; its value
// matters only as a key shared by both.
constexpr const char* kUpstream = "5d1f1b0e-claude-conversation";

EventPayload init() { return EventPayload::SessionInit{"claude-id", "model", "/work", {}}; }
// mid_turn marks a steered message sent while a turn was running; such a message is never a
// rollback point (see message 5 below).
EventPayload user(const std::string& text, bool mid_turn = false) {
  EventPayload::UserMessage message;
  message.content = text;
  message.mid_turn = mid_turn;
  return message;
}
EventPayload completed() { return EventPayload::TurnCompleted{"success"}; }
// Marks the user message at `seq` as failed, e.g. failed(7) makes message 7 a failed send that
// cannot be a rollback point.
EventPayload failed(std::int64_t seq) { return EventPayload::MessageFailed{seq, "no"}; }

// Events as a log would hold them, numbered from 1.
std::vector<LogEvent> events_of(std::vector<EventPayload> payloads) {
  std::vector<LogEvent> events;
  for (auto& payload : payloads) {
    LogEvent event;
    event.seq = static_cast<std::int64_t>(events.size()) + 1;
    event.payload = std::move(payload);
    events.push_back(std::move(event));
  }
  return events;
}

// The result is the seq of the last event that stays effective before the target message. The
// opening run of inits belongs to the head, so {init, init, a} with target 3 gives 2. With no
// init, target 1 gives 0. An init after a message is not part of the head, so target 2 gives 1. In
// the last case, Rollback{3} undoes turn b (4 and 5), so target 7 gives 3, not 5.
TEST(LatestPointBefore, KeepsTheTurnThatCompletedLastBeforeTheTarget) {
  struct Case {
    const char* name;
    std::vector<EventPayload> log;
    std::int64_t seq;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"the first message after the opening inits", {init(), init(), user("a"), completed()}, 3, 2},
      {"no opening init", {user("a"), completed(), user("b"), completed()}, 1, 0},
      {"a later message", {init(), user("a"), completed(), user("b"), completed()}, 4, 3},
      {"an init after the opening run is no head", {init(), user("a"), init(), completed()}, 2, 1},
      {"a rolled-back turn does not count",
       {init(), user("a"), completed(), user("b"), completed(), EventPayload::Rollback{3, {}},
        user("c")},
       7,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness::latest_point_before(events_of(c.log), c.seq), c.expected);
  }
}

// Events are 1 a, 2 completed, 3 b, 4 c, 5 completed. The search runs from the newest event back
// and takes the first user message whose seq is in the map. With {1, 3}, message 4 is skipped and
// u3 wins. Key 5 names a completion and is ignored, so u1 wins. Keys with no matching event give
// nothing.
TEST(LatestUserMessageUuid, TheNewestUserMessageTheMapKnows) {
  const auto events = events_of({user("a"), completed(), user("b"), user("c"), completed()});
  struct Case {
    const char* name;
    std::span<const LogEvent> list;
    harness::TranscriptIds ids;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {{1, "u1"}}, std::nullopt},
      {"empty map", events, {}, std::nullopt},
      {"the last message unknown: the one before", events, {{1, "u1"}, {3, "u3"}}, "u3"},
      {"two known: the later", events, {{1, "u1"}, {4, "u4"}}, "u4"},
      {"a non-user event under a known seq is passed over", events, {{1, "u1"}, {5, "t5"}}, "u1"},
      {"keys matching no event", events, {{9, "u9"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness::latest_user_message_uuid(c.list, c.ids), c.expected);
  }
}

// A revert is judged either by identity, when the target message names an upstream turn, or by
// counting the completed local turns before to_seq. The expected value holds every upstream id,
// the ids kept, the first id removed, and a flag that is true only in the by-identity rows.
TEST(ChooseCodexRevert, LogAndThreadMustAgreeOnTheTurnsKept) {
  // 1 init, turns opened by 2, 4 and 6, completed at 3, 5 and 7.
  const auto events =
      events_of({init(), user("a"), completed(), user("b"), completed(), user("c"), completed()});
  // Named turns carry, as text, the seq of the local message that opened them; anonymous turns
  // carry none, so only a count can place the target.
  const std::vector<harness::CodexTurn> named = {{"T1", "2"}, {"T2", "4"}, {"T3", "6"}};
  const std::vector<harness::CodexTurn> anonymous = {{"T1", {}}, {"T2", {}}, {"T3", {}}};
  const std::vector<std::string> all = {"T1", "T2", "T3"};
  struct Case {
    const char* name;
    std::optional<std::int64_t> message_seq;
    std::int64_t to_seq;
    std::vector<harness::CodexTurn> turns;
    std::optional<harness::CodexRevert> expected;
    std::string error;
    // Only the boundary errors carry InvalidRollbackTarget; the history mismatches carry no
    // refusal, so nullopt is the default.
    std::optional<harness::Refusal> refusal = std::nullopt;
  };
  // Mismatch trace: message 4 opened upstream turn T2 (index 1), but to_seq 5 leaves the local
  // turns ending at 3 and 5 before it (two turns), so the case fails. By count, to_seq 5 keeps two
  // turns and reverts from T3. to_seq 2 falls inside turn a. to_seq 7 keeps all three turns.
  const std::vector<Case> cases = {
      {"by identity", 4, 3, named, harness::CodexRevert{all, {"T1"}, "T2", true}, ""},
      {"by identity, the first turn", 2, 1, named, harness::CodexRevert{all, {}, "T1", true}, ""},
      {"identity disagrees with the local count", 4, 5, named, std::nullopt,
       "codex rollback history mismatch: the target opened upstream turn 1 but 2 turns precede it "
       "locally"},
      {"by count without a message", std::nullopt, 3, named,
       harness::CodexRevert{all, {"T1"}, "T2", false}, ""},
      {"by count when no turn names the message", 4, 5, anonymous,
       harness::CodexRevert{all, {"T1", "T2"}, "T3", false}, ""},
      {"by count from the head", std::nullopt, 1, anonymous,
       harness::CodexRevert{all, {}, "T1", false}, ""},
      {"not a turn boundary", std::nullopt, 2, anonymous, std::nullopt,
       "codex rollback target 2 is not an effective whole-turn boundary",
       harness::Refusal::InvalidRollbackTarget},
      {"removes no turn", std::nullopt, 7, anonymous, std::nullopt,
       "codex rollback target 7 does not remove any completed turn", harness::Refusal::InvalidRollbackTarget},
      {"upstream has another count",
       std::nullopt,
       3,
       {{"T1", {}}, {"T2", {}}},
       std::nullopt,
       "codex rollback history mismatch: local log has 3 effective turns but upstream has 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = harness::choose_codex_revert(events, c.message_seq, c.to_seq, c.turns);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value(), *c.expected);
    } else {
      // A failing result must give both the exact message and the refusal kind, which may be none;
      // callers branch on the refusal.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(harness::find_refusal(got.error()), c.refusal);
    }
  }
}

// Shares one log layout and helpers for the actor-level tests; each test fills the fixture's log_
// itself before building actors on it.
class Rollback : public HarnessFixture {
 protected:
  // 1 init; 2 "one" (u1); 3 completed; 4 "two" (u2); 5 steered "steer" (us);
  // 6 completed; 7 "failed" (uf), 8 its failure; 9 "three" (u3);
  // 10 completed; 11 "unmapped"; 12 completed.
  void fill_log() {
    // A null uuid leaves the event with no transcript line. Message 11 is left unmapped on
    // purpose: for claude it cannot be a rollback point, and it is not a mapped newest message
    // either.
    const std::vector<std::pair<EventPayload, const char*>> rows = {
        {init(), nullptr},      {user("one"), "u1"},         {completed(), nullptr},
        {user("two"), "u2"},    {user("steer", true), "us"}, {completed(), nullptr},
        {user("failed"), "uf"}, {failed(7), nullptr},        {user("three"), "u3"},
        {completed(), nullptr}, {user("unmapped"), nullptr}, {completed(), nullptr},
    };
    for (const auto& [payload, uuid] : rows) {
      auto appended = log_->append(std::nullopt, payload);
      ASSERT_TRUE(appended) << appended.error();
      if (uuid != nullptr) ASSERT_TRUE(log_->map_jsonl_uuid(uuid, appended.value().seq));
    }
  }

  // The rewind back to "two" went through: no intent is left pending and
  // the log ends with the rollback to seq 3, anchored at claude's "a1".
  void expect_rewind_committed() {
    // The read is a result around an optional: the outer value reports a successful read, and an
    // empty inner value means no intent is pending.
    auto row = log_->pending_claude_rewind();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row.value());
    auto events = log_->events_from(1);
    ASSERT_TRUE(events);
    const auto* rollback = events.value().back().payload.get_if<EventPayload::Rollback>();
    ASSERT_NE(rollback, nullptr);
    EXPECT_EQ(rollback->to_seq, 3);
    EXPECT_EQ(rollback->claude_anchor, "a1");
  }

  // CLAUDE_CONFIG_DIR puts claude's home under the test root. upstream_known false leaves the
  // upstream id unset, and the plan then records a transcript length of 0.
  harness::HarnessConfig config(harness::Driver driver, bool upstream_known = true) {
    auto config = claude_config(agent_);
    config.driver = driver;
    config.launch.env.emplace_back("CLAUDE_CONFIG_DIR", (root() / "home").string());
    if (upstream_known) config.upstream_session_id = kUpstream;
    return config;
  }

  // The path depends on the launch config, the work dir and kUpstream. Parent directories are
  // created so that callers can simply write the file with an ofstream.
  std::filesystem::path transcript() {
    auto path = harness::claude_transcript_path(config(harness::Driver::claude).launch, work_dir(),
                                                kUpstream);
    EXPECT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    return *path;
  }

  // Runs `body` to completion on the fixture's loop and returns its value; the restart lets later
  // run calls proceed on the same io_context.
  template <class T>
  T run_for(std::function<boost::asio::awaitable<T>()> body) {
    std::optional<T> out;
    run([&]() -> boost::asio::awaitable<void> { out.emplace(co_await body()); });
    ioc_.restart();
    return std::move(*out);
  }

  // Plans on `actor`, then stops the claude process a claude plan starts.
  support::Result<harness::RollbackPlan> plan_on(harness::HarnessActor& actor, std::int64_t seq,
                                                 std::optional<std::int64_t> last_seen) {
    return run_for<support::Result<harness::RollbackPlan>>(
        [&]() -> boost::asio::awaitable<support::Result<harness::RollbackPlan>> {
          auto plan = co_await actor.plan_rollback(seq, last_seen);
          co_await actor.stop_process("test over");
          co_return plan;
        });
  }

  // An agent with an empty script, used only so claude_config has a program to name; tests that
  // need real answers build their own ScriptedAgent.
  ScriptedAgent agent_{root(), "claude", json::array()};
};

// From the fixture log, claude keeps 2, 4 and 9. It drops 5 (steered), 7 (failed) and 11 (no
// transcript uuid); events 3, 6, 8, 10 and 12 are not user messages. Codex ignores the uuid map,
// so 11 counts too.
TEST_F(Rollback, PointsAreEffectiveUnfailedMessagesSentBetweenTurns) {
  fill_log();
  struct Case {
    const char* name;
    harness::Driver driver;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"claude: only messages tied to a transcript line", harness::Driver::claude, {2, 4, 9}},
      {"codex: the map plays no part", harness::Driver::codex, {2, 4, 9, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::HarnessActor actor(config(c.driver), ioc_.get_executor());
    auto points = run_for<support::Result<std::vector<std::int64_t>>>(
        [&] { return actor.rollback_points(); });
    ASSERT_TRUE(points) << points.error();
    EXPECT_EQ(points.value(), c.expected);
  }
}

// Without any map_jsonl_uuid call, a claude log offers no points, and a plan on message 1 fails
// with the same message an invalid target gets.
TEST_F(Rollback, AClaudeSessionWithoutTranscriptIdsHasNoPoints) {
  ASSERT_TRUE(log_->append(std::nullopt, user("one")));
  ASSERT_TRUE(log_->append(std::nullopt, completed()));
  harness::HarnessActor actor(config(harness::Driver::claude), ioc_.get_executor());
  auto points =
      run_for<support::Result<std::vector<std::int64_t>>>([&] { return actor.rollback_points(); });
  ASSERT_TRUE(points);
  EXPECT_TRUE(points.value().empty());
  auto plan = plan_on(actor, 1, std::nullopt);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "message 1 is not a rollback point");
}

TEST_F(Rollback, APlanChecksTheTargetAndTheClientsView) {
  fill_log();
  // Two lines of fixed bytes; their byte count is the transcript length that a claude plan records
  // alongside its intent.
  const std::string written = "{\"type\":\"summary\"}\n{\"type\":\"summary\"}\n";
  std::ofstream(transcript()) << written;
  using Plan = harness::RollbackPlan;
  struct Case {
    const char* name;
    harness::Driver driver;
    bool upstream_known;
    std::int64_t message_seq;
    std::optional<std::int64_t> last_seen;
    std::optional<Plan> expected;
    std::string error;
    std::optional<harness::Refusal> refusal = std::nullopt;
    // The intent expected in the log after the case: only successful claude plans leave one,
    // holding the kept seq and the transcript length.
    std::optional<session_log::PendingClaudeRewind> row;
  };
  const auto offset = static_cast<std::int64_t>(written.size());
  const auto claude = harness::Driver::claude;
  const auto codex = harness::Driver::codex;
  // Trace for the first case: message 4 maps to u2 and the newest mapped user message is u3 (11
  // has no uuid), so the plan is {u2, u3}; the point before 4 is 3. A last_seen of 10 fails
  // because message 11 came later, while 11 passes.
  const std::vector<Case> cases = {
      {"claude: a point",
       claude,
       true,
       4,
       std::nullopt,
       Plan(harness::ClaudeRewindPlan{"u2", "u3"}),
       "",
       {},
       session_log::PendingClaudeRewind{3, offset}},
      {"claude: the client saw the newest message",
       claude,
       true,
       2,
       11,
       Plan(harness::ClaudeRewindPlan{"u1", "u3"}),
       "",
       {},
       session_log::PendingClaudeRewind{1, offset}},
      {"claude: no upstream id, no transcript length",
       claude,
       false,
       9,
       std::nullopt,
       Plan(harness::ClaudeRewindPlan{"u3", "u3"}),
       "",
       {},
       session_log::PendingClaudeRewind{8, 0}},
      {"a message sent after the client's view", claude, true, 4, 10, std::nullopt,
       "a message was sent after the last one this client has seen", harness::Refusal::RollbackRefused},
      {"a steered message", claude, true, 5, std::nullopt, std::nullopt,
       "message 5 is not a rollback point", harness::Refusal::InvalidRollbackTarget},
      {"a failed message", claude, true, 7, std::nullopt, std::nullopt,
       "message 7 is not a rollback point", harness::Refusal::InvalidRollbackTarget},
      {"claude: a message without a transcript id", claude, true, 11, std::nullopt, std::nullopt,
       "message 11 is not a rollback point", harness::Refusal::InvalidRollbackTarget},
      {"not a user message", claude, true, 3, std::nullopt, std::nullopt,
       "message 3 is not a rollback point", harness::Refusal::InvalidRollbackTarget},
      {"codex: the first message keeps the opening init", codex, true, 2, std::nullopt,
       Plan(harness::CodexRollbackPlan{1}), ""},
      {"codex: a later message keeps the turns before it", codex, true, 11, 11,
       Plan(harness::CodexRollbackPlan{10}), ""},
      {"codex: conflict", codex, true, 2, 9, std::nullopt,
       "a message was sent after the last one this client has seen", harness::Refusal::RollbackRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no intent, so a row left by an earlier case cannot pass for this
    // one's.
    ASSERT_TRUE(log_->clear_pending_claude_rewind());
    harness::HarnessActor actor(config(c.driver, c.upstream_known), ioc_.get_executor());
    auto plan = plan_on(actor, c.message_seq, c.last_seen);
    if (c.expected) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan.value(), *c.expected);
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error);
      EXPECT_EQ(harness::find_refusal(plan.error()), c.refusal);
    }
    auto row = log_->pending_claude_rewind();
    ASSERT_TRUE(row);
    EXPECT_EQ(row.value(), c.row);
  }
}

// Planning 9 and then 4 without an answer leaves only the second intent, whose kept seq is 3
// rather than 8.
TEST_F(Rollback, ANewerClaudePlanReplacesAnUnansweredOne) {
  fill_log();
  harness::HarnessActor actor(config(harness::Driver::claude, false), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await actor.plan_rollback(9, {}));
    EXPECT_TRUE(co_await actor.plan_rollback(4, {}));
    co_await actor.stop_process("test over");
  });
  ioc_.restart();
  auto row = log_->pending_claude_rewind();
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(row.value()->to_seq, 3);
}

// The plan's durable intent outlives the actor: when the rewind's answer is
// lost (the daemon went down), the next start reads claude's transcript past
// the recorded length and settles the rollback.
TEST_F(Rollback, AClaudeRewindWhoseAnswerWasLostSettlesAtTheNextStart) {
  fill_log();
  const auto path = transcript();
  // One line is written before planning, so the intent records its length and the settling start
  // reads only what comes after it.
  std::ofstream(path) << "{\"type\":\"summary\"}\n";
  {
    harness::HarnessActor planner(config(harness::Driver::claude), ioc_.get_executor());
    // last_seen 11 is the newest message, so the conflict check passes and the intent is written
    // before the planner is destroyed.
    auto plan = plan_on(planner, 4, 11);
    ASSERT_TRUE(plan) << plan.error();
  }  // gone before any answer
  // Claude's rewound marker, appended past the recorded length; reading it at start is what
  // commits the rollback to seq 3 with no live answer.
  std::ofstream(path, std::ios::app)
      << json{{"type", "last-prompt"}, {"lastPrompt", "two"}, {"rewound", true}, {"leafUuid", "u1"}}
             .dump()
      << "\n";

  harness::HarnessActor actor(config(harness::Driver::claude), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await actor.start_process());
    co_await actor.stop_process("test over");
  });
  ioc_.restart();
  auto row = log_->pending_claude_rewind();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row.value().has_value());
  auto events = log_->events_from(1);
  ASSERT_TRUE(events);
  const auto* rollback = events.value().back().payload.get_if<EventPayload::Rollback>();
  ASSERT_NE(rollback, nullptr);
  EXPECT_EQ(rollback->to_seq, 3);
  auto points =
      run_for<support::Result<std::vector<std::int64_t>>>([&] { return actor.rollback_points(); });
  ASSERT_TRUE(points);
  // After rolling back to 3, messages 4 to 12 are no longer effective, so only message 2 is left
  // as a point.
  EXPECT_EQ(points.value(), std::vector<std::int64_t>{2});
}

// A claude that answers its start and then rewinds as asked, to the
// assistant message "a1".
json rewinding_claude() {
  // The answer is written after the second control request is read. "$request_id", as in
  // claude_script::reply, answers the request read last.
  const json rewound = {{"type", "control_response"},
                        {"response",
                         {{"subtype", "success"},
                          {"request_id", "$request_id"},
                          {"response", {{"rewound", true}, {"precedingAssistantUuid", "a1"}}}}}};
  return json::array({{{"read_until", {{"type", "control_request"}}}},
                      {{"read_until", {{"type", "control_request"}}}},
                      {{"write", rewound}}});
}

// The whole of a claude rollback through the actor's messages: the plan
// records the intent, the rewind goes to claude through a control request,
// and claude's answer commits the rollback and clears the intent.
TEST_F(Rollback, AClaudeRollbackFromPlanToCommittedRewind) {
  fill_log();
  ScriptedAgent agent(root(), "claude-rewinding", rewinding_claude());
  auto cfg = config(harness::Driver::claude);
  cfg.launch.program = agent.program().string();
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(cfg));
  std::optional<session_log::PendingClaudeRewind> intent;
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await ensure_started(actor));
    auto planning = actor.ask<support::Result<harness::RollbackPlan>>(
        [](auto reply) { return harness::PlanRollback{4, 12, std::move(reply)}; }, kWaitLimit);
    auto planned = co_await std::move(planning);
    EXPECT_TRUE(planned && planned.value());
    if (!planned || !planned.value()) co_return;
    const auto* plan = std::get_if<harness::ClaudeRewindPlan>(&planned.value().value());
    EXPECT_NE(plan, nullptr);
    if (plan == nullptr) co_return;
    auto row = log_->pending_claude_rewind();
    // The intent is copied while the rewind is still pending, before claude's answer clears it.
    if (row && row.value()) intent = *row.value();

    auto answer = co_await ask_rewind(actor, *plan);
    // Two layers: the outer result is the ask reaching the actor, and the inner one is claude's
    // own answer, whose error is printed in full.
    EXPECT_TRUE(answer && answer.value()) << (answer && !answer.value() ? answer.value().error().full() : "");

    auto listing = actor.ask<support::Result<std::vector<std::int64_t>>>(
        [](auto reply) { return harness::RollbackPoints{std::move(reply)}; }, kWaitLimit);
    auto points = co_await std::move(listing);
    EXPECT_TRUE(points && points.value());
    if (points && points.value()) EXPECT_EQ(points.value().value(), std::vector<std::int64_t>{2});
    actor.stop();
    co_await actor.wait_stopped();
  });
  // The kept seq is 3, and the length is 0 because no transcript file was written in this test.
  EXPECT_EQ(intent, (session_log::PendingClaudeRewind{3, 0}));
  const auto lines = agent.runs().at(0).stdin_values();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["request"]["subtype"], "rewind_conversation");
  EXPECT_EQ(lines[1]["request"].dump().find("u2") != std::string::npos, true);
  EXPECT_EQ(lines[1]["request"].dump().find("u3") != std::string::npos, true);
  expect_rewind_committed();
}

// A plan made while no claude runs starts one before it records its intent:
// the start settles intents whose answer was lost, and must not take this
// one for such an intent before its rewind has even been sent.
TEST_F(Rollback, AClaudeRollbackPlannedWithoutARunningProcessCommits) {
  fill_log();
  ScriptedAgent agent(root(), "claude-idle-rewind", rewinding_claude());
  auto cfg = config(harness::Driver::claude);
  cfg.launch.program = agent.program().string();
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(cfg));
  // Stays empty if the ask itself fails, which the assertion below reports as no answer.
  std::optional<support::Result<json>> answer;
  run([&]() -> boost::asio::awaitable<void> {
    auto planning = actor.ask<support::Result<harness::RollbackPlan>>(
        [](auto reply) { return harness::PlanRollback{4, 12, std::move(reply)}; }, kWaitLimit);
    auto planned = co_await std::move(planning);
    EXPECT_TRUE(planned && planned.value());
    const auto* plan = planned && planned.value()
                           ? std::get_if<harness::ClaudeRewindPlan>(&planned.value().value())
                           : nullptr;
    if (plan != nullptr) {
      auto asked = co_await ask_rewind(actor, *plan);
      if (asked) answer = std::move(asked).value();
    }
    actor.stop();
    co_await actor.wait_stopped();
  });
  ASSERT_TRUE(answer) << "the rewind got no answer";
  EXPECT_TRUE(answer->has_value()) << answer->error().full();
  // One process, started by the plan, took both the start and the rewind.
  ASSERT_EQ(agent.runs().size(), 1u);
  const auto lines = agent.runs().at(0).stdin_values();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1]["request"]["subtype"], "rewind_conversation");
  expect_rewind_committed();
}

// Points and plans first import what claude already wrote to its transcript;
// a codex session's rollout is not caught up with.
TEST_F(Rollback, PointsAndPlansCatchUpWithTheTranscriptFirst) {
  // The watched file holds one claude user line, which an import records as message 1 in an
  // otherwise empty log.
  const auto file = root() / "followed.jsonl";
  std::ofstream(file) << claude::testing::transcript_user_line("t1", "from the transcript");
  for (const auto driver : {harness::Driver::codex, harness::Driver::claude}) {
    for (const bool plan : {false, true}) {
      SCOPED_TRACE(std::string(driver == harness::Driver::claude ? "claude" : "codex") +
                   (plan ? ", plan" : ", points"));
      // Each pass gets a fresh scratch log, so an import in one pass cannot add points to the
      // next.
      auto scratch = session_log::store::open_scratch(session_id_);
      ASSERT_TRUE(scratch);
      auto cfg = config(driver);
      cfg.log = scratch.value();
      harness::HarnessActor actor(std::move(cfg), ioc_.get_executor());
      actor.start_watcher(file, std::chrono::seconds(1), false, true);
      // Only claude catches up, so for codex the log stays empty: no points, and the plan on
      // message 1 fails.
      const bool imported = driver == harness::Driver::claude;
      if (plan) {
        auto planned = plan_on(actor, 1, std::nullopt);
        EXPECT_EQ(planned.has_value(), imported);
      } else {
        auto points = run_for<support::Result<std::vector<std::int64_t>>>(
            [&] { return actor.rollback_points(); });
        ASSERT_TRUE(points);
        EXPECT_EQ(points.value(),
                  imported ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{});
      }
    }
  }
}

}  // namespace
}  // namespace rollback_test
