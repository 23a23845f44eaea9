/*
 * Checks run_cli against shell scripts made by fake_agent: how exit status and the two output
 * streams become a value or an error, how a command is labelled, a program that cannot start,
 * arguments, directory and input, and the group kill at the deadline.
 */
#include "darezazivuv/mcp_config/cli.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <thread>

#include "darezazivuv/mcp_config/tests/fake_agent.hpp"

namespace darezazivuv::mcp_config {
namespace {

using mcp_config_test::fake_agent;
using mcp_config_test::run;
using namespace std::chrono_literals;

TEST(RunCli, Outcomes) {
  mcp_config_test::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string result;  // the output, or the error's full text after the program
    bool fails;
  } cases[] = {
      {"exit 0 gives standard output", "printf 'out\\n'; echo noise >&2", "out\n", false},
      {"invalid UTF-8 becomes U+FFFD", "printf 'a\\377b'", "a\xEF\xBF\xBD" "b", false},
      {"a complaint on standard error", "echo out; echo '  bad name  ' >&2; exit 1",
       "mcp add: bad name", true},
      {"a complaint on standard output only", "echo 'no such server'; exit 1",
       "mcp add: no such server", true},
      {"a single newline on standard error", "echo out; echo >&2; exit 3", "mcp add: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto agent = fake_agent(dir.path(), "agent", c.body);
    boost::asio::io_context io;
    auto ran = run(io, run_cli({.program = agent.string(), .args = {"mcp", "add", "x", "y"}}));
    if (c.fails) {
      ASSERT_FALSE(ran);
      // A failure's full text is the program path, a space and `result`; e.g. stderr "  bad name
      // " with exit 1 gives "<path> mcp add: bad name", trimmed, after the label of the program
      // and two arguments.
      EXPECT_EQ(ran.error().full(), agent.string() + " " + c.result);
    } else {
      ASSERT_TRUE(ran) << ran.error().full();
      EXPECT_EQ(ran.value(), c.result);
    }
  }
}

TEST(RunCli, LabelIsTheProgramAndTwoArguments) {
  EXPECT_EQ((AgentCommand{.program = "claude", .args = {"mcp", "add-json", "-s", "user"}}.label()),
            "claude mcp add-json");
  // With fewer than two arguments the label holds as many as there are.
  EXPECT_EQ((AgentCommand{.program = "codex", .args = {"mcp"}}.label()), "codex mcp");
}

TEST(RunCli, AMissingProgramFailsToRun) {
  boost::asio::io_context io;
  auto ran = run(io, run_cli({.program = "/nonexistent/claude", .args = {"mcp", "list"}}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "/nonexistent/claude mcp list failed to run");
  // Two links: the failed-to-run message and one beneath it.
  EXPECT_EQ(ran.error().chain().size(), 2u);
}

TEST(RunCli, RunsInTheGivenDirectoryWithNoInput) {
  mcp_config_test::TempDir dir;
  const auto agent = fake_agent(dir.path(), "agent", "");
  boost::asio::io_context io;
  // An argument with a space and an empty one must each arrive as one argv entry.
  auto ran = run(io, run_cli({.program = agent.string(), .args = {"a b", ""}, .dir = dir.path()}));
  ASSERT_TRUE(ran) << ran.error().full();
  // An empty `stdin:` line shows the program got no input.
  EXPECT_EQ(mcp_config_test::calls(agent),
            "argv: [a b] []\ncwd: " + dir.path().string() + "\nstdin: \n");
}

// The hang is a grandchild holding the pipes; the whole group must go.
TEST(RunCli, AHangIsKilledWithItsGroupAtTheDeadline) {
  mcp_config_test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The script backgrounds a sleep, writes its pid and waits, so it never exits before the
  // deadline.
  const auto agent =
      fake_agent(dir.path(), "agent", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto ran = run(io, run_cli({.program = agent.string(), .args = {"mcp", "list", "--json"}}, 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran);
  // The label keeps two arguments, so `--json` is absent from the message.
  EXPECT_EQ(ran.error().full(), agent.string() + " mcp list timed out");
  // Well under the 60s sleep, so run_cli did not wait for the grandchild.
  EXPECT_LT(took, 5s);
  const pid_t grandchild = std::stoi(mcp_config_test::read_file(pid_file));
  // Killed at the deadline, it is gone once init has reaped it; a loaded
  // machine may take a while to get there.
  bool gone = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s; !gone && std::chrono::steady_clock::now() < until;) {
    // Signal 0 only probes existence; ESRCH means no such process, while any other errno, such as
    // EPERM, counts as still there.
    gone = ::kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the hanging grandchild " << grandchild << " outlived the deadline";
}

}  // namespace
}  // namespace darezazivuv::mcp_config
