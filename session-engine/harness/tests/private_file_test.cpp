// The directory that holds the files handed to an agent by path: made or
// tightened to the owner alone, and refused when it is anything but a
// directory of this user.

#include "session-engine/harness/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "session-engine/tests/temp_dir.hpp"

namespace harness_test {
namespace {

namespace harness = session_engine::harness;

// Sets up what is at the path before the call.
using Setup = std::function<void(const std::filesystem::path&)>;

struct PrivateDirCase {
  const char* name;
  Setup setup;
  std::string error;  // found in the error's full text; empty: accepted
  bool needs_root;
};

const PrivateDirCase kPrivateDirCases[] = {
    {"missing: made owner-only", [](const auto&) {}, "", false},
    {"open to all: tightened", [](const auto& dir) {
       std::filesystem::create_directory(dir);
       ::chmod(dir.c_str(), 0777);
     }, "", false},
    {"a plain file", [](const auto& dir) { std::ofstream(dir) << "x"; }, "not a directory", false},
    {"a link to a directory", [](const auto& dir) {
       std::filesystem::create_directory(dir.parent_path() / "elsewhere");
       std::filesystem::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
     }, "not a directory", false},
    {"owned by another user", [](const auto& dir) {
       std::filesystem::create_directory(dir);
       ::chmod(dir.c_str(), 0700);
       ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
     }, "owned by another user", true},
};

TEST(PrivateDir, IsTheOwnersAloneOrRefused) {
  for (const auto& c : kPrivateDirCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped without root: " << c.name;
      continue;
    }
    session_engine::testing::TempDir root;
    const auto dir = root.path() / "private";
    c.setup(dir);
    auto prepared = harness::ensure_private_dir(dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared);
      EXPECT_NE(prepared.error().full().find(c.error), std::string::npos) << prepared.error().full();
      // Nothing was written where the refused path leads.
      EXPECT_FALSE(harness::write_private_file(dir, "f", "secret"));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().full();
    struct stat info {};
    ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

}  // namespace
}  // namespace harness_test
