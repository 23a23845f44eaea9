// The real program as a user runs it: started as a process on a temporary
// state directory, probed over HTTP, stopped by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "darezazivuv/testing/real_daemon.hpp"
#include "support/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using darezazivuv::testing::free_port;
using darezazivuv::testing::RealDaemon;

// The time stamp ("2026-12-14T23:05:34.049183Z") that starts the first log
// line holding `needle`, as microseconds of the day.
std::optional<std::chrono::microseconds> log_time(const std::string& log, const std::string& needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const std::string start = log.substr(line == std::string::npos ? 0 : line + 1, 27);
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (start.size() < 27 || std::sscanf(start.c_str() + 11, "%2d:%2d:%lf", &hours, &minutes, &seconds) != 3) {
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(((hours * 60 + minutes) * 60 + seconds) * 1e6));
}

// How many times `needle` occurs in `log`.
std::size_t occurrences(const std::string& log, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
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
    EXPECT_EQ(occurrences(text(daemon.out), "engine shutdown draining sessions"), 1u)
        << "the sessions are drained once per stop\n"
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

// A request whose body never comes keeps the server busy through the stop:
// the grace period runs out after its real 10 s, the warning says so, and the
// daemon still ends cleanly.
TEST_F(RealDaemon, AConnectionOpenThroughTheStopRunsOutTheGracePeriod) {
  const int port = free_port();
  auto daemon = start({"--listen=127.0.0.1:" + std::to_string(port)}, "grace");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.err);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The interim answer to `Expect: 100-continue` comes once the handler reads
  // the body: the request is then in the server's hands, awaiting its body.
  const std::string head =
      "POST /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n";
  ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  timeval patience{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string interim;
  char chunk[256];
  while (interim.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(client, chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "no interim answer; got: " << interim;
    interim.append(chunk, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue")) << interim;
  ASSERT_EQ(::send(client, "{", 1, MSG_NOSIGNAL), 1);

  ::kill(daemon.pid, SIGTERM);
  ASSERT_TRUE(wait_for_text(daemon.out, "graceful shutdown timed out; killing sessions anyway timeout_s=10", 60s))
      << text(daemon.out);
  // Measured on the daemon's own log stamps: the test's polling of the log is
  // late by however long a loaded machine keeps it waiting.
  const auto stopping = log_time(text(daemon.out), "shutting down signal=terminate");
  const auto timed_out = log_time(text(daemon.out), "graceful shutdown timed out");
  ASSERT_TRUE(stopping && timed_out) << text(daemon.out);
  auto waited = *timed_out - *stopping;
  if (waited < 0us) waited += 24h;  // the stop ran over midnight
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 13s);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  ::close(client);
}

// An event stream left open is ended by the stop itself: its client sees
// the response finish, and the grace period is not spent waiting for it.
TEST_F(RealDaemon, AnOpenEventStreamEndsAtTheStopAndLeavesTheGraceUnspent) {
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto daemon = start({"--listen=" + listen}, "stream");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.err);
  fs::create_directories(root_ / "work");
  support::HttpRequest create;
  create.method = "POST";
  create.url = "http://" + listen + "/api/v1/sessions";
  create.headers = {{"content-type", "application/json"}};
  create.body = nlohmann::json{{"cwd", (root_ / "work").string()}, {"model", "m"}}.dump();
  auto created = support::http_send_blocking(create);
  ASSERT_TRUE(created.has_value()) << created.error().full();
  ASSERT_EQ(created.value().status, 200) << created.value().body;
  const std::string id = nlohmann::json::parse(created.value().body).value("session_id", "");

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(listen.find(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/v1/sessions/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval patience{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string received;
  char chunk[4096];
  while (received.find("event: turn") == std::string::npos) {
    const auto n = ::recv(client, chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "the stream did not open; got: " << received;
    received.append(chunk, static_cast<std::size_t>(n));
  }

  ::kill(daemon.pid, SIGTERM);
  // The stream's response finishes (its last chunk) or its connection closes.
  for (;;) {
    const auto n = ::recv(client, chunk, sizeof chunk, 0);
    ASSERT_GE(n, 0) << "the stream outlived the stop; got: " << received;
    if (n == 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
    if (received.ends_with("\r\n0\r\n\r\n")) break;
  }
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  const std::string log = text(daemon.out);
  EXPECT_NE(log.find("sse stream ended session_id=" + id), std::string::npos) << log;
  EXPECT_EQ(log.find("graceful shutdown timed out"), std::string::npos) << log;
  ::close(client);
}

// A stop sent the moment the ready line shows is a stop like any other: the
// signals are handled from before that line.
TEST_F(RealDaemon, AStopAsSoonAsItIsReadyIsDrained) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto daemon = start({"--listen=127.0.0.1:" + std::to_string(free_port())}, "ready-" + std::to_string(round));
    ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv listening")) << text(daemon.err);
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(wait_exit(daemon.pid), 0);
    EXPECT_FALSE(fs::exists(state() / "status.json"));
  }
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
