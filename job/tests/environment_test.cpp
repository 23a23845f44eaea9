// The environment, the working directory and the PATH lookup the child gets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "helpers.hpp"
#include "job/spawn.hpp"

namespace {

using namespace job_test;
using job::Command;
using job::Stdio;

// Each test sees JOB_TEST_INHERITED in the daemon's environment and a fresh directory holding an
// executable script; TearDown undoes both and drains the context so every spawned child is reaped.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JOB_TEST_INHERITED", "from-daemon", 1);
    // Canonical, so the path holds no symlink and can match what pwd prints in the
    // working-directory case; the pid keeps concurrent runs apart.
    dir = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
          ("job-environment-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto tool = dir / "job-test-tool";
    std::ofstream(tool) << "#!/bin/sh\necho found\n";
    ::chmod(tool.c_str(), 0755);
  }

  void TearDown() override {
    ::unsetenv("JOB_TEST_INHERITED");
    std::filesystem::remove_all(dir);
    drain(io);
  }

  asio::io_context io;
  std::filesystem::path dir;
};

TEST_F(EnvironmentTest, ReachesTheChild) {
  // ${NAME-unset} prints "unset" only when the variable is absent, so a removed or cleared
  // variable shows apart from an empty one.
  const std::string show = R"(echo "${JOB_TEST_INHERITED-unset} ${JOB_TEST_SET-unset}")";
  struct Case {
    const char* name;
    Command command;
    std::string output;
  };
  // The last case names the script relative to the test's own directory and starts the child in /,
  // so it passes only if the program is found before the child changes directory.
  const Case cases[] = {
      {"the inherited environment plus a variable",
       Command("sh").args({"-c", show}).env("JOB_TEST_SET", "set"), "from-daemon set\n"},
      {"a variable set twice keeps the later value",
       Command("sh").args({"-c", show}).env("JOB_TEST_SET", "first").env("JOB_TEST_SET", "second"),
       "from-daemon second\n"},
      {"an inherited variable replaced",
       Command("sh").args({"-c", show}).env("JOB_TEST_INHERITED", "replaced"), "replaced unset\n"},
      {"an inherited variable removed",
       Command("sh").args({"-c", show}).env_remove("JOB_TEST_INHERITED"), "unset unset\n"},
      {"a cleared environment holds only what was set", Command("env").env_clear().env("ONLY", "1"),
       "ONLY=1\n"},
      {"a working directory", Command("pwd").current_dir(dir), dir.native() + "\n"},
      {"the command's own PATH finds the program",
       Command("job-test-tool").env("PATH", dir.native()), "found\n"},
      {"a relative program is taken from the daemon's directory, not the working one",
       Command("./" + std::filesystem::relative(dir / "job-test-tool").native())
           .current_dir("/"),
       "found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's command is copied, because the table is const, and gets a piped stdout so its
    // output can be compared.
    auto child = job::spawn(io.get_executor(), Command(c.command).stdout_mode(Stdio::piped));
    ASSERT_TRUE(child) << child.error().full();
    auto out = child.value().take_stdout();
    EXPECT_EQ(read_all(io, *out), c.output);
    // Each case must also end with exit status 0.
    auto status = run(io, [&] { return child.value().wait(); });
    ASSERT_TRUE(status);
    EXPECT_TRUE(status.value().success()) << status.value();
  }
}

}  // namespace
