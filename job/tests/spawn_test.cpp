// Starting a child: what it inherits, and what a failed start leaves behind.

#include "job/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "descriptors.hpp"
#include "helpers.hpp"
#include "job/sigpipe.hpp"

namespace {

using namespace job_test;
using job::Child;
using job::Command;
using job::Stdio;

class SpawnTest : public ::testing::Test {
 protected:
  void TearDown() override { drain(io); }

  Child spawn(const Command& command) {
    auto child = job::spawn(io.get_executor(), command);
    if (!child) throw std::runtime_error(child.error().full());
    return std::move(child).value();
  }

  // Runs `command` with its output piped and gives what it printed.
  std::string output_of(Command command) {
    auto child = spawn(command.stdout_mode(Stdio::piped));
    auto out = child.take_stdout();
    auto text = read_all(io, *out);
    EXPECT_TRUE(run(io, [&] { return child.wait(); }));
    return text;
  }

  // Sends a line through a child running `cat` and reads it back: once it is
  // back, the child runs `cat` itself and waits in read, its start-up (the
  // loader's files, the locale's) over and closed.
  void echo_through(Child& child) {
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    run(io, [&]() -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code ec;
      co_await asio::async_write(*in, asio::buffer(std::string_view("ready\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    });
    ASSERT_EQ(read_line(io, *out), "ready");
    stdin_ = std::move(in);
    stdout_ = std::move(out);
  }

  asio::io_context io;
  // The ends of an echoed child's pipes, held open so that it keeps waiting.
  std::optional<Child::Pipe> stdin_, stdout_;
};

std::set<int> parse_fds(const std::string& listing) {
  std::set<int> out;
  std::istringstream in(listing);
  for (std::string name; in >> name;) out.insert(std::stoi(name));
  return out;
}

TEST_F(SpawnTest, NoDescriptorLeaksIntoAChild) {
  // A first child with all three pipes held open while the second starts.
  auto first = spawn(
      Command("cat").stdin_mode(Stdio::piped).stdout_mode(Stdio::piped).stderr_mode(Stdio::piped));

  // Descriptors made without close-on-exec, as Asio makes its sockets and as
  // a library may make anything: a listener, a UDP socket, a pipe.
  InheritableDescriptors held;
  ASSERT_TRUE(held.ok());
  for (int fd : {held.listener.get(), held.udp.get(), held.pipe_read.get(),
                 held.pipe_write.get()}) {
    ASSERT_TRUE(inheritable_fds().count(fd)) << fd;
  }

  // The child's descriptors seen from outside, once it runs the program.
  auto second = spawn(Command("cat").stdin_mode(Stdio::piped).stdout_mode(Stdio::piped));
  ASSERT_NO_FATAL_FAILURE(echo_through(second));
  EXPECT_EQ(fds_of(*second.id()), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(shared_with_us(*second.id()), std::set<std::string>{});
  // And from inside: a shell lists its own.
  auto listing = output_of(Command("sh").args({"-c", "ls /proc/$$/fd"}));
  EXPECT_EQ(parse_fds(listing), (std::set<int>{0, 1, 2})) << listing;
}

TEST_F(SpawnTest, AFailedStartLeavesNoProcessAndNoDescriptor) {
  auto dir =
      std::filesystem::temp_directory_path() / ("job-spawn-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_executable = dir / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  const Case cases[] = {
      {"a path that does not exist", Command("/nonexistent/program"), "No such file or directory"},
      {"a name not on PATH", Command("job-test-no-such-program"), "No such file or directory"},
      {"a file without execute permission", Command(not_executable.native()), "Permission denied"},
      {"a working directory that does not exist", Command("sh").current_dir("/nonexistent/dir"),
       "cannot enter the working directory /nonexistent/dir: No such file or directory"},
      {"an argument with a NUL byte", Command("sh").arg(std::string("a\0b", 3)),
       "an argument contains a NUL byte"},
      {"an invalid variable name", Command("sh").env("A=B", "c"),
       "invalid environment variable name 'A=B'"},
  };

  // The first spawn sets up the io_context's own descriptors.
  auto warm_up = spawn(Command("true"));
  ASSERT_TRUE(run(io, [&] { return warm_up.wait(); }));
  drain(io);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fds_before = open_fds();
    const auto children_before = child_pids();
    auto child = job::spawn(io.get_executor(), Command(c.command)
                                                   .stdin_mode(Stdio::piped)
                                                   .stdout_mode(Stdio::piped)
                                                   .stderr_mode(Stdio::null));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().full(), c.error);
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(child_pids(), children_before);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SpawnTest, AMovedFromHandleHasNoId) {
  auto child = spawn(Command("true"));
  const auto pid = child.id();
  Child moved(std::move(child));
  EXPECT_EQ(child.id(), std::nullopt);  // NOLINT(bugprone-use-after-move): on purpose
  EXPECT_EQ(moved.id(), pid);
  ASSERT_TRUE(run(io, [&] { return moved.wait(); }));
}

TEST_F(SpawnTest, WritingToADeadChildIsAnErrorNotACrash) {
  job::ignore_sigpipe();
  auto child = spawn(Command("true").stdin_mode(Stdio::piped));
  auto in = child.take_stdin();
  auto status = run(io, [&] { return child.wait(); });
  ASSERT_TRUE(status);

  auto error = run(io, [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await asio::async_write(*in, asio::buffer(std::string_view("hello\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  });
  EXPECT_EQ(error, asio::error::broken_pipe);
}

TEST_F(SpawnTest, TheChildGetsTheDefaultSigpipeActionBack) {
  job::ignore_sigpipe();
  auto status = output_of(Command("grep").args({"^SigIgn:", "/proc/self/status"}));
  std::istringstream in(status);
  std::string label;
  unsigned long long ignored = 0;
  in >> label >> std::hex >> ignored;
  ASSERT_EQ(label, "SigIgn:");
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status;
}

TEST_F(SpawnTest, NullStreamsGiveAnEmptyInput) {
  EXPECT_EQ(output_of(Command("cat").stdin_mode(Stdio::null)), "");
}

}  // namespace
