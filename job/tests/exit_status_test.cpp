// How a child's end is reported.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>

#include "helpers.hpp"
#include "job/spawn.hpp"

namespace {

using namespace job_test;
using job::Child;
using job::Command;
using job::ExitStatus;

// Exactly one of code and signal is set: a child ended by a signal has no code, and only exit 0
// counts as success.
TEST(ExitStatus, IsReportedAsLinuxToolsPrintIt) {
  struct Case {
    const char* name;
    const char* script;
    bool kill;  // the daemon kills the child instead of letting it end
    std::string text;
    bool success;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"a clean exit", "exit 0", false, "exit status: 0", true, 0, std::nullopt},
      {"an exit with a code", "exit 3", false, "exit status: 3", false, 3, std::nullopt},
      {"a signal the child sends itself", "kill -TERM $$", false, "signal: 15", false, std::nullopt,
       SIGTERM},
      {"the daemon's kill", "sleep 1000", true, "signal: 9", false, std::nullopt, SIGKILL},
  };
  // One context serves every case and is drained once at the end, so all children are reaped.
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = job::spawn(io.get_executor(), Command("sh").args({"-c", c.script}));
    ASSERT_TRUE(spawned) << spawned.error().full();
    Child child = std::move(spawned).value();
    ASSERT_TRUE(child.id());
    auto status =
        c.kill ? run(io, [&] { return child.kill(); }) : run(io, [&] { return child.wait(); });
    ASSERT_TRUE(status) << status.error().full();
    EXPECT_EQ(status.value().to_string(), c.text);
    EXPECT_EQ(status.value().success(), c.success);
    EXPECT_EQ(status.value().code(), c.code);
    EXPECT_EQ(status.value().signal(), c.signal);

    // Once reaped, the child has no pid, and asking again gives the same answer.
    EXPECT_EQ(child.id(), std::nullopt);
    // After reaping, try_wait gives back the stored status instead of nullopt, and start_kill on
    // the ended child still succeeds.
    auto again = child.try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), status.value());
    EXPECT_TRUE(child.start_kill());
  }
  drain(io);
}

TEST(ExitStatus, IsEmptyWhileTheChildRuns) {
  asio::io_context io;
  {
    // The handle is dropped at the end of the block; drain then runs the context until the dropped
    // child is reaped.
    auto child = job::spawn(io.get_executor(), Command("sleep").arg("1000")).value();
    // While the child runs, try_wait succeeds but holds no status, and the pid is still known.
    auto status = child.try_wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value(), std::nullopt);
    EXPECT_TRUE(child.id());
  }
  drain(io);
}

TEST(ExitStatus, AWaitCutShortByADeadlineLeavesTheChildRunning) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  {
    auto child = job::spawn(io.get_executor(), Command("sleep").arg("1000")).value();
    asio::steady_timer deadline(io, 50ms);
    // The || operator races the wait against a 50 ms timer. The timer wins (index 1), and the
    // cancelled wait must leave the child running with its pid.
    auto first = run(io, [&] { return child.wait() || deadline.async_wait(asio::use_awaitable); });
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(child.id());

    auto status = run(io, [&] { return child.kill(); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value().signal(), SIGKILL);
  }
  drain(io);
}

}  // namespace
