// Which program a child runs: found in the daemon, never through the
// directory a session opens.

#include "job/find_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "helpers.hpp"
#include "job/spawn.hpp"

namespace {

using namespace job_test;
namespace fs = std::filesystem;
using job::Command;
using job::Stdio;

// Writes a shell script with the given body and mode, creating its directory first; mode 0644
// gives a file without execute permission.
void write_program(const fs::path& path, const std::string& body, unsigned mode = 0755) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

class FindProgramTest : public ::testing::Test {
 protected:
  // The session holds a claude script in three places, and each one touches planted-ran when it
  // runs. Only the copy in trusted-bin prints "trusted".
  void SetUp() override {
    root = fs::canonical(fs::temp_directory_path()) /
           ("job-find-program-test-" + std::to_string(::getpid()));
    fs::create_directories(root);
    trusted = root / "trusted-bin";
    session = root / "session";
    // A repository opened as a session that brings its own `claude`, at its
    // top and where npm puts programs.
    for (const auto& planted : {session / "claude", session / "node_modules/.bin/claude",
                                session / "bin/claude"}) {
      write_program(planted, "touch " + (root / "planted-ran").native() + "; echo planted");
    }
    write_program(trusted / "claude", "echo trusted");
  }
  void TearDown() override {
    fs::remove_all(root);
    drain(io);
  }

  asio::io_context io;
  fs::path root, trusted, session;
};

// Every PATH in the table has an empty, dot or relative entry that would point into the session if
// resolved against a working directory. Such entries are skipped, so the lookup either reaches
// trusted-bin or fails.
TEST_F(FindProgramTest, APlantedProgramInTheSessionDirectoryNeverRuns) {
  struct Case {
    const char* name;
    std::string path;
    std::string output;  // empty: the start fails, nothing found
  };
  const Case cases[] = {
      {"an empty entry first", ":" + trusted.native(), "trusted\n"},
      {"an empty entry last", "/nonexistent:", ""},
      {"an empty entry in the middle", "/nonexistent::" + trusted.native(), "trusted\n"},
      {"a dot entry", ".:" + trusted.native(), "trusted\n"},
      {"node_modules/.bin", "node_modules/.bin:" + trusted.native(), "trusted\n"},
      {"a relative entry only", "bin", ""},
  };
  // The daemon itself runs in the session's directory too: relative entries
  // would resolve there.
  const auto before = fs::current_path();
  // The daemon moves into the session too, so that neither its working directory nor the child's
  // can let a relative entry reach a planted copy.
  fs::current_path(session);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = job::spawn(io.get_executor(), Command("claude")
                                                   .env("PATH", c.path)
                                                   .current_dir(session)
                                                   .stdout_mode(Stdio::piped));
    // An empty expected output marks a start that must fail with the system's missing-file
    // message.
    if (c.output.empty()) {
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error().full(), "No such file or directory");
    } else {
      ASSERT_TRUE(child) << child.error().full();
      auto out = child.value().take_stdout();
      EXPECT_EQ(read_all(io, *out), c.output);
      EXPECT_TRUE(run(io, [&] { return child.value().wait(); }));
    }
    // Checked after every case, so a planted script that ran in any case fails the test.
    EXPECT_FALSE(fs::exists(root / "planted-ran"));
  }
  fs::current_path(before);
}

// In each case the first directory has no usable "tool", so the search must pass on to the second.
TEST_F(FindProgramTest, ACandidateCountsOnlyAsAnExecutableRegularFile) {
  const auto first = root / "first";
  const auto second = root / "second";
  write_program(second / "tool", "echo second");
  const auto search = first.native() + ":" + second.native();
  struct Case {
    const char* name;
    std::function<void()> plant;  // what the first entry holds
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a directory of that name", [&] { fs::create_directories(first / "tool"); }},
      {"a file without execute permission", [&] { write_program(first / "tool", "", 0644); }},
      {"a name with an extension", [&] { write_program(first / "tool.sh", "echo first"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first directory is rebuilt empty before each plant, so one case's files never carry over
    // into the next.
    fs::remove_all(first);
    fs::create_directories(first);
    c.plant();
    auto found = job::find_program("tool", search.c_str());
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(found.value(), second / "tool");
  }
  // Once first holds an executable tool, the earlier entry wins. A name with a slash is not
  // searched for, even with a null PATH, but joined to the current directory as written. An empty
  // name is an error.
  write_program(first / "tool", "echo first");
  EXPECT_EQ(job::find_program("tool", search.c_str()).value(), first / "tool");
  EXPECT_EQ(job::find_program("./tool", nullptr).value(), fs::current_path() / "./tool");
  EXPECT_FALSE(job::find_program("", search.c_str()));
}

}  // namespace
