/*
 * Follows a transcript file into the session log, driving one poll at a time through
 * `poll_transcript` with a watcher generation. A test starts a watcher with `start_watcher`,
 * changes the file, polls, and then reads back the imported user texts and the stored byte cursor.
 * The covered rules are: only whole lines are imported, a truncated file is reread from the start,
 * and a missing file warns only for an adopted watcher. Polls from a replaced watcher generation,
 * polls during a codex turn, and polls while reimporting import nothing. Further tests cover
 * titles taken from transcripts and the own watcher that claude's session id or codex's rollout
 * path starts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"
#include "support/tests/log_capture.hpp"

namespace transcript_watcher_test {
namespace {

using namespace harness_test;
using nlohmann::json;

// One claude transcript user line as compact JSON with its newline. A missing parent becomes JSON
// null. Both `"u1"` and `null` dump to four characters, so lines differing only in uuid and parent
// have equal sizes.
std::string user_line(const std::string& uuid, const std::optional<std::string>& parent,
                      const std::string& text) {
  return json{{"type", "user"},
              {"uuid", uuid},
              {"parentUuid", parent ? json(*parent) : json(nullptr)},
              {"timestamp", "2025-06-01T10:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

// One codex rollout line holding a user message event.
std::string rollout_user(const std::string& text) {
  return json{{"type", "event_msg"},
              {"timestamp", "2025-06-01T10:00:00.000Z"},
              {"payload", {{"type", "user_message"}, {"message", text}}}}
             .dump() +
         "\n";
}

class TranscriptWatcher : public HarnessFixture {
 protected:
  // Actors built here share the fixture's scripted agent and log. Only the driver varies.
  std::unique_ptr<harness::HarnessActor> make_actor(
      harness::Driver driver = harness::Driver::claude) {
    auto config = claude_config(agent_);
    config.driver = driver;
    return std::make_unique<harness::HarnessActor>(std::move(config), ioc_.get_executor());
  }

  // The texts of the log's user messages, in log order.
  std::vector<std::string> user_texts() {
    // String contents are taken as they are, and any other content as its JSON dump, so tests
    // compare plain texts.
    std::vector<std::string> out;
    auto events = log_->events_from(1);
    EXPECT_TRUE(events) << events.error();
    if (!events) return out;
    for (const auto& event : events.value()) {
      if (const auto* user = event.payload.get_if<session_log::EventPayload::UserMessage>()) {
        out.push_back(user->content->is_string() ? user->content->get<std::string>()
                                                : user->content->dump());
      }
    }
    return out;
  }

  // The byte offset stored in the log's import state, or -1 if the state cannot be read.
  std::int64_t cursor() {
    auto state = log_->import_state();
    EXPECT_TRUE(state) << state.error();
    return state ? state.value().byte_offset : -1;
  }

  // Runs exactly one poll as the given watcher generation, then restarts the io_context so the
  // next `run` can proceed.
  void poll(harness::HarnessActor& actor, std::uint64_t generation) {
    run([&]() -> boost::asio::awaitable<void> { co_await actor.poll_transcript(generation); });
    ioc_.restart();
  }

  std::filesystem::path file_ = root() / "adopted.jsonl";
  ScriptedAgent agent_{root(), "claude", json::array()};
};

// Binary mode keeps the bytes on disk equal to the string's size, which the cursor checks count
// on. `write_file` truncates, while `append_file` adds at the end.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
void append_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Each step changes the file, then one poll runs; the log and the stored
// cursor must follow the file's complete lines, never duplicating one.
TEST_F(TranscriptWatcher, ImportsWhatTheFileGainedBetweenPolls) {
  const std::string one = user_line("u1", std::nullopt, "one");
  const std::string two = user_line("u2", "u1", "two");
  const std::string three = user_line("u3", "u2", "three");
  // The replacement line's text is 32 characters longer than "one" or "two", so its line is 32
  // bytes longer than theirs.
  const std::string replaced = user_line("r1", std::nullopt, "replaced, and longer than the first");
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> texts;
    std::int64_t cursor;
  };
  const auto size = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };
  // The first 20 bytes of line two, with no newline, form a line the poll must not take yet.
  const std::string two_head = two.substr(0, 20);
  // With L the size of one line like `one`: cut growth leaves the cursor at L; truncation to 2L,
  // below the stored 3L, rereads from 0 and skips lines already logged. The last file is 2L+64
  // bytes of replaced lines plus the r2 line. Offset 2L falls inside the second replaced line, so
  // that partial line is skipped and only "after" is imported.
  const std::vector<Step> steps = {
      {"no file yet", [] {}, {}, 0},
      {"first line", [&] { write_file(file_, one); }, {"one"}, size(one)},
      {"growth, with a line cut in the middle",
       [&] { append_file(file_, two_head); },
       {"one"},
       size(one)},
      {"the cut line completed, and another",
       [&] { append_file(file_, two.substr(20) + three); },
       {"one", "two", "three"},
       size(one + two + three)},
      {"truncated: read again from the start without duplicates",
       [&] { write_file(file_, one + two); },
       {"one", "two", "three"},
       size(one + two)},
      {"replaced by a longer file: resumes at the cursor, the cut line is skipped",
       [&] { write_file(file_, replaced + replaced + user_line("r2", "u3", "after")); },
       {"one", "two", "three", "after"},
       size(replaced + replaced) + size(user_line("r2", "u3", "after"))},
  };
  auto actor = make_actor();
  // A forced, non-live start. The first step shows that a file not yet there leaves the log empty
  // and the cursor at 0.
  actor->start_watcher(file_, std::chrono::seconds(1), /*live=*/false, /*force=*/true);
  ASSERT_TRUE(actor->watcher());
  // Every poll uses this generation, so each one counts as a tick of the current watcher.
  const auto generation = actor->watcher()->generation;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    poll(*actor, generation);
    EXPECT_EQ(user_texts(), step.texts);
    EXPECT_EQ(cursor(), step.cursor);
  }
}

