// The idle reaper of the real program with a real claude session, offline
// against the fake model server: once the session has been idle past the
// threshold its agent's process group is ended, the session stays open, and
// its next message starts a new agent that carries the conversation on.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "darezazivuv/testing/claude_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using darezazivuv::testing::free_port;

// The process group of `pid`, read from /proc; none once it is gone.
std::optional<int> group_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  int parent = 0;
  int group = 0;
  if (!(fields >> state >> parent >> group) || state == 'Z') return std::nullopt;
  return group;
}

// The processes of group `group` that have not ended (zombies count as gone).
std::set<int> members_of(int group) {
  std::set<int> members;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (group_of(std::stoi(name)) == group) members.insert(std::stoi(name));
  }
  return members;
}

// The claude processes the daemon's log says it started for session `id`, in
// order: each one's process id (also its group's) and whether it resumed the
// conversation.
struct Started {
  int pid = 0;
  bool resumed = false;
};
std::vector<Started> started_agents(const std::string& log, const std::string& id) {
  std::vector<Started> started;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("claude process started session_id=" + id + " ") == std::string::npos) continue;
    const auto pid = line.find(" pid=");
    if (pid == std::string::npos) continue;
    started.push_back({std::atoi(line.c_str() + pid + 5), line.find(" resumed=true") != std::string::npos});
  }
  return started;
}

class IdleReaperOfTheRealDaemon : public darezazivuv::testing::ClaudeDaemon {};

TEST_F(IdleReaperOfTheRealDaemon, AnIdleSessionLosesItsAgentAndItsNextMessageCarriesTheConversationOn) {
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // One second idle is enough; the reaper then sweeps every 5 s.
  auto daemon = start({"--listen=" + listen, "--idle-reap-after=1s"}, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.out) << text(daemon.err);
  EXPECT_NE(text(daemon.out).find("idle reaper running idle_after_s=1 sweep_s=5"), std::string::npos)
      << text(daemon.out);

  const fs::path work = root_ / "work";
  const std::string id = create_session(listen, work);
  ASSERT_FALSE(id.empty());
  auto follower = follow(port, id, 1);
  ASSERT_TRUE(follower->read_until_text("event: turn", 30s)) << follower->received();
  ASSERT_GT(send_text(listen, id, std::string(claude_test::kEcho) + " before the reaper"), 0);
  ASSERT_TRUE(follower->read_until_text(R"("type":"turn_completed")", 120s)) << follower->received();
  // The agent's process id comes from the daemon's log, not from a look at
  // the processes after the turn: by then the reaper may already be at work.
  const auto first = started_agents(text(daemon.out), id);
  ASSERT_EQ(first.size(), 1u) << text(daemon.out);
  const int group = first[0].pid;
  ASSERT_GT(group, 0);
  EXPECT_FALSE(first[0].resumed);
  EXPECT_NE(group, daemon.pid) << "the agent runs in the daemon's own group";

  // The reaper ends the agent's whole group; the daemon goes on serving.
  ASSERT_TRUE(wait_for_text(daemon.out, "idle sweep reaped sessions reaped=1", 60s)) << text(daemon.out);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!members_of(group).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(members_of(group).empty()) << "process group " << group << " outlived the reaper";
  EXPECT_NE(text(daemon.out).find("reaped idle session process session_id=" + id), std::string::npos)
      << text(daemon.out);
  const auto listed = call(listen, "GET", "/api/v1/sessions");
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;

  // The next message starts a new agent, and the model is shown the
  // conversation from before the reaping.
  ASSERT_GT(send_text(listen, id, std::string(claude_test::kEcho) + " after the reaper"), 0);
  ASSERT_TRUE(follower->read_until_text("heard: ZQ_ECHO after the reaper", 120s)) << follower->received();
  const auto agents = started_agents(text(daemon.out), id);
  ASSERT_EQ(agents.size(), 2u) << text(daemon.out);
  EXPECT_NE(agents[1].pid, group);
  EXPECT_TRUE(agents[1].resumed);
  const std::string conversation = model_conversation("after the reaper");
  EXPECT_NE(conversation.find("ZQ_ECHO before the reaper"), std::string::npos) << conversation.substr(0, 4000);
  EXPECT_NE(conversation.find("heard: ZQ_ECHO before the reaper"), std::string::npos)
      << conversation.substr(0, 4000);

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
}

}  // namespace
