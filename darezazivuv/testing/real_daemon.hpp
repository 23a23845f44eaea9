#pragma once
// What the tests of the real program share: a fixture that starts the built
// `darezazivuv` as a process on a temporary state directory and stops what it
// started, and a free port on 127.0.0.1 for --listen.
// The including test program defines DZ_DAEMON_BINARY, the program's path.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace darezazivuv::testing {

// A started program: its pid and the files that take its standard output and
// error.
struct Daemon {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

// A temporary HOME and XDG_DATA_HOME for each test; every program started and
// not waited for is killed at the end.
class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dz-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "data");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // The program's whole environment, as NAME=value: debug logging and
  // nothing of the test's environment but a plain PATH; a variable of
  // `extra_env_` stands in for a default of the same name.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = extra_env_;
    auto given = [&](const std::string& variable) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      return std::any_of(extra_env_.begin(), extra_env_.end(),
                         [&](const std::string& extra) { return extra.starts_with(name); });
    };
    for (std::string variable : {"HOME=" + (root_ / "home").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 std::string("PATH=/usr/bin:/bin"), std::string("FERNHOLLOW_LOG=debug"),
                                 std::string("NO_COLOR=1")}) {
      if (!given(variable)) env.push_back(std::move(variable));
    }
    return env;
  }

  // Starts `program` (by default the program itself) with `args` and
  // `environment()`, its output in `<name>.out` and `<name>.err`.
  Daemon start(std::vector<std::string> args, const std::string& name,
               const std::string& program = DZ_DAEMON_BINARY) {
    Daemon daemon{-1, root_ / (name + ".out"), root_ / (name + ".err")};
    // Everything the child needs is made before the fork: another thread of
    // the test may hold the allocator's lock at that moment.
    std::vector<std::string> env_text = environment();
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(daemon.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(daemon.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
    daemon.pid = pid;
    started_.push_back(pid);
    return daemon;
  }

  // Waits until `path` holds `needle`.
  static bool wait_for_text(const std::filesystem::path& path, const std::string& needle,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text(path).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for `pid` to end: its exit status, or 128 plus the signal that ended it.
  int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(started_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The whole of the file at `path` (empty when there is none).
  static std::string text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The program's state directory under the temporary XDG_DATA_HOME.
  std::filesystem::path state() const { return root_ / "data" / "fernhollow"; }

  std::filesystem::path root_;
  std::vector<pid_t> started_;
  // More of the program's environment, as NAME=value.
  std::vector<std::string> extra_env_;
};

// A port on 127.0.0.1 free now, for --listen.
inline int free_port() {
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

}  // namespace darezazivuv::testing
