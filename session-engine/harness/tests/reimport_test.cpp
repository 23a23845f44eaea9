/*
 * Tests the Reimport message, which rebuilds the session log from claude's transcript with the
 * agent child stopped. Refusals are checked in their order of precedence. The tests then cover a
 * session with no transcript, and rebuilds from claude's own transcript and from an adopted file
 * that a watcher follows. They also cover the as_of limit on events carried from the old log, and
 * the held state while the rebuild waits for a blocking-pool thread. Tests that check the
 * reimporting flag subscribe before the config is moved into an actor, so the flag can still be
 * read after the actor stops.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "claude-agent-sdk/decode.hpp"
#include "claude-agent-sdk/tests/transcript_lines.hpp"
#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/effective.hpp"
#include "support/blocking.hpp"

namespace reimport_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using session_log::EventPayload;

constexpr const char* kUpstream = "77aa-claude-conversation";

const auto& user_line = claude::testing::transcript_user_line;

class Reimport : public HarnessFixture {
 protected:
  // CLAUDE_CONFIG_DIR in the launch environment points claude_transcript_path at root()/home,
  // inside the test's own directory.
  harness::HarnessConfig config(harness::Driver driver = harness::Driver::claude) {
    auto config = claude_config(agent_);
    config.driver = driver;
    config.launch.env.emplace_back("CLAUDE_CONFIG_DIR", (root() / "home").string());
    return config;
  }

  // Asks `actor` for a re-import and gives its answer.
  boost::asio::awaitable<harness::ReimportResult> reimport(
      const support::ActorRef<harness::HarnessMessage>& actor,
      std::optional<std::int64_t> as_of = {}) {
    // Bounded by kWaitLimit; a failed ask is turned into a failure result, so callers see one
    // Result type either way.
    auto asked = actor.ask<harness::ReimportResult>(
        [as_of](support::Reply<harness::ReimportResult> reply) {
          return harness::Reimport{as_of, std::move(reply)};
        },
        kWaitLimit);
    auto answer = co_await std::move(asked);
    if (!answer) co_return support::failure(support::describe(answer.error()));
    co_return std::move(answer).value();
  }

  // Reads from seq 1; a read error fails the expectation and yields an empty list.
  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(1);
    EXPECT_TRUE(all) << all.error();
    return all ? all.value() : std::vector<session_log::LogEvent>{};
  }

  ScriptedAgent agent_{root(), "claude", json::array()};
};

TEST_F(Reimport, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    const char* name;
    harness::Driver driver;
    bool reimporting;
    bool busy;
    std::string error;
    std::optional<harness::Refusal> refusal = std::nullopt;
  };
  // Each case has every cause the next one has, and more. Codex is refused even while reimporting
  // and busy, and an ongoing reimport wins over busy, so the driver is checked first, then the
  // flag, then busy. Only the driver refusal carries no Refusal code.
  const std::vector<Case> cases = {
      {"codex, even when reimporting and busy", harness::Driver::codex, true, true,
       "reimport is not supported for codex sessions yet", std::nullopt},
      {"already reimporting, even when busy", harness::Driver::claude, true, true,
       "the session is being reimported", harness::Refusal::SessionBusy},
      {"busy", harness::Driver::claude, false, true, "cannot reimport now: turn active",
       harness::Refusal::SessionBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.driver);
    cfg.reimporting.send(c.reimporting);
    // Subscribed before cfg is moved, so the flag can be read once the actor is gone.
    auto flag = cfg.reimporting.subscribe();
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(cfg));
    std::size_t before = 0;
    run([&]() -> boost::asio::awaitable<void> {
      if (c.busy) {
        // A turn beginning makes the session busy, with the reason "turn active".
        auto told = actor.tell(claude::ClaudeEvent{0, turn_begins_event()});
        EXPECT_TRUE(co_await std::move(told));
      }
      // Answered once the event before it has been handled.
      auto barrier = actor.ask<support::Result<std::vector<std::int64_t>>>(
          [](auto reply) { return harness::RollbackPoints{std::move(reply)}; }, kWaitLimit);
      EXPECT_TRUE(co_await std::move(barrier));
      before = events().size();
      auto answer = co_await reimport(actor);
      EXPECT_FALSE(answer);
      if (!answer) {
        EXPECT_EQ(answer.error().message(), c.error);
        EXPECT_EQ(harness::find_refusal(answer.error()), c.refusal);
      }
      // A refusal appends nothing to the log.
      EXPECT_EQ(events().size(), before);
      actor.stop();
      co_await actor.wait_stopped();
    });
    ioc_.restart();
    // A refusal leaves the reimporting flag as the case set it.
    EXPECT_EQ(flag.borrow(), c.reimporting);
  }
}

// Without a transcript the session still goes through the whole cycle: the
// flag is set and cleared, and the log records why nothing was rebuilt.
TEST_F(Reimport, ASessionWithoutATranscriptRecordsTheFailure) {
  auto cfg = config();
  auto flag = cfg.reimporting.subscribe();
  // Kept before ownership passes to spawn_actor, so the test can read last_seq afterwards.
  harness::HarnessActor* state = nullptr;
  auto owned = std::make_unique<harness::HarnessActor>(std::move(cfg), ioc_.get_executor());
  state = owned.get();
  auto actor = support::spawn_actor(ioc_.get_executor(), std::move(owned));
  run([&]() -> boost::asio::awaitable<void> {
    // Told without a reply: ignored, the flag is never set.
    auto told = actor.tell(harness::Reimport{std::nullopt, std::nullopt});
    EXPECT_TRUE(co_await std::move(told));
    auto answer = co_await reimport(actor);
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_EQ(answer.error().message(), "the session has no claude transcript yet");
    }
    actor.stop();
    co_await actor.wait_stopped();
  });
  EXPECT_FALSE(flag.borrow());
  const auto all = events();
  // Only the AgentError for the failed reimport is logged; the ignored tell added nothing.
  ASSERT_EQ(all.size(), 1u);
  const auto* error = all.back().payload.get_if<EventPayload::AgentError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Reimport failed: the session has no claude transcript yet");
  EXPECT_EQ(error->kind, "reimport_failed");
  EXPECT_FALSE(error->detail);
  EXPECT_FALSE(error->http_status);
  // The actor's last_seq moves to the seq of the error it appended.
  EXPECT_EQ(state->last_seq(), all.back().seq);
}

// The rebuild reads claude's transcript under the configuration directory
// the child is launched with, or the adopted file a client's watcher follows.
TEST_F(Reimport, RebuildsFromTheTranscriptWithTheAgentStopped) {
  // Each pass needs a fresh config, since the loop moves its copy into the actor.
  auto make_config = [&] {
    auto made = config();
    made.upstream_session_id = kUpstream;
    return made;
  };
  // Built from the same launch settings the child uses, so this is where the actor looks for
  // claude's own transcript.
  const auto own = harness::claude_transcript_path(make_config().launch, work_dir(), kUpstream);
  ASSERT_TRUE(own);
  std::filesystem::create_directories(own->parent_path());
  std::ofstream(*own) << user_line("own-1", "from claude's own transcript");
  const auto adopted = root() / "adopted.jsonl";
  std::ofstream(adopted) << user_line("adopted-1", "from the adopted file");

  for (const bool adopt : {false, true}) {
    SCOPED_TRACE(adopt ? "adopted" : "claude's own");
    auto copy = make_config();
    auto flag = copy.reimporting.subscribe();
    // A scratch log for each pass keeps the texts of the two rebuilds apart.
    auto log = session_log::store::open_scratch(session_id_);
    ASSERT_TRUE(log);
    copy.log = log.value();
    auto owned = std::make_unique<harness::HarnessActor>(std::move(copy), ioc_.get_executor());
    auto* state = owned.get();
    auto actor = support::spawn_actor(ioc_.get_executor(), std::move(owned));
    run([&]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await ensure_started(actor));
      EXPECT_TRUE(cells_->process_running.load());
      if (adopt) {
        // Once a watcher follows the adopted file, the rebuild reads that file instead of claude's
        // own transcript.
        auto asked = actor.ask<std::monostate>(
            [&](support::Reply<std::monostate> reply) {
              return harness::StartWatcher{adopted, std::chrono::milliseconds(3600000),
                                           std::move(reply)};
            },
            kWaitLimit);
        EXPECT_TRUE(co_await std::move(asked));
      }
      auto answer = co_await reimport(actor);
      EXPECT_TRUE(answer) << (answer ? "" : answer.error().full());
      if (answer) {
        // The rebuilt events follow generation_start, so last_seq lands at their end: for example,
        // a start of 10 with 3 events gives 13.
        EXPECT_EQ(state->last_seq(), answer.value().generation_start +
                                         static_cast<std::int64_t>(answer.value().events));
      }
      // The rebuild leaves the agent stopped.
      EXPECT_FALSE(cells_->process_running.load());
      EXPECT_FALSE(state->has_process());
      actor.stop();
      co_await actor.wait_stopped();
    });
    ioc_.restart();
    EXPECT_FALSE(flag.borrow());
    auto all = log.value()->events_from(1);
    ASSERT_TRUE(all);
    std::vector<std::string> texts;
    for (const auto& event : session_log::effective_events(all.value())) {
      if (const auto* user = event.payload.get_if<EventPayload::UserMessage>()) {
        texts.push_back(user->content->get<std::string>());
      }
    }
    // Exactly one user message survives in the effective events, and it comes from whichever
    // source the pass used.
    EXPECT_EQ(texts, std::vector<std::string>{adopt ? "from the adopted file"
                                                    : "from claude's own transcript"});
  }
}

// `as_of` limits the old log the rebuild carries the daemon's own events from.
TEST_F(Reimport, AsOfNamesTheOldLogToCarryFrom) {
  // Two AgentError events are appended below: without as_of both are carried into the rebuild, and
  // with as_of 1 only one is.
  for (const auto& as_of : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
    SCOPED_TRACE(as_of ? "as of seq 1" : "the whole log");
    auto cfg = config();
    cfg.upstream_session_id = kUpstream;
    const auto own = harness::claude_transcript_path(cfg.launch, work_dir(), kUpstream);
    ASSERT_TRUE(own);
    std::filesystem::create_directories(own->parent_path());
    std::ofstream(*own) << user_line("own-1", "from claude's own transcript");
    auto log = session_log::store::open_scratch(session_id_);
    ASSERT_TRUE(log);
    for (const char* text : {"first", "second"}) {
      ASSERT_TRUE(log.value()->append(std::nullopt, EventPayload::AgentError{text, {}, {}, {}}));
    }
    cfg.log = log.value();
    auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(cfg));
    run([&]() -> boost::asio::awaitable<void> {
      auto answer = co_await reimport(actor, as_of);
      EXPECT_TRUE(answer) << (answer ? "" : answer.error().full());
      if (answer) {
        EXPECT_EQ(answer.value().carried, as_of ? 1u : 2u);
      }
      actor.stop();
      co_await actor.wait_stopped();
    });
    ioc_.restart();
  }
}

// While the rebuild runs, the session is held: a second re-import is refused.
// Every thread of the blocking pool is kept busy until the test lets go, so
// the rebuild waits for one and the held state can be looked at.
TEST_F(Reimport, TheSessionIsHeldWhileTheRebuildRuns) {
  auto cfg = config();
  cfg.upstream_session_id = kUpstream;
  const auto own = harness::claude_transcript_path(cfg.launch, work_dir(), kUpstream);
  ASSERT_TRUE(own);
  std::filesystem::create_directories(own->parent_path());
  std::ofstream(*own) << user_line("own-1", "from claude's own transcript");
  auto flag = cfg.reimporting.subscribe();
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(cfg));

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // Frees the blocking threads on every way out: a failed step below must end
  // the test, not leave the pool's threads waiting and the program hanging.
  struct ReleaseOnExit {
    std::mutex& mutex;
    std::condition_variable& released;
    bool& release;
    ~ReleaseOnExit() {
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      released.notify_all();
    }
  } release_on_exit{mutex, released, release};
  std::atomic<std::size_t> occupied{0};
  std::optional<harness::ReimportResult> first;
  std::atomic<bool> answered{false};
  run([&]() -> boost::asio::awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The actor reads its upload grants on the blocking pool as it starts;
    // an answer to a message shows that it is past that before the pool is
    // filled.
    auto reaping = actor.ask<harness::ReapOutcome>(
        [](auto reply) { return harness::ReapIfIdle{std::chrono::nanoseconds(0), std::move(reply)}; },
        kWaitLimit);
    EXPECT_TRUE(co_await std::move(reaping));
    // One blocking job per pool thread, each held at the condition variable, so no thread is free
    // for the rebuild.
    for (std::size_t i = 0; i < support::BlockingPool::kDefaultThreads; ++i) {
      boost::asio::co_spawn(
          executor,
          [&]() -> boost::asio::awaitable<void> {
            co_await support::blocking([&] {
              ++occupied;
              std::unique_lock lock(mutex);
              released.wait(lock, [&] { return release; });
            });
          },
          boost::asio::detached);
    }
    // Waits until every job is inside the pool, so the pool is full before the reimport is sent.
    EXPECT_TRUE(co_await eventually(
        [&] { return occupied.load() == support::BlockingPool::kDefaultThreads; }));
    // Detached because this reimport cannot answer until the pool is freed; its answer is stored
    // in first and announced through answered.
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          first.emplace(co_await reimport(actor));
          answered.store(true);
        },
        boost::asio::detached);
    // The flag going up shows that the rebuild has begun and holds the session.
    EXPECT_TRUE(co_await eventually([&] { return flag.borrow(); }));
    auto second = co_await reimport(actor);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().message(), "the session is being reimported");
    }
    // The first reimport is still waiting for a pool thread.
    EXPECT_FALSE(answered.load());
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
    EXPECT_TRUE(co_await eventually([&] { return answered.load(); }));
    // Once freed, the first reimport must succeed, and its end must clear the flag.
    EXPECT_TRUE(first && *first) << (first && !*first ? first->error().full() : "");
    EXPECT_FALSE(flag.borrow());
    actor.stop();
    co_await actor.wait_stopped();
  });
}

}  // namespace
}  // namespace reimport_test
