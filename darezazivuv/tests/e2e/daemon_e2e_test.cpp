// The real program as a user runs it: started as a process on a temporary
// state directory, probed over HTTP, stopped by a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Daemon {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dz-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "data");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  Daemon start(std::vector<std::string> args, const std::string& name) {
    Daemon daemon{-1, root_ / (name + ".out"), root_ / (name + ".err")};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(daemon.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(daemon.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      const std::string home = "HOME=" + (root_ / "home").string();
      const std::string data = "XDG_DATA_HOME=" + (root_ / "data").string();
      std::vector<std::string> env_text = {home, data, "PATH=/usr/bin:/bin", "FERNHOLLOW_LOG=debug", "NO_COLOR=1"};
      std::vector<char*> env;
      for (auto& e : env_text) env.push_back(e.data());
      env.push_back(nullptr);
      args.insert(args.begin(), DZ_DAEMON_BINARY);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
    daemon.pid = pid;
    started_.push_back(pid);
    return daemon;
  }

  // Waits until `path` holds `needle`.
  static bool wait_for_text(const fs::path& path, const std::string& needle, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(started_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static std::string text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path state() const { return root_ / "data" / "fernhollow"; }

  fs::path root_;
  std::vector<pid_t> started_;
};

// A port free now, for --listen.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(RealDaemon, ServesStopsOnSignalsAndRefusesASecondInstance) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "terminate"}, Case{SIGINT, "ctrl-c"}}) {
    SCOPED_TRACE(c.name);
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    auto daemon = start({"--listen=" + listen}, std::string("first-") + std::to_string(c.signal));
    ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.out) << text(daemon.err);
    EXPECT_TRUE(fs::exists(state() / "status.json"));

    support::HttpRequest health;
    health.url = "http://" + listen + "/health";
    auto answer = support::http_send_blocking(health);
    ASSERT_TRUE(answer.has_value()) << answer.error().full();
    EXPECT_EQ(answer.value().status, 200);
    EXPECT_EQ(answer.value().body, R"({"status":"ok"})");

    // A second daemon on the same state directory is refused; the first goes on.
    auto second = start({"--listen=127.0.0.1:" + std::to_string(free_port())}, std::string("second-") + std::to_string(c.signal));
    EXPECT_EQ(wait_exit(second.pid), 1);
    EXPECT_EQ(text(second.err), "Error: darezazivuv is already running on " + state().string() + " (pid " +
                                    std::to_string(daemon.pid) + ")\n");
    EXPECT_TRUE(support::http_send_blocking(health).has_value());

    ::kill(daemon.pid, c.signal);
    EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
    EXPECT_NE(text(daemon.out).find(std::string("shutting down signal=") + (c.signal == SIGINT ? "ctrl-c" : "terminate")),
              std::string::npos)
        << text(daemon.out);
    EXPECT_EQ(text(daemon.err), "");
    EXPECT_FALSE(fs::exists(state() / "status.json"));
    EXPECT_TRUE(fs::exists(state() / "darezazivuv.lock"));
  }
}

TEST_F(RealDaemon, AKilledDaemonsLockAndStatusFileAreTakenOverAtOnce) {
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto killed = start({"--listen=" + listen}, "killed");
  ASSERT_TRUE(wait_for_text(killed.out, "darezazivuv listening")) << text(killed.err);
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(wait_exit(killed.pid), 128 + SIGKILL);
  // Left behind: its status file, naming its pid.
  EXPECT_NE(text(state() / "status.json").find("\"pid\": " + std::to_string(killed.pid)), std::string::npos);

  auto next = start({"--listen=" + listen}, "next");
  ASSERT_TRUE(wait_for_text(next.out, "darezazivuv listening")) << text(next.err);
  EXPECT_NE(text(state() / "status.json").find("\"pid\": " + std::to_string(next.pid)), std::string::npos);
  EXPECT_EQ(text(state() / "darezazivuv.lock"), std::to_string(next.pid));
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(wait_exit(next.pid), 0);
  EXPECT_FALSE(fs::exists(state() / "status.json"));
}

// Field 22 of /proc/<pid>/stat, after the command name: the start time.
unsigned long long start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

TEST_F(RealDaemon, AStartEndsTheAgentGroupsAnEarlierRunLeftBehind) {
  // A group an agent left running when its daemon was killed, written down in
  // the store's record as that daemon would have.
  const pid_t leftover = ::fork();
  ASSERT_GE(leftover, 0);
  if (leftover == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  started_.push_back(leftover);
  while (::getpgid(leftover) != leftover) std::this_thread::sleep_for(1ms);
  fs::create_directories(state() / "sessions");
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(boot, boot_id);
  std::ofstream(state() / "sessions" / "agent-groups") << boot_id << "\n"
                                                       << leftover << " " << start_time(leftover) << "\n";

  auto daemon = start({"--listen=127.0.0.1:" + std::to_string(free_port())}, "next");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.err);
  EXPECT_NE(text(daemon.out).find("ended an agent process group left by an earlier run"), std::string::npos)
      << text(daemon.out);
  EXPECT_EQ(wait_exit(leftover), 128 + SIGKILL);
  // The record is kept on: now it names no group.
  EXPECT_EQ(text(state() / "sessions" / "agent-groups"), boot_id + "\n");
  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0);
}

TEST_F(RealDaemon, RefusesToRunUnreachable) {
  auto daemon = start({}, "alone");
  EXPECT_EQ(wait_exit(daemon.pid), 1);
  EXPECT_EQ(text(daemon.err),
            "Error: nothing would reach this daemon: enroll it with a hub (`darezazivuv enroll <code>`), or serve "
            "the API locally with --listen\n");
  EXPECT_FALSE(fs::exists(state() / "darezazivuv.lock"));
}

}  // namespace
