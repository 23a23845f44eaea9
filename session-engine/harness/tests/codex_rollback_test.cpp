/*
 * Tests rolling back a codex session's log together with its upstream thread. The first test
 * drives revert_codex_thread with stubbed thread access over a table of outcomes. A rollback
 * commits only when relisting the turns proves the revert worked. Otherwise a durable intent
 * (target seq, turns before, turns expected after) stays in the log, and the process is stopped so
 * that the next start reconciles it. Further tests cover rollback_to refusals, the full path
 * through a scripted app-server where a lost revert is settled on the next start, and threads
 * without paginated history.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "session-engine/harness/rollback.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/titles.hpp"

namespace codex_rollback_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using session_log::EventPayload;

// How the stubbed thread/revert behaves: it answers with the case's result, fails, or hangs until
// the actor's delivery bound ends the wait.
enum class Revert { answers, fails, never_answers };
// What the listing after the revert returns: only the kept turn, both turns again, or an error.
enum class Relisting { reverted, unchanged, fails };

// The defaults describe a rollback that commits; each row overrides only what differs.
struct Case {
  const char* name;
  Revert revert = Revert::answers;
  Relisting relisting = Relisting::reverted;
  json result = json::object();  // the revert's answer
  bool earlier_intent = false;   // a row left by an earlier rollback
  bool first_listing_fails = false;
  std::string error;  // empty: the rollback commits
  // Whether a pending rollback intent is still in the log after the call.
  bool intent_stays = false;
  // Whether the actor's process generation changed, meaning it stopped the process.
  bool process_stopped = false;
};

class CodexRollback : public HarnessFixture {
 protected:
  // 1 init; the turn opened by 2 completed at 3; the one opened by 4 at 5.
  void fill_log() {
    // The turn opened by seq 2 and the one opened by seq 4 are the turns that the stubbed listings
    // call T1 and T2.
    const std::vector<EventPayload> rows = {
        EventPayload::SessionInit{"thr", "model", "/work", {}},
        EventPayload::UserMessage{json("a")},
        EventPayload::TurnCompleted{"success"},
        EventPayload::UserMessage{json("b")},
        EventPayload::TurnCompleted{"success"},
    };
    // Each row is appended with no explicit first argument, so the log assigns seqs 1 to 5 in
    // order.
    for (const auto& payload : rows) ASSERT_TRUE(log_->append(std::nullopt, payload));
  }

  // Only serves as a base for claude_config and codex_config; its empty script is never used to
  // answer anything.
  ScriptedAgent agent_{root(), "codex", json::array()};
};

TEST_F(CodexRollback, OnlyAProvenRevertIsCommitted) {
  const json with_path = {{"thread", {{"id", "thr"}, {"path", "/rollouts/thr.jsonl"}}}};
  const std::string unknown =
      "codex thread/revert timed out; the next start will reconcile the durable rollback intent";
  const std::string indeterminate =
      "codex thread/revert left an unexpected turn history; the next start must reconcile the "
      "durable "
      "rollback intent";
  // "An earlier intent" fails while recording the new intent, before any revert, so it is the old
  // row that stays and the process keeps running. "Cannot be listed before" fails before any
  // intent is written.
  const std::vector<Case> cases = {
      {.name = "proven, naming the rollout file", .result = with_path, .error = ""},
      {.name = "proven, without a rollout file",
       .result = {{"thread", {{"path", 7}}}},
       .error = ""},
      {.name = "the revert fails",
       .revert = Revert::fails,
       .error = "codex thread/revert failed; the next start will reconcile its outcome",
       .intent_stays = true,
       .process_stopped = true},
      {.name = "no answer in time",
       .revert = Revert::never_answers,
       .error = unknown,
       .intent_stays = true,
       .process_stopped = true},
      {.name = "the turns did not change",
       .relisting = Relisting::unchanged,
       .error = indeterminate,
       .intent_stays = true,
       .process_stopped = true},
      {.name = "the turns cannot be listed afterwards",
       .relisting = Relisting::fails,
       .error = indeterminate,
       .intent_stays = true,
       .process_stopped = true},
      {.name = "an earlier intent is still recorded",
       .earlier_intent = true,
       .error = "failed to record pending Codex rollback",
       .intent_stays = true},
      {.name = "the turns cannot be listed before",
       .first_listing_fails = true,
       .error = "codex turn history was unreadable before rollback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh scratch log and catalog row, so rollbacks and intents from one case
    // never reach the next.
    session_log::OpenSession row{.id = support::new_uuid_v4(), .cwd = work_dir().string()};
    auto scratch = session_log::store::open_scratch(row.id);
    ASSERT_TRUE(scratch);
    log_ = scratch.value();
    fill_log();
    ASSERT_TRUE(session_log::catalog::upsert_open_session(*catalog_, row));
    // A stale derived title lets the commit case show that the title is recomputed from the log
    // that remains.
    ASSERT_TRUE(session_log::catalog::set_title(*catalog_, row.id, "stale",
                                                session_log::TitleSource::derived, 0));
    // Import cursor at offset 500. A commit that names a rollout file resets the offset to 0 and
    // keeps the tip; any other outcome leaves the cursor unchanged.
    ASSERT_TRUE(log_->set_import_state(500, "tip-x"));
    // Leaves an intent in place, so recording this rollback's intent fails.
    if (c.earlier_intent) ASSERT_TRUE(log_->record_codex_rollback(1, {"old"}, {}));

    auto config = claude_config(agent_);
    config.session_id = row.id;
    config.driver = harness::Driver::codex;
    config.log = log_;
    // Bounds how long the actor waits for the revert, so the hanging case times out within 50 ms.
    config.delivery_bound = 50ms;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    actor.start_watcher(root() / "client.jsonl", std::chrono::seconds(1), false, true);
    const auto generation = actor.process_generation();

    int listings = 0;
    std::optional<json> revert_params;
    harness::CodexThreadAccess access;
    // The first call returns T1 and T2, unless the case makes it fail. Later calls return T1 alone
    // for a real revert, both turns for an unchanged thread, or an error.
    access.list_turns =
        [&]() -> boost::asio::awaitable<support::Result<std::vector<harness::CodexTurn>>> {
      ++listings;
      if (listings == 1 && c.first_listing_fails) co_return support::failure("listing broke");
      if (listings == 1 || c.relisting == Relisting::unchanged) {
        co_return std::vector<harness::CodexTurn>{{"T1", "2"}, {"T2", "4"}};
      }
      if (c.relisting == Relisting::fails) co_return support::failure("listing broke");
      co_return std::vector<harness::CodexTurn>{{"T1", "2"}};
    };
    access.revert = [&](json params) -> boost::asio::awaitable<support::Result<json>> {
      revert_params = params;
      if (c.revert == Revert::fails) co_return support::failure("no such turn");
      if (c.revert == Revert::never_answers) {
        // An hour-long timer means only the actor's own bound can end this revert.
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          std::chrono::hours(1));
        co_await forever.async_wait(boost::asio::use_awaitable);
      }
      co_return c.result;
    };

    std::optional<support::Result<session_log::LogEvent>> outcome;
    run([&]() -> boost::asio::awaitable<void> {
      // Removes the turn opened by seq 4 and cuts the log back to seq 3.
      outcome.emplace(co_await actor.revert_codex_thread(access, "thr", 4, 3));
    });
    ioc_.restart();

    ASSERT_TRUE(outcome);
    auto events = log_->events_from(1);
    ASSERT_TRUE(events);
    auto pending = log_->pending_codex_rollback();
    ASSERT_TRUE(pending);
    auto cursor = log_->import_state();
    ASSERT_TRUE(cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(*outcome) << outcome->error();
      // The five seeded rows plus the committed Rollback event.
      EXPECT_EQ(events.value().size(), 6u);
      const auto* rollback = events.value().back().payload.get_if<EventPayload::Rollback>();
      ASSERT_NE(rollback, nullptr);
      EXPECT_EQ(rollback->to_seq, 3);
      EXPECT_EQ(outcome->value().seq, events.value().back().seq);
      // T2 is named because it is the turn whose client id is the seq-4 message.
      EXPECT_EQ(revert_params, (json{{"threadId", "thr"}, {"beforeTurnId", "T2"}}));
      // Only a string path counts as a rollout file; the numeric path 7 is treated as no file.
      const bool named = c.result["thread"]["path"].is_string();
      // A rewritten rollout is read again from its start, by the harness's own watcher.
      EXPECT_EQ(cursor.value(), (session_log::ImportState{named ? 0 : 500, "tip-x"}));
      EXPECT_EQ(actor.watcher()->path,
                named ? std::filesystem::path("/rollouts/thr.jsonl") : root() / "client.jsonl");
      EXPECT_EQ(actor.watcher()->live, named);
      // The title follows the log that remains.
      auto stored = session_log::catalog::session(*catalog_, row.id);
      ASSERT_TRUE(stored && stored.value());
      EXPECT_EQ(stored.value()->title, "a");
      // Context figures are measured afresh after the rollback.
      ASSERT_TRUE(actor.context_usage().has_value());
      EXPECT_FALSE(actor.context_usage()->total_tokens.has_value());
    } else {
      // On any failure, no fresh context figures are set.
      EXPECT_FALSE(actor.context_usage().has_value());
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().message(), c.error);
      EXPECT_EQ(events.value().size(), 5u);
      EXPECT_EQ(cursor.value(), (session_log::ImportState{500, "tip-x"}));
    }
    EXPECT_EQ(pending.value().has_value(), c.intent_stays);
    if (pending.value() && !c.earlier_intent) {
      // The intent holds the target seq, the turns listed before the revert, and the turns
      // expected afterwards. It is skipped when an earlier intent exists, because the stored row
      // is then the old one.
      EXPECT_EQ(*pending.value(), (session_log::PendingCodexRollback{3, {"T1", "T2"}, {"T1"}}));
    }
    EXPECT_EQ(actor.process_generation() != generation, c.process_stopped);
  }
}

// Each refusal must happen before an intent is written or a process is started. The first two rows
// also have a turn active, so the reimport and driver refusals are checked before the active-turn
// refusal.
TEST_F(CodexRollback, RollbackToRefusesBeforeTouchingAnything) {
  struct Refusal {
    const char* name;
    harness::Driver driver;
    bool reimporting;
    bool turn_active;
    std::string error;
    std::optional<harness::Refusal> refusal = std::nullopt;
  };
  const std::vector<Refusal> cases = {
      {"a re-import runs", harness::Driver::codex, true, true, "the session is being reimported",
       harness::Refusal::SessionBusy},
      {"claude", harness::Driver::claude, false, true,
       "claude rolls back in place through rewind_conversation", std::nullopt},
      {"a codex turn runs", harness::Driver::codex, false, true,
       "cannot roll back codex while a turn is active or queued", harness::Refusal::RollbackRefused},
  };
  fill_log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = claude_config(agent_);
    config.driver = c.driver;
    config.reimporting.send(c.reimporting);
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    std::optional<support::Result<session_log::LogEvent>> outcome;
    run([&]() -> boost::asio::awaitable<void> {
      if (c.turn_active) {
        // Feeding a turn-begins event marks a turn as active without any process running.
        EXPECT_TRUE(co_await actor.ingest_driver_event(turn_begins_event()));
      }
      outcome.emplace(co_await actor.rollback_to(4, 3));
    });
    ioc_.restart();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), c.error);
    // find_refusal extracts the refusal kind from the error; the claude refusal carries none.
    EXPECT_EQ(harness::find_refusal(outcome->error()), c.refusal);
    auto pending = log_->pending_codex_rollback();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending.value());
    EXPECT_FALSE(actor.has_process());
  }
}

namespace script = codex_script;

// A turns/list entry whose first item is a user message. Its clientId is the log seq of the
// message that opened the turn, which is how the actor matches upstream turns to the log.
json turn(const std::string& id, const std::string& client_id) {
  return {{"id", id}, {"items", json::array({{{"type", "userMessage"}, {"clientId", client_id}}})}};
}
// Wraps the turns as a single page under "data".
json page(std::vector<json> turns) {
  json data = json::array();
  for (auto& turn : turns) data.push_back(std::move(turn));
  return {{"data", std::move(data)}};
}

// Through the real codex start against a scripted app-server: the rollback
// that commits, and the one whose revert is lost with the process and is
// settled when the next start finds the thread's turns.
TEST_F(CodexRollback, ThroughTheAppServerAndAcrossALostAnswer) {
  fill_log();
  // Paginated history mode is required; the last test shows that a thread without it is refused.
  const json thread = {{"id", "thr-1"}, {"historyMode", "paginated"}};
  const json both = page({turn("T1", "2"), turn("T2", "4")});
  const json kept = page({turn("T1", "2")});
  auto config_for = [&](const ScriptedAgent& agent) {
    auto config = codex_config(agent);
    // Setting the upstream id makes the start resume thr-1 with thread/resume instead of opening a
    // new thread.
    config.upstream_session_id = "thr-1";
    return config;
  };
  auto rollback_with = [&](const ScriptedAgent& agent) {
    harness::HarnessActor actor(config_for(agent), ioc_.get_executor());
    std::optional<support::Result<session_log::LogEvent>> outcome;
    run([&]() -> boost::asio::awaitable<void> {
      outcome.emplace(co_await actor.rollback_to(4, 3));
      // A successful rollback must never leave the actor without a process.
      EXPECT_FALSE(outcome->has_value() && !actor.has_process());
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    return std::move(*outcome);
  };
  // Returns the params of the first run's thread/revert request, or null JSON if none was sent.
  auto revert_params = [](const ScriptedAgent& agent) {
    for (const auto& line : agent.runs().at(0).stdin_values()) {
      if (line.value("method", "") == "thread/revert") return line["params"];
    }
    return json();
  };

  // The process dies with the revert unanswered: the intent stays.
  ScriptedAgent dying(
      root(), "codex-dying",
      script::steps(
          {script::open_thread("thread/resume", thread), script::answer("thread/turns/list", both),
           json::array({{{"read_until", {{"method", "thread/revert"}}}}, {{"exit", 1}}})}));
  // The script lists both turns, reads the revert request and then exits with status 1. The revert
  // therefore fails after the intent was written.
  auto lost = rollback_with(dying);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "codex thread/revert failed; the next start will reconcile its outcome");
  EXPECT_EQ(revert_params(dying), (json{{"threadId", "thr-1"}, {"beforeTurnId", "T2"}}));
  auto pending = log_->pending_codex_rollback();
  ASSERT_TRUE(pending && pending.value());
  // Intent: cut to seq 3; before, T1 and T2; expected after, T1.
  EXPECT_EQ(*pending.value(), (session_log::PendingCodexRollback{3, {"T1", "T2"}, {"T1"}}));

  // The next start finds the thread reverted and commits the rollback.
  ScriptedAgent resumed(root(), "codex-resumed",
                        script::steps({script::open_thread("thread/resume", thread),
                                       script::answer("thread/turns/list", kept)}));
  // On start, the listing shows only T1. That matches the recorded intent's expected turns, so the
  // start commits the Rollback and clears the intent.
  harness::HarnessActor next(config_for(resumed), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await next.start_process());
    co_await next.stop_process("test over");
  });
  ioc_.restart();
  pending = log_->pending_codex_rollback();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending.value());
  auto events = log_->events_from(1);
  ASSERT_TRUE(events);
  std::vector<std::int64_t> cuts;
  for (const auto& event : events.value()) {
    if (const auto* rollback = event.payload.get_if<EventPayload::Rollback>())
      cuts.push_back(rollback->to_seq);
  }
  // Exactly one Rollback was committed, at seq 3. It was written by the reconciling start, not by
  // the failed call.
  EXPECT_EQ(cuts, std::vector<std::int64_t>{3});

  // Another rollback, answered and proven, commits at once. The log's
  // effective list now ends with the first turn, so it is the one removed.
  ScriptedAgent answering(root(), "codex-answering",
                          script::steps({script::open_thread("thread/resume", thread),
                                         script::answer("thread/turns/list", kept),
                                         script::answer("thread/revert", {{"thread", thread}}),
                                         script::answer("thread/turns/list", page({}))}));
  harness::HarnessActor actor(config_for(answering), ioc_.get_executor());
  std::optional<support::Result<session_log::LogEvent>> outcome;
  run([&]() -> boost::asio::awaitable<void> {
    // The effective log now ends after seq 1's turn. rollback_to(2, 1) therefore removes T1, the
    // turn opened by seq 2, and the relisting with an empty page proves the revert.
    outcome.emplace(co_await actor.rollback_to(2, 1));
    co_await actor.stop_process("test over");
  });
  ioc_.restart();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().full() : "");
  const auto* rollback = outcome->value().payload.get_if<EventPayload::Rollback>();
  ASSERT_NE(rollback, nullptr);
  EXPECT_EQ(rollback->to_seq, 1);
  EXPECT_EQ(revert_params(answering), (json{{"threadId", "thr-1"}, {"beforeTurnId", "T1"}}));
  pending = log_->pending_codex_rollback();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending.value());
}

TEST_F(CodexRollback, AThreadWithoutPaginatedHistoryCannotBeRolledBack) {
  fill_log();
  // The resumed thread carries no historyMode field.
  ScriptedAgent agent(root(), "codex-old", script::open_thread("thread/resume", {{"id", "thr-1"}}));
  auto config = codex_config(agent);
  config.upstream_session_id = "thr-1";
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  std::optional<support::Result<session_log::LogEvent>> outcome;
  run([&]() -> boost::asio::awaitable<void> {
    outcome.emplace(co_await actor.rollback_to(4, 3));
    co_await actor.stop_process("test over");
  });
  ioc_.restart();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(),
            "this codex session predates paginated thread history and cannot be rolled back");
  EXPECT_EQ(harness::find_refusal(outcome->error()), harness::Refusal::InvalidRollbackTarget);
  auto pending = log_->pending_codex_rollback();
  // The refusal comes before any intent is recorded.
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending.value());
}

}  // namespace
}  // namespace codex_rollback_test
