/*
 * Tests the durable directory helpers: create_directories_durably and create_private_directory
 * make missing directories and flush each parent whose entries changed through a sync object
 * passed in. system_file_sync supplies the real file and directory sync. A RecordingSync stands in
 * for the sync, recording which directories were flushed and the entries each held at that moment.
 * Every test runs in its own temporary root, made by the fixture constructor and removed by its
 * destructor.
 */
#include "support/file_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/tests/recording_sync.hpp"
#include "support/tests/file_modes.hpp"

namespace {

namespace fs = std::filesystem;
using support::testing::RecordingSync;

class FileSyncTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string;
  // on failure the test is marked failed and root_ keeps the unreplaced pattern.
  FileSyncTest() {
    std::string pattern = ::testing::TempDir() + "file-sync-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~FileSyncTest() override {
    // remove_all is given an error_code, so a failed cleanup does not throw from the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

TEST_F(FileSyncTest, EachNewFolderIsSyncedIntoItsParentOutermostFirst) {
  struct Case {
    const char* name;
    fs::path dir;
    std::vector<fs::path> synced;  // relative to the root
  };
  // The cases run in order against one root and build on each other. After "a/b/c" exists, "a/b/d"
  // adds only d, so only a/b is synced.
  const Case cases[] = {
      {"three new levels", "a/b/c", {".", "a", "a/b"}},
      {"one new level under existing ones", "a/b/d", {"a/b"}},
      {"a trailing separator", "a/e/", {"a"}},
      {"nothing new", "a/b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSync sync;
    auto created = support::create_directories_durably(root_ / c.dir, sync);
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_TRUE(fs::is_directory(root_ / c.dir));
    std::vector<fs::path> expected;
    // A "." entry stands for the root itself, whose entries gained "a" in the first case.
    for (const auto& dir : c.synced) expected.push_back(dir == "." ? root_ : root_ / dir);
    EXPECT_EQ(sync.directories(), expected);
    // Each sync came once the new folder it holds was there.
    const auto target = (root_ / c.dir).lexically_normal();
    for (const auto& synced : sync.synced()) {
      const auto parent = synced.path.lexically_normal();
      // The first component of the target, taken relative to a synced directory, is the child made
      // in it. For example, root/a/b/c relative to root/a gives "b", which must already have been
      // listed when a was synced.
      auto child = target.lexically_relative(parent).begin()->string();
      EXPECT_EQ(synced.entries.count(child), 1u) << parent << " lacks " << child;
    }
  }
}

TEST_F(FileSyncTest, AFileInTheWayFailsWithTheSystemsWords) {
  // The temporary ofstream writes and closes the file within this statement.
  std::ofstream(root_ / "file") << "not a folder";
  RecordingSync sync;
  auto below = support::create_directories_durably(root_ / "file" / "sub", sync);
  ASSERT_FALSE(below);
  // The message is the system's text for the error, with no path or context added.
  EXPECT_EQ(below.error().full(), "Not a directory");
  auto same = support::create_directories_durably(root_ / "file", sync);
  EXPECT_TRUE(same) << "an existing entry is left alone";
  // Neither call made a directory, so neither call synced anything.
  EXPECT_TRUE(sync.synced().empty());
}

using support::testing::UmaskFor;
using support::testing::mode_of;

TEST_F(FileSyncTest, APrivateDirectoryIsMadeTheOwnersAloneAndAnExistingOneKeepsItsMode) {
  struct Case {
    const char* name;
    mode_t umask;
    std::function<void(const fs::path&)> setup;  // given the directory asked for
    std::string error;  // empty: made or kept
    unsigned mode;      // the directory's mode after
    unsigned parent_mode;  // its parent's, 0 when the case does not look
  };
  const Case cases[] = {
      {"missing with a missing parent", 022, [](const fs::path&) {}, "", 0700, 0755},
      {"missing, under a umask that takes the owner's bits", 0700,
       [](const fs::path& dir) { fs::create_directories(dir.parent_path()); }, "", 0700, 0},
      {"an existing directory is left as it is", 022,
       [](const fs::path& dir) {
         // Made under a 022 umask and then set to 0755 explicitly, so the check shows the existing
         // mode was kept rather than reset to 0700.
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
       },
       "", 0755, 0},
      {"a link to a directory is followed", 022,
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path() / "elsewhere");
         ::chmod((dir.parent_path() / "elsewhere").c_str(), 0750);
         // dir becomes a symlink to a 0750 directory, so the expected 0750 shows the link is
         // followed and its target is left unchanged.
         fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
       },
       "", 0750, 0},
      {"a plain file", 022,
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path());
         std::ofstream(dir) << "x";
       },
       "Not a directory", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own subtree named by its index, so setups never collide; the third case
    // uses root/2/parent/private.
    const fs::path dir = root_ / std::to_string(&c - cases) / "parent" / "private";
    c.setup(dir);
    RecordingSync sync;
    auto created = [&] {
      // The umask applies only while the call runs and is restored when the lambda returns, before
      // any assertion.
      UmaskFor mask(c.umask);
      return support::create_private_directory(dir, sync);
    }();
    if (!c.error.empty()) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(created) << created.error().full();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), c.mode) << std::oct << mode_of(dir);
    // Zero means the case does not check the parent. In the first case the missing parent is made
    // with the ordinary 0755 under umask 022, not with the private mode.
    if (c.parent_mode != 0) {
      const unsigned parent = mode_of(dir.parent_path());
      EXPECT_EQ(parent, c.parent_mode) << std::oct << parent;
    }
  }
}

TEST_F(FileSyncTest, TheSystemSyncsFilesAndDirectories) {
  const auto& sync = support::system_file_sync();
  const auto file = root_ / "f";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  // Flushing an open descriptor's data succeeds; the invalid descriptor -1 below must fail.
  EXPECT_TRUE(sync.data(fd));
  ::close(fd);
  EXPECT_TRUE(sync.directory(root_));
  auto missing = sync.directory(root_ / "missing");
  ASSERT_FALSE(missing);
  // Syncing a missing directory fails with the system's text alone.
  EXPECT_EQ(missing.error().full(), "No such file or directory");
  EXPECT_FALSE(sync.data(-1));
}

}  // namespace
