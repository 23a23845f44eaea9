#include "support/write_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

TEST(ReplaceFile, MissingDirectoryFailsNamingTheTemporaryFile) {
  const fs::path dir = fresh_dir("replace_file_missing");
  const fs::path path = dir / "absent" / "hub-ca.pem";
  auto result = support::replace_file(path, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to write " + path.string() + ".tmp");
  EXPECT_EQ(result.error().chain().size(), 2u);
}

}  // namespace
