// The real program with real claude sessions, offline against a fake model
// server: a stop by a signal, sent by `kill` or typed as Ctrl-C in a
// terminal, ends every agent the daemon started, through the drain.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "darezazivuv/testing/claude_daemon.hpp"
#include "session-engine/tests/agent_processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using darezazivuv::testing::free_port;

class SessionsOfTheRealDaemon : public darezazivuv::testing::ClaudeDaemon {
 protected:
  // Opens `count` claude sessions and starts their agents; the processes of
  // every session's working folder.
  std::set<int> live_sessions(const std::string& listen, int count) {
    std::set<int> agents;
    for (int i = 0; i < count; ++i) {
      const fs::path work = root_ / ("work-" + std::to_string(i));
      const std::string id = create_session(listen, work);
      if (id.empty()) return agents;
      const auto restarted = call(listen, "POST", "/api/v1/sessions/" + id + "/restart");
      EXPECT_EQ(restarted.status, 204) << restarted.body;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (session_engine::testing::processes_in(work).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      const auto here = session_engine::testing::processes_in(work);
      EXPECT_FALSE(here.empty()) << "no agent runs in " << work;
      agents.insert(here.begin(), here.end());
    }
    return agents;
  }
};

TEST_F(SessionsOfTheRealDaemon, SigtermStopsFourLiveSessionsThroughTheDrain) {
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto daemon = start({"--listen=" + listen}, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.err);
  const auto agents = live_sessions(listen, 4);
  ASSERT_FALSE(agents.empty());

  const auto stopping = std::chrono::steady_clock::now();
  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  const auto stopped = std::chrono::steady_clock::now() - stopping;
  std::cout << "stop by signal with 4 live claude sessions: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms\n";
  EXPECT_NE(text(daemon.out).find("shutting down signal=terminate"), std::string::npos);
  EXPECT_EQ(text(daemon.err), "");
  session_engine::testing::expect_all_gone(agents);
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  EXPECT_TRUE(lock_is_free());
}

// Ctrl-C typed in the terminal the daemon runs in goes to the terminal's
// foreground group: the daemon, not its agents, which run in groups of their
// own and are ended by the daemon's drain.
TEST_F(SessionsOfTheRealDaemon, CtrlCInATerminalStopsTheDaemonAndItsDrainEndsTheAgents) {
  if (::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  const fs::path out = root_ / "tmux.out";
  const fs::path status = root_ / "tmux.status";
  const fs::path script = root_ / "run-daemon.sh";
  {
    std::ofstream file(script);
    file << "exec >" << out.string() << " 2>&1" << "\nenv -i";
    for (const auto& variable : environment()) file << " '" << variable << "'";
    file << " " << DZ_DAEMON_BINARY << " --listen=" << listen << "\necho $? >" << status.string() << "\n";
  }
  const std::string tmux = "tmux -L dz-e2e-" + std::to_string(::getpid()) + " -f /dev/null";
  ASSERT_EQ(::system((tmux + " new-session -d -s daemon -x 200 -y 50 bash " + script.string()).c_str()), 0);
  struct KillServer {
    std::string tmux;
    ~KillServer() { (void)::system((tmux + " kill-server >/dev/null 2>&1").c_str()); }
  } kill_server{tmux};
  ASSERT_TRUE(wait_for_text(out, "darezazivuv listening")) << text(out);
  const auto agents = live_sessions(listen, 2);
  ASSERT_FALSE(agents.empty());

  ASSERT_EQ(::system((tmux + " send-keys -t daemon C-c").c_str()), 0);
  ASSERT_TRUE(wait_for_text(status, "\n", 30s)) << text(out);
  EXPECT_EQ(text(status), "0\n") << text(out);
  EXPECT_NE(text(out).find("shutting down signal=ctrl-c"), std::string::npos) << text(out);
  session_engine::testing::expect_all_gone(agents);
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  EXPECT_TRUE(lock_is_free());
}

}  // namespace
