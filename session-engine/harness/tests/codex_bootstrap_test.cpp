/*
 * Tests how the harness actor starts a Codex process. It sends initialize, then thread/resume for
 * a stored thread or thread/start for a new one, settles a pending rollback by paging through
 * thread/turns/list, and chooses a model. The fixture helpers do the setup and the checks:
 * resumed_config puts a thread id into both the catalog and the config, and start runs
 * start_process and stop_process inside one coroutine. The other helpers read the results
 * afterwards from the agent's stdin, the catalog row and the event log. Each case scripts the
 * agent's replies, then checks the requests sent, the error text and what was stored.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/sessions.hpp"

namespace harness_test {
namespace codex_bootstrap_test {

using nlohmann::json;
namespace script = codex_script;

// Used as the refusal text for thread/resume; the pending-rollback case also expects it unchanged
// at the end of the error's full text.
const char* const kNoRollout = "no rollout found for thread id thr-old";

class CodexBootstrap : public HarnessFixture {
 protected:
  // A session whose stored thread is `thread_id`.
  harness::HarnessConfig resumed_config(const ScriptedAgent& agent, const std::string& thread_id) {
    // The thread goes into the catalog row's claude_session_id, the same field stored_thread reads
    // back, so tests can see whether the actor replaced it. EXPECT rather than ASSERT, because
    // this helper returns a value.
    EXPECT_TRUE(session_log::catalog::set_claude_session_id(*catalog_, session_id_, thread_id));
    auto config = codex_config(agent);
    config.upstream_session_id = thread_id;
    return config;
  }

  // Reads back the catalog field the actor updates after opening a thread. The bootstrap test
  // expects "thr-new" here once thread/resume was refused and thread/start answered.
  std::optional<std::string> stored_thread() {
    auto row = session_log::catalog::session(*catalog_, session_id_);
    EXPECT_TRUE(row && row.value());
    return row.value()->claude_session_id;
  }

  // The methods the agent was asked, in order.
  static std::vector<std::string> methods(const ScriptedAgent& agent) {
    std::vector<std::string> out;
    // Only the first run's stdin is read, and lines without a "method" are skipped, so the
    // harness's replies to codex are left out. at(0) throws if the agent never ran.
    for (const auto& line : agent.runs().at(0).stdin_values()) {
      if (line.contains("method")) out.push_back(line["method"]);
    }
    return out;
  }

  // Reads the log from event 1 and counts only Rollback payloads, which the turn-settling test
  // compares with the number it expects to be appended.
  std::size_t rollback_events() {
    auto events = log_->events_from(1);
    EXPECT_TRUE(events);
    std::size_t count = 0;
    for (const auto& event : events.value()) {
      if (event.payload.get_if<session_log::EventPayload::Rollback>() != nullptr) ++count;
    }
    return count;
  }

  // Starts the actor's process, gives the outcome, and stops it again.
  support::Result<void> start(harness::HarnessConfig config) {
    // The actor lives only inside this helper, so every call starts from a fresh actor over the
    // same fixture session and log.
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    support::Result<void> outcome = support::success();
    run([&]() -> boost::asio::awaitable<void> {
      outcome = co_await actor.start_process();
      // Read while the process is still up, before stop_process runs.
      if (outcome) upstream_ = actor.upstream_session_id();
      co_await actor.stop_process("test over");
    });
    // run leaves the io_context stopped, so it must be restarted before a later loop case can run
    // it again.
    ioc_.restart();
    return outcome;
  }

  // Set only when start succeeds, so a failed case keeps whatever an earlier case stored; only the
  // successful case checks it.
  std::optional<std::string> upstream_;
};

TEST_F(CodexBootstrap, AResumedThreadWithoutHistoryIsReplacedUnlessARollbackNeedsIt) {
  struct Case {
    const char* name;
    bool pending;
  };
  // The no-pending case must run first: both cases share one log, and the rollback row recorded by
  // the second case would otherwise be present for the first.
  for (const Case& c : {Case{"no pending rollback", false}, Case{"a pending rollback", true}}) {
    SCOPED_TRACE(c.name);
    if (c.pending) ASSERT_TRUE(log_->record_codex_rollback(1, {"a", "b"}, {"a"}));
    // The "p"/"n" suffix gives each case its own scripted agent, so runs() holds only that case's
    // traffic.
    ScriptedAgent agent(root(), std::string("codex-") + (c.pending ? "p" : "n"),
                        script::steps({script::answer("initialize", {{"userAgent", "codex/1"}}),
                                       script::refuse("thread/resume", kNoRollout),
                                       script::answer("thread/start", {{"thread", {{"id", "thr-new"}}}, {"model", "m"}})}));
    // Script for both cases: initialize answered, thread/resume refused with kNoRollout,
    // thread/start answered with "thr-new". Only the case without a pending rollback is expected
    // to reach thread/start.
    auto outcome = start(resumed_config(agent, "thr-old"));
    if (!c.pending) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(methods(agent), (std::vector<std::string>{"initialize", "thread/resume", "thread/start"}));
      EXPECT_EQ(stored_thread(), "thr-new");
      EXPECT_EQ(upstream_, "thr-new");
      // Index 2 is taken to be the thread/start request, after initialize (0) and thread/resume
      // (1), matching the methods check just above.
      const json start_params = agent.runs()[0].stdin_values()[2]["params"];
      EXPECT_EQ(start_params["cwd"], work_dir().string());
      EXPECT_EQ(start_params["developerInstructions"], harness::kApplyPatchInstructions);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), "codex thread/resume failed");
      // full() carries the cause chain: the step message, then "codex error: ", then codex's own
      // refusal text.
      EXPECT_EQ(outcome.error().full(), std::string("codex thread/resume failed: codex error: ") + kNoRollout);
      EXPECT_EQ(methods(agent), (std::vector<std::string>{"initialize", "thread/resume"}));
      // With a rollback pending, the old thread id must survive, because the row can only be
      // reconciled against that thread.
      EXPECT_EQ(stored_thread(), "thr-old");
      auto row = log_->pending_codex_rollback();
      EXPECT_TRUE(row && row.value()) << "the row waits for the old thread";
    }
  }
}

// A session with no stored thread but a pending rollback fails right after initialize: the script
// answers nothing else, no thread method is sent, and the catalog keeps no thread id.
TEST_F(CodexBootstrap, ANewSessionWithAPendingRollbackOpensNoThread) {
  ASSERT_TRUE(log_->record_codex_rollback(1, {"a"}, {}));
  ScriptedAgent agent(root(), "codex", script::answer("initialize", {{"userAgent", "codex/1"}}));
  auto outcome = start(codex_config(agent));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "cannot reconcile pending Codex rollback without the original thread id");
  EXPECT_EQ(methods(agent), std::vector<std::string>{"initialize"});
  EXPECT_FALSE(stored_thread().has_value());
}

// The resumed thread always lists turns t1 and t2, and the cases vary the row's before and after
// lists. Matching after settles the rollback as completed and appends one Rollback event; matching
// only before drops it with no event. When both lists match, the completed outcome wins. Matching
// neither fails the start and keeps the row.
TEST_F(CodexBootstrap, AResumedThreadSettlesALostRollbackByItsTurns) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    bool succeeds;
    std::size_t rollback_events;  // appended
    bool row_kept;
  };
  const std::vector<Case> cases = {
      {"the turns are those after: completed", {"t1", "t2", "t3"}, {"t1", "t2"}, true, 1, false},
      {"the turns are those before: dropped", {"t1", "t2"}, {"t1"}, true, 0, false},
      {"both lists equal: completed", {"t1", "t2"}, {"t1", "t2"}, true, 1, false},
      {"neither: indeterminate", {"t1"}, {}, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh session id and its own database file, so rollback rows and events
    // never carry over between cases.
    session_id_ = support::new_uuid_v4();
    // The file name uses the case's index, worked out from its address: the third case writes
    // s2.db.
    auto log = session_log::store::connect_and_migrate(session_id_, root() / ("s" + std::to_string(&c - cases.data()) + ".db"));
    ASSERT_TRUE(log);
    log_ = std::move(log).value();
    // The new session needs a catalog row before resumed_config can set its thread id.
    session_log::OpenSession row{.id = session_id_, .cwd = work_dir().string()};
    ASSERT_TRUE(session_log::catalog::upsert_open_session(*catalog_, row));
    ASSERT_TRUE(log_->record_codex_rollback(3, c.before, c.after));
    // The page has no nextCursor, so one thread/turns/list request ends the listing.
    const json page = {{"data", {{{"id", "t1"}}, {{"id", "t2"}}}}};
    ScriptedAgent agent(root(), "codex-" + std::to_string(&c - cases.data()),
                        script::steps({script::open_thread("thread/resume", {{"id", "thr-1"}}),
                                       script::answer("thread/turns/list", page)}));
    auto outcome = start(resumed_config(agent, "thr-1"));
    EXPECT_EQ(outcome.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(outcome.error().message(),
                "codex rollback state is indeterminate: resumed turn identities match neither the "
                "before nor after history");
    }
    EXPECT_EQ(rollback_events(), c.rollback_events);
    auto pending = log_->pending_codex_rollback();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending.value().has_value(), c.row_kept);
    // Index 2 is the listing request, after initialize and thread/resume; its paging parameters
    // are fixed: ascending, summary items, at most 200 per page.
    const json list = agent.runs().at(0).stdin_values().at(2);
    EXPECT_EQ(list["params"], (json{{"threadId", "thr-1"}, {"sortDirection", "asc"}, {"itemsView", "summary"}, {"limit", 200}}));
  }
}

TEST_F(CodexBootstrap, TheTurnListingFollowsCursorsUpToFiftyPages) {
  // Page n holds turn "t<n>" and, while n < `pages`, a cursor to page n + 1;
  // page `fail_at` (when set) is refused instead.
  auto listing = [](int pages, int fail_at, const std::string& refusal) {
    json steps = json::array();
    for (int n = 1; n <= pages; ++n) {
      json part = n == fail_at ? script::refuse("thread/turns/list", refusal)
                               : script::answer("thread/turns/list",
                                                {{"data", {{{"id", "t" + std::to_string(n)}}}},
                                                 {"nextCursor", n < pages ? "c" + std::to_string(n) : ""}});
      for (auto& step : part) steps.push_back(step);
      if (n == fail_at) break;
    }
    return steps;
  };
  std::vector<std::string> fifty;
  for (int n = 1; n <= 50; ++n) fifty.push_back("t" + std::to_string(n));
  struct Case {
    const char* name;
    int pages;
    int fail_at;
    std::string refusal;
    std::vector<std::string> after;  // the pending row's "after" list
    std::optional<std::string> error;
    std::size_t requests;
  };
  // Fifty pages is the limit: with 51 pages the 50th still names a cursor, so the start fails
  // after 50 requests. A "not materialized" refusal is taken as the end of the history, using the
  // turns read so far, while any other refusal fails the start.
  const std::vector<Case> cases = {
      {"fifty pages, the last without a cursor", 50, 0, "", fifty, std::nullopt, 50},
      {"a fiftieth page that still names a cursor", 51, 0, "", fifty, "codex thread history is longer than 50 pages", 50},
      {"not materialized on the first page: no turns", 3, 1, "thread thr-1 is not materialized yet", {}, std::nullopt, 1},
      {"not materialized on a later page: the turns so far", 3, 3, "thread thr-1 is not materialized yet", {"t1", "t2"}, std::nullopt, 3},
      {"another refusal fails the listing", 3, 2, "boom", {"t1"}, "codex thread/turns/list failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The before list {"never"} can never match, so a successful start means the listed turns
    // equalled the after list.
    ASSERT_TRUE(log_->record_codex_rollback(1, {"never"}, c.after));
    ScriptedAgent agent(root(), "codex-" + std::to_string(&c - cases.data()),
                        script::steps({script::open_thread("thread/resume", {{"id", "thr-1"}}),
                                       listing(c.pages, c.fail_at, c.refusal)}));
    auto outcome = start(resumed_config(agent, "thr-1"));
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), *c.error);
      // A failed start leaves the row pending in the shared log; clearing it lets the next case
      // record its own row.
      ASSERT_TRUE(log_->clear_pending_codex_rollback());
    } else {
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
      auto pending = log_->pending_codex_rollback();
      ASSERT_TRUE(pending);
      EXPECT_FALSE(pending.value().has_value()) << "the listing matched the row's after list";
    }
    std::size_t requests = 0;
    std::optional<json> last_cursor;
    // Request k after the first must carry cursor "c<k-1>", the one page k-1 returned; the first
    // request has no cursor.
    for (const auto& line : agent.runs().at(0).stdin_values()) {
      if (line.value("method", std::string()) != "thread/turns/list") continue;
      ++requests;
      if (requests > 1) {
        EXPECT_EQ(line["params"]["cursor"], "c" + std::to_string(requests - 1));
      } else {
        EXPECT_FALSE(line["params"].contains("cursor"));
      }
    }
    EXPECT_EQ(requests, c.requests);
  }
}

// Model precedence: launch.model if set, else the model the thread answer names, else
// config/read's config.model. An empty configured model fails the start. config/read is scripted
// only for the cases expected to ask it, and the count below checks it was asked exactly that many
// times.
TEST_F(CodexBootstrap, TheModelIsTheSelectedOneElseTheAnswersElseTheConfigured) {
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    std::string answered;
    json config_answer;  // null: config/read must not be asked
    std::optional<std::string> model;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"selected", "mine", "theirs", nullptr, "mine", std::nullopt},
      {"answered", std::nullopt, "theirs", nullptr, "theirs", std::nullopt},
      {"configured", std::nullopt, "", {{"config", {{"model", "configured"}}}}, "configured", std::nullopt},
      {"nowhere", std::nullopt, "", {{"config", {{"model", ""}}}}, std::nullopt, "codex config/read returned no model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json steps = script::open_thread("thread/start", {{"id", "thr-1"}}, c.answered);
    // config/read's answer is placed after the thread opening, the point where the actor asks for
    // it.
    if (!c.config_answer.is_null()) steps = script::steps({steps, script::answer("config/read", c.config_answer)});
    ScriptedAgent agent(root(), "codex-" + std::to_string(&c - cases.data()), steps);
    auto config = codex_config(agent);
    config.launch.model = c.selected;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await actor.start_process();
      if (c.error) {
        CO_ASSERT_TRUE(!started);
        EXPECT_EQ(started.error().message(), *c.error);
      } else {
        // Exits without stop_process, so the check on the requests asked still runs after the
        // failure is reported.
        if (!started) { ADD_FAILURE() << started.error(); co_return; }
        EXPECT_EQ(actor.codex_model(), *c.model);
      }
      co_await actor.stop_process("test over");
    });
    auto asked = methods(agent);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "config/read"), c.config_answer.is_null() ? 0 : 1);
    ioc_.restart();
  }
}

// An empty script means codex answers nothing, so initialize waits out the 200 ms delivery bound.
// The actor must then have no process left.
TEST_F(CodexBootstrap, ARequestCodexLeavesUnansweredTimesOut) {
  ScriptedAgent agent(root(), "codex", json::array());
  auto config = codex_config(agent);
  config.delivery_bound = 200ms;
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().message(), "codex initialize timed out");
    EXPECT_FALSE(actor.has_process());
  });
}

// Before any start there is no thread id, and the error says so. After a start and stop the id
// "thr-9" is still readable, so stopping the process does not clear it.
TEST_F(CodexBootstrap, TheThreadIdIsAskedOfTheActor) {
  ScriptedAgent agent(root(), "codex", script::open_thread("thread/start", {{"id", "thr-9"}}));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  auto before = actor.codex_thread_id();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "codex session has no thread id");
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
    co_await actor.stop_process("test over");
  });
  EXPECT_EQ(actor.codex_thread_id().value(), "thr-9");
}

}  // namespace codex_bootstrap_test
}  // namespace harness_test
