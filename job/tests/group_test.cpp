// The child's process group ends with the child, however the child ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "helpers.hpp"
#include "job/process.hpp"
#include "job/spawn.hpp"

namespace {

using namespace job_test;
using job::Child;
using job::Command;
using job::KillOnDrop;
using job::Stdio;

// A shell that starts a long sleep in the background, prints its pid and
// waits for it. SIGUSR1 makes the shell exit normally, sleeper or not.
Command parent_of_sleeper() {
  Command command("sh");
  command.args({"-c", "trap 'exit 0' USR1; sleep 1000 & echo $!; wait"}).stdout_mode(Stdio::piped);
  return command;
}

struct Started {
  Child child;
  pid_t pid;
  pid_t grandchild;
};

Started start_parent_of_sleeper(asio::io_context& io, const Command& command) {
  auto spawned = job::spawn(io.get_executor(), command);
  if (!spawned) throw std::runtime_error(spawned.error().full());
  Child child = std::move(spawned).value();
  auto out = child.take_stdout();
  pid_t grandchild = std::stoi(read_line(io, *out));
  pid_t pid = *child.id();
  return {std::move(child), pid, grandchild};
}

// Each test runs once with the pidfd watcher and once with the polling one
// that serves kernels without pidfds.
class GroupTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { job::detail::force_exit_polling(GetParam()); }
  void TearDown() override {
    job::detail::force_exit_polling(false);
    drain(io);
  }

  asio::io_context io;
};

TEST_P(GroupTest, DescendantsEndWithTheChild) {
  struct Case {
    const char* name;
    std::function<void(std::optional<Started>&)> end_child;
  };
  const Case cases[] = {
      {"the child exits", [](auto& s) { ::kill(s->pid, SIGUSR1); }},
      {"the daemon kills the child", [](auto& s) { ASSERT_TRUE(s->child.start_kill()); }},
      {"something else kills the child", [](auto& s) { ::kill(s->pid, SIGTERM); }},
      {"the handle is dropped", [](auto& s) { s.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Started> started = start_parent_of_sleeper(io, parent_of_sleeper());
    const pid_t pid = started->pid;
    const pid_t grandchild = started->grandchild;
    // The child leads a group of its own, and what it starts joins that group.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getpgid(grandchild), pid);
    ASSERT_TRUE(is_running(grandchild));

    c.end_child(started);

    EXPECT_TRUE(run_until(io, [&] { return !is_running(grandchild); }));
    // No zombie is left: the child has been reaped, with or without a handle.
    EXPECT_TRUE(run_until(io, [&] { return is_reaped(pid); }));
    if (started) {
      EXPECT_EQ(started->child.id(), std::nullopt);
    }
  }
}

TEST_P(GroupTest, AProcessThatLeavesTheGroupOutlivesTheChild) {
  Command command("sh");
  // The sleeper prints its pid only once it is in a session of its own.
  command.args({"-c", "setsid sh -c 'echo $$; exec sleep 1000' & read line"})
      .stdin_mode(Stdio::piped)
      .stdout_mode(Stdio::piped);
  auto started = start_parent_of_sleeper(io, command);
  // Waiting closes the child's input, which ends its `read`.
  auto status = run(io, [&] { return started.child.wait(); });
  ASSERT_TRUE(status);

  EXPECT_TRUE(is_running(started.grandchild));
  ::kill(started.grandchild, SIGKILL);
}

TEST_P(GroupTest, ADroppedHandleWithoutKillOnDropLeavesTheChildRunningAndReapsItLater) {
  auto command = parent_of_sleeper();
  command.kill_on_drop(KillOnDrop::no);
  std::optional<Started> started = start_parent_of_sleeper(io, command);
  const pid_t pid = started->pid;
  const pid_t grandchild = started->grandchild;

  started.reset();
  run_until(
      io, [] { return false; }, 200ms);
  ASSERT_TRUE(is_running(pid));
  ASSERT_TRUE(is_running(grandchild));

  // Its end still ends the group, though nobody holds the child any more.
  ::kill(pid, SIGUSR1);
  EXPECT_TRUE(run_until(io, [&] { return !is_running(grandchild); }));
  EXPECT_TRUE(run_until(io, [&] { return is_reaped(pid); }));
}

INSTANTIATE_TEST_SUITE_P(ExitWatch, GroupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "polling" : "pidfd"; });

TEST_P(GroupTest, AKilledChildsGroupIsSignalledBeforeTheChildIsReaped) {
  std::optional<Started> started = start_parent_of_sleeper(io, parent_of_sleeper());
  ASSERT_TRUE(started->child.start_kill());
  // The executor is not run, so nothing reaps the child: the kill itself must
  // reach the whole group.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (is_running(started->grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(is_running(started->grandchild));
  EXPECT_FALSE(is_reaped(started->pid));
}

TEST(ParentDeath, AChildThatAskedOutlivesTheThreadThatStartedIt) {
  asio::io_context io;
  std::optional<Child> tied;
  std::thread starter([&] {
    tied.emplace(job::spawn(io.get_executor(), Command("sleep")
                                                   .arg("1000")
                                                   .on_parent_death(job::OnParentDeath::kill))
                     .value());
  });
  starter.join();
  const pid_t tied_pid = *tied->id();
  // The signal would come at once if it were tied to the ended thread.
  run_until(
      io, [] { return false; }, 200ms);
  EXPECT_TRUE(is_running(tied_pid));

  tied.reset();
  drain(io);
}

}  // namespace
