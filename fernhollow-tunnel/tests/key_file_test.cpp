#include "fernhollow-tunnel/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fernhollow-tunnel/tests/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace identity = tunnel::identity;

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::path(::testing::TempDir()) / name;
  fs::remove_all(dir);
  return dir;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(KeyFile, FirstUseMakesTheKeyPrivatelyAndLaterUsesReadIt) {
  const fs::path dir = fresh_dir("key_file_first") / "state";
  const fs::path path = dir / "device.key.pem";
  tunnel::testing::LogCapture log;

  auto made = identity::load_or_generate_device_key(path);
  ASSERT_TRUE(made) << made.error().full();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), identity::device_key_pem(made.value()));
  const std::string id = identity::device_id(made.value()).text();
  auto lines = log.matching("generated a device key");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("device=" + id), std::string::npos);
  EXPECT_NE(lines[0].find("path=" + path.string()), std::string::npos);

  auto again = identity::load_or_generate_device_key(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(identity::device_id(again.value()).text(), id);
  EXPECT_EQ(log.matching("generated a device key").size(), 1u);
}

TEST(KeyFile, UnparseableFilesAreReportedAndLeftAlone) {
  const fs::path dir = fresh_dir("key_file_bad");
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string contents;
    std::string message;
  };
  std::ostringstream rsa;
  rsa << std::ifstream("data/rsa.pem").rdbuf();
  const Case cases[] = {
      {"empty", "", "failed to parse device key PEM"},
      {"no block", "hello\n", "failed to parse device key PEM"},
      {"rsa", rsa.str(), "device key is not Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".pem");
    std::ofstream(path, std::ios::binary) << c.contents;
    auto result = identity::load_or_generate_device_key(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(slurp(path), c.contents);
  }
}

TEST(KeyFile, UnreadableOrUncreatablePathsNameThePath) {
  const fs::path dir = fresh_dir("key_file_paths");
  fs::create_directories(dir / "a-directory.pem");
  std::ofstream(dir / "plain-file") << "x";
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir / "a-directory.pem", "failed to read " + (dir / "a-directory.pem").string()},
      {dir / "plain-file" / "device.key.pem", "failed to create " + (dir / "plain-file").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = identity::load_or_generate_device_key(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The exclusive create is the only guard against two makers: a file that
// appears after the existence check is never overwritten. A dangling symlink
// stands for it here: the check does not see a file, the create finds one.
TEST(KeyFile, ExclusiveCreateNeverOverwrites) {
  const fs::path dir = fresh_dir("key_file_race");
  fs::create_directories(dir);
  const fs::path path = dir / "device.key.pem";
  fs::create_symlink(dir / "elsewhere", path);
  auto result = identity::load_or_generate_device_key(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to create " + path.string());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