// The agent's own file is awaited in silence until its first line; a file a
// client adopted that is not there is a failed poll, said at every poll.
TEST_F(TranscriptWatcher, AMissingFileIsQuietForTheAgentsOwnWatcherAndAFailureForAnAdoptedOne) {
  // `live` marks the agent's own watcher. `warnings` is the count of failure lines expected after
  // two polls.
  struct Case {
    const char* name;
    bool live;
    std::size_t warnings;  // after two polls
  };
  const Case cases[] = {
      {"the agent's own file, not written yet", true, 0},
      {"an adopted file that does not exist", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures log lines at warn level so the poll warnings can be counted.
    support::testing::LogCapture logs("warn");
    auto actor = make_actor();
    actor->start_watcher(root() / "never-written.jsonl", std::chrono::seconds(1), c.live,
                         /*force=*/true);
    ASSERT_TRUE(actor->watcher());
    const auto generation = actor->watcher()->generation;
    poll(*actor, generation);
    poll(*actor, generation);
    // An adopted missing file warns on each of the two polls; the agent's own file warns on none.
    // Neither imports anything or moves the cursor.
    EXPECT_EQ(logs.lines_with("jsonl poll failed"), c.warnings) << logs.text();
    if (c.warnings != 0) {
      EXPECT_EQ(logs.lines_with("failed to read jsonl metadata: No such file or directory"),
                c.warnings)
          << logs.text();
    }
    EXPECT_TRUE(user_texts().empty());
    EXPECT_EQ(cursor(), 0);
  }
}

TEST_F(TranscriptWatcher, OnlyTheNewestWatcherPollsAndOnlyAForcedStartReplacesIt) {
  const auto other = root() / "other.jsonl";
  write_file(file_, user_line("a", std::nullopt, "from the first file"));
  write_file(other, user_line("b", std::nullopt, "from the second file"));
  auto actor = make_actor();

  // A requested interval of 0 comes back as 10 ms, shown by the check below.
  actor->start_watcher(file_, std::chrono::milliseconds(0), /*live=*/true, /*force=*/false);
  ASSERT_TRUE(actor->watcher());
  EXPECT_EQ(actor->watcher()->generation, 1u);
  EXPECT_EQ(actor->watcher()->interval, std::chrono::milliseconds(10));
  // The harness's own start leaves a running watcher alone.
  actor->start_watcher(other, std::chrono::milliseconds(11), /*live=*/true, /*force=*/false);
  EXPECT_EQ(actor->watcher()->path, file_);
  EXPECT_EQ(actor->watcher()->generation, 1u);

  // A forced start replaces the watcher, taking generation 2, the new path, `live` false and the
  // new interval.
  actor->start_watcher(other, std::chrono::milliseconds(11), /*live=*/false, /*force=*/true);
  EXPECT_EQ(actor->watcher()->path, other);
  EXPECT_EQ(actor->watcher()->generation, 2u);
  EXPECT_FALSE(actor->watcher()->live);
  EXPECT_EQ(actor->watcher()->interval, std::chrono::milliseconds(11));

  // A poll carrying the replaced generation 1 imports nothing, not even from the current file.
  poll(*actor, 1);  // a tick of the replaced watcher
  EXPECT_TRUE(user_texts().empty());
  poll(*actor, 2);
  EXPECT_EQ(user_texts(), std::vector<std::string>{"from the second file"});
}

TEST_F(TranscriptWatcher, NoPollWhileReimportingNorDuringACodexTurn) {
  auto codex = make_actor(harness::Driver::codex);
  codex->start_watcher(file_, std::chrono::seconds(1), /*live=*/true, /*force=*/false);
  ASSERT_TRUE(codex->watcher()->codex);
  write_file(file_, rollout_user("during the turn"));
  run([&]() -> boost::asio::awaitable<void> {
    // Opens a codex turn, which must block polls until it ends.
    auto began = codex->ingest_driver_event(turn_begins_event());
    EXPECT_TRUE(co_await std::move(began));
  });
  ioc_.restart();
  ASSERT_TRUE(codex->tracker().turn_active);
  // The file already holds a user line, yet a poll during the turn imports nothing and leaves the
  // cursor at 0.
  poll(*codex, 1);
  EXPECT_TRUE(user_texts().empty());
  EXPECT_EQ(cursor(), 0);

  cells_->process_running.store(false);
  run([&]() -> boost::asio::awaitable<void> { co_await codex->stop_process("turn over"); });
  ioc_.restart();
  ASSERT_FALSE(codex->tracker().turn_active);

  auto config = claude_config(agent_);
  config.driver = harness::Driver::codex;
  // The held actor is built with reimporting set, so its watcher's poll must import nothing.
  config.reimporting.send(true);
  auto held = std::make_unique<harness::HarnessActor>(std::move(config), ioc_.get_executor());
  held->start_watcher(file_, std::chrono::seconds(1), /*live=*/true, /*force=*/false);
  poll(*held, 1);
  EXPECT_TRUE(user_texts().empty());

  // Once the turn has ended, a poll of the same first watcher imports the line it skipped.
  poll(*codex, 1);  // the turn is over
  EXPECT_EQ(user_texts(), std::vector<std::string>{"during the turn"});
}

TEST_F(TranscriptWatcher, ATranscriptTitleReplacesOnlyADerivedOne) {
  // A user line followed by a transcript title line. The user text is the one a derived title
  // would come from.
  const std::string titled = user_line("t1", std::nullopt, "hello there") +
                             json{{"type", "ai-title"}, {"aiTitle", "Agent's title"}}.dump() + "\n";
  struct Case {
    const char* name;
    std::optional<session_log::TitleSource> before;
    std::string expected;
  };
  // A missing or derived title gives way to the transcript's. A person's title or the agent's own
  // is kept as "before".
  const std::vector<Case> cases = {
      {"no title", std::nullopt, "Agent's title"},
      {"a derived title", session_log::TitleSource::derived, "Agent's title"},
      {"a person's title", session_log::TitleSource::user, "before"},
      {"the agent's own title", session_log::TitleSource::harness, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh catalog row and scratch log per case, so earlier cases' titles cannot leak in.
    session_log::OpenSession row{.id = support::new_uuid_v4(), .cwd = work_dir().string()};
    ASSERT_TRUE(session_log::catalog::upsert_open_session(*catalog_, row));
    if (c.before) {
      ASSERT_TRUE(session_log::catalog::set_title(*catalog_, row.id, "before", *c.before, 2));
    }
    auto log = session_log::store::open_scratch(row.id);
    ASSERT_TRUE(log);
    auto config = claude_config(agent_);
    config.session_id = row.id;
    config.log = log.value();
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    // A separate file per case, named by the case's index.
    const auto path =
        root() / (std::string("titled-") + std::to_string(&c - cases.data()) + ".jsonl");
    write_file(path, titled);
    actor.start_watcher(path, std::chrono::seconds(1), false, true);
    poll(actor, actor.watcher()->generation);
    auto stored = session_log::catalog::session(*catalog_, row.id);
    ASSERT_TRUE(stored && stored.value());
    EXPECT_EQ(stored.value()->title.value_or(""), c.expected);
  }
}

// The file has no title line, so the catalog title comes from the first user message's text.
TEST_F(TranscriptWatcher, PolledEventsWithoutATitleDeriveOne) {
  write_file(file_, user_line("u1", std::nullopt, "derive me"));
  auto actor = make_actor();
  actor->start_watcher(file_, std::chrono::seconds(1), false, true);
  poll(*actor, 1);
  auto stored = session_log::catalog::session(*catalog_, session_id_);
  ASSERT_TRUE(stored && stored.value());
  EXPECT_EQ(stored.value()->title.value_or(""), "derive me");
}

// Learning claude's session id starts the watcher on claude's transcript,
// under the configuration directory the child was launched with.
TEST_F(TranscriptWatcher, TheSessionIdFromClaudeStartsTheOwnWatcher) {
  // A claude init event carrying the session id the own watcher is derived from.
  const json init = {{"type", "system"},
                     {"subtype", "init"},
                     {"cwd", "/w"},
                     {"session_id", "claude-id-1"},
                     {"tools", json::array()},
                     {"model", "claude-sonnet-4-5"},
                     {"permissionMode", "default"}};
  for (const bool client_first : {false, true}) {
    SCOPED_TRACE(client_first ? "a client's watcher runs" : "no watcher yet");
    auto config = claude_config(agent_);
    // The config directory the child is launched with. The expected transcript path is computed
    // from the same launch settings.
    config.launch.env.emplace_back("CLAUDE_CONFIG_DIR", (root() / "home").string());
    const auto expected = harness::claude_transcript_path(config.launch, work_dir(), "claude-id-1");
    ASSERT_TRUE(expected);
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    // In the second pass a client's forced watcher is already running, and the init must leave it
    // in place.
    if (client_first) actor.start_watcher(file_, std::chrono::seconds(1), false, true);
    run([&]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await actor.ingest_driver_event(claude::decode_event(init)));
    });
    ioc_.restart();
    ASSERT_TRUE(actor.watcher());
    // Without a client's watcher, the init starts a live watcher on claude's transcript. Otherwise
    // the client's non-live one stays.
    EXPECT_EQ(actor.watcher()->path, client_first ? file_ : *expected);
    EXPECT_EQ(actor.watcher()->live, !client_first);
    if (!client_first) {
      // The transcript lies three directory levels below the configuration directory.
      EXPECT_EQ(actor.watcher()->path.parent_path().parent_path().parent_path(), root() / "home");
    }
  }
}

