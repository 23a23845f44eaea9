// The real program started by the README's command, `scripts/run.sh`, with
// real claude sessions offline against the fake model server: a turn answered
// over HTTP, and a daemon killed outright in the middle of a turn that the
// same command then brings back with the session's whole record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "darezazivuv/testing/claude_daemon.hpp"
#include "session-engine/tests/agent_processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using darezazivuv::testing::free_port;
using darezazivuv::testing::StoredEvent;

class StartedByTheRunScript : public darezazivuv::testing::ClaudeDaemon {
 protected:
  void SetUp() override {
    ClaudeDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The script builds the program, which is up to date, in the tests' own
    // build tree, with the tools the build found on the tests' own PATH
    // (after the pinned claude's folder).
    extra_env_.push_back("BUILD_DIR=" + std::string(DZ_BUILD_DIR));
    if (const char* path = std::getenv("PATH")) {
      for (auto& variable : extra_env_) {
        if (variable.starts_with("PATH=")) variable += std::string(":") + path;
      }
    }
  }

  // Runs `scripts/run.sh --listen=<listen>` as a user would.
  darezazivuv::testing::Daemon run_script(const std::string& listen, const std::string& name) {
    return start({"--listen=" + listen}, name, DZ_RUN_SCRIPT);
  }
};

TEST_F(StartedByTheRunScript, AClaudeSessionAnswersATurnOverHttp) {
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto daemon = run_script(listen, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening", 120s)) << text(daemon.out) << text(daemon.err);

  const auto health = call(listen, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(call(listen, "GET", "/docs").status, 200);

  const std::string id = create_session(listen, root_ / "work");
  ASSERT_FALSE(id.empty());
  auto follower = follow(port, id, 1);
  ASSERT_TRUE(follower->read_until_text("event: turn", 30s)) << follower->received();
  const std::int64_t seq = send_text(listen, id, std::string(claude_test::kEcho) + " one turn");
  ASSERT_GT(seq, 0);
  ASSERT_TRUE(follower->read_until_text(R"("type":"turn_completed")", 120s)) << follower->received();
  const std::string stream = follower->received();
  EXPECT_NE(stream.find("id: " + std::to_string(seq) + "\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("type":"assistant_message")"), std::string::npos) << stream;
  EXPECT_NE(stream.find("heard: ZQ_ECHO one turn"), std::string::npos) << stream;

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  EXPECT_TRUE(lock_is_free());
}

// A kill -9 while claude's answer is held mid-stream by the model server: the
// agent dies with the daemon, and the same command again takes the lock and
// the status file at once, keeps every event the log had committed (the
// accepted user message with them), and resumes the session: the model is
// shown the earlier conversation and the new answer lands in the same log.
TEST_F(StartedByTheRunScript, AKillMidTurnThenTheSameCommandResumesTheSession) {
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto killed = run_script(listen, "killed");
  ASSERT_TRUE(wait_for_text(killed.out, "darezazivuv listening", 120s)) << text(killed.out) << text(killed.err);

  const fs::path work = root_ / "work";
  const std::string id = create_session(listen, work);
  ASSERT_FALSE(id.empty());
  {
    auto follower = follow(port, id, 1);
    ASSERT_TRUE(follower->read_until_text("event: turn", 30s)) << follower->received();
    ASSERT_GT(send_text(listen, id, std::string(claude_test::kEcho) + " before the kill"), 0);
    ASSERT_TRUE(follower->read_until_text(R"("type":"turn_completed")", 120s)) << follower->received();
  }
  const std::int64_t held = send_text(listen, id, std::string(claude_test::kSlow) + " held mid-answer");
  ASSERT_GT(held, 0);
  ASSERT_TRUE(model_asked(claude_test::kSlow)) << "claude never asked the model for the held turn";
  const std::set<int> agents = session_engine::testing::processes_in(work);
  ASSERT_FALSE(agents.empty());

  ::kill(killed.pid, SIGKILL);
  ASSERT_EQ(wait_exit(killed.pid), 128 + SIGKILL);
  session_engine::testing::expect_all_gone(agents);
  // What the log had committed, read from a copy of its files as the kill
  // left them.
  const fs::path copy = root_ / "copy";
  fs::create_directories(copy);
  for (const char* suffix : {"", "-wal"}) {
    const fs::path from = session_db(id).string() + suffix;
    if (fs::exists(from)) fs::copy_file(from, copy / from.filename());
  }
  const std::vector<StoredEvent> committed = darezazivuv::testing::stored_events(copy / session_db(id).filename());
  ASSERT_TRUE(std::any_of(committed.begin(), committed.end(), [&](const StoredEvent& event) {
    return event.seq == held && event.type == "user_message" &&
           event.payload.find("held mid-answer") != std::string::npos;
  })) << "the accepted user message is not in the log";

  const auto restarting = std::chrono::steady_clock::now();
  auto restarted = run_script(listen, "restarted");
  ASSERT_TRUE(wait_for_text(restarted.out, "darezazivuv listening", 120s))
      << text(restarted.out) << text(restarted.err);
  const auto ready = std::chrono::steady_clock::now() - restarting;
  EXPECT_NE(text(state() / "status.json").find("\"pid\": " + std::to_string(restarted.pid)), std::string::npos)
      << text(state() / "status.json");
  EXPECT_EQ(text(state() / "darezazivuv.lock"), std::to_string(restarted.pid));

  auto follower = follow(port, id, committed.back().seq + 1);
  ASSERT_TRUE(follower->read_until_text("event: turn", 30s)) << follower->received();
  ASSERT_GT(send_text(listen, id, std::string(claude_test::kEcho) + " after the restart"), 0);
  ASSERT_TRUE(follower->read_until_text("heard: ZQ_ECHO after the restart", 120s)) << follower->received();
  const auto answered = std::chrono::steady_clock::now() - restarting;
  std::cout << "restart after kill -9 (run script, build check included) to the ready line: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ready).count()
            << " ms, to the resumed session's first answer: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms\n";
  ASSERT_TRUE(follower->read_until_text(R"("type":"turn_completed")", 120s)) << follower->received();

  // The model was shown the conversation from before the kill.
  const std::string conversation = model_conversation("after the restart");
  EXPECT_NE(conversation.find("ZQ_ECHO before the kill"), std::string::npos) << conversation.substr(0, 4000);
  EXPECT_NE(conversation.find("heard: ZQ_ECHO before the kill"), std::string::npos) << conversation.substr(0, 4000);

  ::kill(restarted.pid, SIGTERM);
  EXPECT_EQ(wait_exit(restarted.pid), 0) << text(restarted.err);
  EXPECT_EQ(darezazivuv::testing::integrity(catalog_db()), "ok");
  EXPECT_EQ(darezazivuv::testing::integrity(session_db(id)), "ok");
  const std::vector<StoredEvent> after = darezazivuv::testing::stored_events(session_db(id));
  for (const StoredEvent& event : committed) {
    SCOPED_TRACE(event.seq);
    EXPECT_TRUE(std::find(after.begin(), after.end(), event) != after.end()) << event.type << " " << event.payload;
  }
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const StoredEvent& event) {
    return event.type == "assistant_message" && event.payload.find("heard: ZQ_ECHO after the restart") != std::string::npos;
  })) << "the resumed turn's answer is not in the session's log";
}

}  // namespace
