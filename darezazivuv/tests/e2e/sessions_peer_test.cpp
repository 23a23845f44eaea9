// The real program with real claude sessions, offline against a fake model
// server: a stop by a signal, sent by `kill` or typed as Ctrl-C in a
// terminal, ends every agent the daemon started, through the drain.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "darezazivuv/testing/real_daemon.hpp"
#include "job/tests/helpers.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "support/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using darezazivuv::testing::free_port;
using darezazivuv::testing::RealDaemon;

class SessionsOfTheRealDaemon : public RealDaemon {
 protected:
  void SetUp() override {
    RealDaemon::SetUp();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    fs::create_directories(root_ / "home" / ".claude");
    extra_env_ = {"PATH=" + claude.program.parent_path().string() + ":/usr/bin:/bin",
                  "ANTHROPIC_BASE_URL=" + anthropic_.base_url(), "ANTHROPIC_API_KEY=sk-fake",
                  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    RealDaemon::TearDown();
  }

  static support::HttpResponse call(const std::string& listen, const std::string& method, const std::string& path,
                                    const std::string& body = {}) {
    support::HttpRequest request;
    request.method = method;
    request.url = "http://" + listen + path;
    request.body = body;
    if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
    request.total_timeout = std::chrono::seconds(60);
    auto answer = support::http_send_blocking(request);
    EXPECT_TRUE(answer.has_value()) << method << " " << path << ": " << answer.error().full();
    return answer ? std::move(answer).value() : support::HttpResponse{};
  }

  // Opens `count` claude sessions and starts their agents; the processes of
  // every session's working folder.
  std::set<int> live_sessions(const std::string& listen, int count) {
    std::set<int> agents;
    for (int i = 0; i < count; ++i) {
      const fs::path work = root_ / ("work-" + std::to_string(i));
      fs::create_directories(work);
      const auto created = call(listen, "POST", "/api/v1/sessions",
                                nlohmann::json{{"cwd", work.string()}, {"model", "opus"}}.dump());
      EXPECT_EQ(created.status, 200) << created.body;
      if (created.status != 200) return agents;
      const std::string id = nlohmann::json::parse(created.body).at("session_id").get<std::string>();
      const auto restarted = call(listen, "POST", "/api/v1/sessions/" + id + "/restart");
      EXPECT_EQ(restarted.status, 204) << restarted.body;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (session_engine::testing::processes_in(work).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      const auto here = session_engine::testing::processes_in(work);
      EXPECT_FALSE(here.empty()) << "no agent runs in " << work;
      agents.insert(here.begin(), here.end());
    }
    return agents;
  }

  // Whether another process could take the instance lock now.
  bool lock_is_free() const {
    const int fd = ::open((state() / "darezazivuv.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  boost::asio::io_context server_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(server_io_);
  claude_test::FakeAnthropic anthropic_{server_io_};
  std::thread server_thread_;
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
  session_engine::testing::expect_all_gone(agents, 5s);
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
  session_engine::testing::expect_all_gone(agents, 5s);
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  EXPECT_TRUE(lock_is_free());
}

}  // namespace