// A codex thread that names its rollout file gets it followed, unless a
// client's watcher runs.
TEST_F(TranscriptWatcher, ACodexThreadNamingItsRolloutStartsTheOwnWatcher) {
  const auto rollout = root() / "rollout-thr.jsonl";
  for (const bool client_first : {false, true}) {
    SCOPED_TRACE(client_first ? "a client's watcher runs" : "no watcher yet");
    // The scripted codex answers thread/start with the thread id and the rollout path the actor
    // should follow.
    ScriptedAgent agent(root(), client_first ? "codex-client" : "codex-own",
                        codex_script::open_thread("thread/start",
                                                  {{"id", "thr-1"}, {"path", rollout.string()}}));
    harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
    if (client_first) actor.start_watcher(file_, std::chrono::seconds(1), false, true);
    run([&]() -> boost::asio::awaitable<void> {
      // The watcher is checked after the process stops, so stopping does not remove it.
      EXPECT_TRUE(co_await actor.start_process());
      co_await actor.stop_process("test over");
    });
    ioc_.restart();
    ASSERT_TRUE(actor.watcher());
    EXPECT_EQ(actor.watcher()->path, client_first ? file_ : rollout);
    EXPECT_EQ(actor.watcher()->live, !client_first);
    // Both the own and the client's watcher carry the codex flag, since the actor runs the codex
    // driver.
    EXPECT_TRUE(actor.watcher()->codex);
  }
}

