// Agent process groups end with the daemon: the child at once, what it
// started at the next start, and never a stranger that reuses an id.

#include "job/group_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "helpers.hpp"
#include "job/spawn.hpp"
#include "support/read_file.hpp"

namespace {

using namespace job_test;
namespace fs = std::filesystem;
using job::Command;
using job::OnParentDeath;
using job::Stdio;

// An agent as the harness starts one: its group dies with the daemon. It
// starts a long sleep in the background and prints the sleeper's pid.
Command agent_with_background_job() {
  Command command("sh");
  command.args({"-c", "sleep 1000 & echo $!; wait"})
      .stdout_mode(Stdio::piped)
      .on_parent_death(OnParentDeath::kill);
  return command;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class GroupRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("job-group-record-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    record = dir / "agent-groups";
  }
  void TearDown() override {
    job::stop_tracking_agent_groups();
    drain(io);
    fs::remove_all(dir);
  }

  asio::io_context io;
  fs::path dir;
  fs::path record;
};

TEST_F(GroupRecordTest, ADaemonKilledOutrightLeavesNothingPastItsNextStart) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    // The stand-in daemon: tracks its agents, starts one, says who runs.
    asio::io_context own;
    if (!job::track_agent_groups(record)) ::_exit(1);
    auto spawned = job::spawn(own.get_executor(), agent_with_background_job());
    if (!spawned) ::_exit(2);
    auto out = spawned.value().take_stdout();
    const std::string line =
        std::to_string(*spawned.value().id()) + " " + read_line(own, *out) + "\n";
    (void)::write(report[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string text(64, '\0');
  const auto n = ::read(report[0], text.data(), text.size());
  ::close(report[0]);
  ASSERT_GT(n, 0);
  std::istringstream in(text.substr(0, static_cast<std::size_t>(n)));
  pid_t agent = 0, background = 0;
  ASSERT_TRUE(in >> agent >> background);
  ASSERT_TRUE(is_running(agent));
  ASSERT_TRUE(is_running(background));

  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  // The agent goes with the daemon; its background job is out of the
  // kernel's reach, but written down.
  EXPECT_TRUE(wait_until([&] { return !is_running(agent); }));
  EXPECT_TRUE(is_running(background));

  auto ended = job::track_agent_groups(record);
  ASSERT_TRUE(ended) << ended.error().full();
  EXPECT_EQ(ended.value(), 1u);
  EXPECT_TRUE(wait_until([&] { return !group_has_running(agent); }));
}

TEST_F(GroupRecordTest, AStartEndsOnlyTheRecordedGroupsThatAreStillTheirs) {
  struct Case {
    const char* name;
    bool same_boot;
    long long start_offset;  // from the live leader's real start time
    bool ended;
  };
  const Case cases[] = {
      {"the group still runs", true, 0, true},
      {"the id now leads another process", true, -1, false},
      {"a record from another boot", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A group left behind: a leader and its background job.
    auto spawned = job::spawn(io.get_executor(),
                              Command(agent_with_background_job()).on_parent_death(
                                  OnParentDeath::keep_running));
    ASSERT_TRUE(spawned);
    auto out = spawned.value().take_stdout();
    const pid_t background = std::stoi(read_line(io, *out));
    const pid_t leader = *spawned.value().id();
    const auto start = job::detail::process_start_time(leader);
    std::ofstream(record) << (c.same_boot ? boot_id() : "another-boot") << "\n"
                          << leader << " " << start + c.start_offset << "\n";

    auto ended = job::track_agent_groups(record);
    ASSERT_TRUE(ended) << ended.error().full();
    EXPECT_EQ(ended.value(), c.ended ? 2u : 0u);
    if (c.ended) {
      EXPECT_TRUE(wait_until([&] { return !is_running(background); }));
    } else {
      run_until(
          io, [] { return false; }, 100ms);
      EXPECT_TRUE(is_running(background));
      EXPECT_TRUE(is_running(leader));
    }
    spawned = support::failure("dropped");  // kills what is left
    EXPECT_TRUE(run_until(io, [&] { return !is_running(background); }));
    job::stop_tracking_agent_groups();
  }
}

TEST_F(GroupRecordTest, TheRecordHoldsARunningAgentGroupUntilItEnds) {
  ASSERT_TRUE(job::track_agent_groups(record));
  auto spawned = job::spawn(io.get_executor(), agent_with_background_job());
  ASSERT_TRUE(spawned);
  const pid_t leader = *spawned.value().id();
  const auto start = job::detail::process_start_time(leader);
  const auto line = std::to_string(leader) + " " + std::to_string(start) + "\n";
  EXPECT_EQ(support::read_text_file(record).value(), boot_id() + "\n" + line);

  ASSERT_TRUE(run(io, [&] { return spawned.value().kill(); }));
  EXPECT_EQ(support::read_text_file(record).value(), boot_id() + "\n");
}

}  // namespace
