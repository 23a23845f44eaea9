#include "support/write_file.hpp"
#include "support/tests/recording_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::path(testing::TempDir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The old file is replaced by a new inode (a rename, not an overwrite in
// place), so a reader holding the old file open still sees the old contents
// whole, and no ".tmp" is left behind.
TEST(ReplaceFile, SwapsInNewContentsByRename) {
  const fs::path dir = fresh_dir("replace_file_swap");
  const fs::path path = dir / "device.crt.pem";
  ASSERT_TRUE(support::replace_file(path, "old contents\n"));
  std::ifstream held(path, std::ios::binary);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(support::replace_file(path, "new"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(path), "new");
  std::ostringstream old;
  old << held.rdbuf();
  EXPECT_EQ(old.str(), "old contents\n");
  EXPECT_FALSE(fs::exists(dir / "device.crt.pem.tmp"));
}

// The new contents reach the disk under the temporary name before the rename,
// and the directory is synced after it, holding the final name only.
TEST(ReplaceFile, SyncsDataBeforeTheRenameAndTheDirectoryAfter) {
  const fs::path dir = fresh_dir("replace_file_sync");
  const fs::path path = dir / "hub-ca.pem";
  support::testing::RecordingSync sync;
  ASSERT_TRUE(support::replace_file(path, "new ca", support::FileMode::keep(), sync));
  const auto synced = sync.synced();
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].kind, support::testing::RecordingSync::Synced::Kind::data);
  EXPECT_EQ(synced[0].path, dir / "hub-ca.pem.tmp");
  EXPECT_EQ(synced[0].content, "new ca");
  EXPECT_EQ(synced[1].kind, support::testing::RecordingSync::Synced::Kind::directory);
  EXPECT_EQ(synced[1].path, dir);
  EXPECT_EQ(synced[1].entries, (std::set<std::string>{"hub-ca.pem"}));
}

// A link planted at the temporary name or at the path never carries the
// contents to its target: the link at the temporary name is removed, the one
// at the path is itself replaced, and the target keeps its bytes.
TEST(ReplaceFile, LinksAtTheTemporaryNameOrThePathAreNotFollowed) {
  struct Case {
    const char* name;
    bool link_at_tmp;
    bool link_at_path;
  };
  const Case cases[] = {
      {"link at the temporary name", true, false},
      {"link at the path", false, true},
      {"links at both", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("replace_file_links");
    const fs::path victim = dir / "victim";
    const fs::path path = dir / "config.json";
    { std::ofstream(victim) << "victim's own"; }
    if (c.link_at_tmp) fs::create_symlink(victim, dir / "config.json.tmp");
    if (c.link_at_path) fs::create_symlink(victim, path);
    ASSERT_TRUE(support::replace_file(path, "new"));
    EXPECT_EQ(slurp(victim), "victim's own");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json.tmp")));
  }
}

// What a crash left under the temporary name, whatever its mode, is removed
// rather than written through or in the way.
TEST(ReplaceFile, ALeftoverTemporaryIsReplaced) {
  const fs::path dir = fresh_dir("replace_file_leftover");
  const fs::path path = dir / "state.json";
  { std::ofstream(dir / "state.json.tmp") << "half of an older write"; }
  fs::permissions(dir / "state.json.tmp", fs::perms::owner_read);
  ASSERT_TRUE(support::replace_file(path, "whole"));
  EXPECT_EQ(slurp(path), "whole");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// Records the mode of the file whose data is synced: what the new contents
// are readable by before they are in place.
class ModeAtSync final : public support::FileSync {
 public:
  support::Result<void> data(int fd) const override {
    struct stat info {};
    ::fstat(fd, &info);
    mode = info.st_mode & 0777;
    return support::success();
  }
  support::Result<void> directory(const fs::path&) const override { return support::success(); }
  mutable unsigned mode = 0;
};

TEST(ReplaceFile, KeepsTheReplacedFilesModeOrTakesTheOneGiven) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing;  // absent: a new file
    support::FileMode mode;
    unsigned expected;
  };
  const Case cases[] = {
      {"replaced file's mode kept", 0640, support::FileMode::keep(), 0640},
      {"a loose mode kept too", 0664, support::FileMode::keep(), 0664},
      {"new file: 0666 less the umask", std::nullopt, support::FileMode::keep(), 0644},
      {"new secret file", std::nullopt, support::FileMode::exactly(0600), 0600},
      {"a secret tightens a loose file", 0644, support::FileMode::exactly(0600), 0600},
      {"given bits beyond the umask", std::nullopt, support::FileMode::exactly(0666), 0666},
  };
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir("replace_file_mode");
    const fs::path path = dir / "file";
    if (c.existing) {
      { std::ofstream(path) << "old"; }
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    ModeAtSync sync;
    ASSERT_TRUE(support::replace_file(path, "new", c.mode, sync));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.expected);
    // The contents reached the disk with their final mode: a secret is never
    // readable by others, even before the rename.
    EXPECT_EQ(sync.mode, c.expected);
    EXPECT_EQ(slurp(path), "new");
  }
  ::umask(old_umask);
}

// A new key file reaches the disk, data and name, before it is used: a crash
// right after must not leave an empty file that later starts refuse.
TEST(CreateNewFile, SyncsTheDataAndThenTheDirectory) {
  const fs::path dir = fresh_dir("create_new_file_sync");
  const fs::path path = dir / "device.key.pem";
  support::testing::RecordingSync sync;
  ASSERT_TRUE(support::create_new_file(path, "secret key", 0600, sync));
  const auto synced = sync.synced();
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].kind, support::testing::RecordingSync::Synced::Kind::data);
  EXPECT_EQ(synced[0].path, path);
  EXPECT_EQ(synced[0].content, "secret key");
  EXPECT_EQ(synced[1].kind, support::testing::RecordingSync::Synced::Kind::directory);
  EXPECT_EQ(synced[1].path, dir);
  EXPECT_EQ(synced[1].entries, (std::set<std::string>{"device.key.pem"}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(support::create_new_file(path, "again", 0600, sync));
}

TEST(ReplaceFile, MissingDirectoryFailsNamingTheTemporaryFile) {
  const fs::path dir = fresh_dir("replace_file_missing");
  const fs::path path = dir / "absent" / "hub-ca.pem";
  auto result = support::replace_file(path, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to write " + path.string() + ".tmp");
  EXPECT_EQ(result.error().chain().size(), 2u);
}

}  // namespace