// A thread resumed with turns the log never took (another client ran them,
// or the daemon stopped before its next poll): they come before the turn the
// resuming message opens, however the watcher's ticks fall.
TEST_F(TranscriptWatcher, AResumedThreadsEarlierTurnsComeBeforeTheTurnThatResumesIt) {
  const auto rollout = root() / "rollout-thr.jsonl";
  const json answer = {{"type", "response_item"},
                       {"timestamp", "2025-06-01T10:00:01.000Z"},
                       {"payload",
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"id", "msg_0"},
                         {"content", {{{"type", "output_text"}, {"text", "Hello."}}}}}}};
  const json ended = {{"type", "event_msg"},
                      {"timestamp", "2025-06-01T10:00:02.000Z"},
                      {"payload", {{"type", "task_complete"}, {"turn_id", "turn-0"}}}};
  // The rollout already holds a whole earlier turn: the user message, the assistant's answer, and
  // its task_complete.
  write_file(rollout, rollout_user("Say hello.") + answer.dump() + "\n" + ended.dump() + "\n");
  const json turn = {{"id", "turn-1"}, {"status", "completed"}, {"items", json::array()}};
  // Codex resumes the thread with the rollout path, answers turn/start with turn-1, and then
  // reports that turn completed.
  ScriptedAgent agent(
      root(), "codex-resumed",
      codex_script::steps(
          {codex_script::open_thread("thread/resume", {{"id", "thr-1"}, {"path", rollout.string()}}),
           codex_script::answer("turn/start", {{"turn", {{"id", "turn-1"}}}}),
           json::array({{{"write",
                          {{"jsonrpc", "2.0"},
                           {"method", "turn/completed"},
                           {"params", {{"turn", turn}}}}}}})}));
  auto config = codex_config(agent);
  // The upstream session id makes the actor resume thread thr-1, matching the script's
  // thread/resume.
  config.upstream_session_id = "thr-1";
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  // Counts completed turns in the log, or 0 if the log cannot be read.
  const auto turns_completed = [&] {
    std::size_t count = 0;
    auto events = log_->events_from(1);
    if (!events) return count;
    for (const auto& event : events.value()) {
      count += event.payload.get_if<session_log::EventPayload::TurnCompleted>() != nullptr;
    }
    return count;
  };
  run([&]() -> boost::asio::awaitable<void> {
    // The new message resumes the thread. The earlier turn must be imported before this message's
    // turn is logged.
    auto sent = co_await send_message(actor, "Next, please.");
    CO_ASSERT_OK(sent);
    // Both turns are in the log; without the start's own read the earlier
    // one arrives with the first tick after the new turn.
    EXPECT_TRUE(co_await eventually([&] { return turns_completed() == 2 && user_texts().size() == 2; },
                                    60s));
    // Stops the spawned harness and waits for it to stop before the checks outside.
    actor.stop();
    co_await actor.wait_stopped();
  });
  // Log order puts the earlier turn's message first, and each of the two turns completed once.
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"Say hello.", "Next, please."}));
  EXPECT_EQ(turns_completed(), 2u);
}

}  // namespace
}  // namespace transcript_watcher_test
