/*
 * Checks that read_text_file returns a 40000-byte file ending in a multi-byte character unchanged.
 * For a missing path, a directory, or bytes that are not UTF-8, the error message names the path
 * and the last entry of its chain gives the cause.
 */
#include "support/read_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(ReadTextFile, ReadsWholeTextAndNamesThePathOnFailure) {
  const fs::path dir = fs::path(testing::TempDir()) / "read_text_file";
  fs::remove_all(dir);
  fs::create_directories(dir / "a-directory");
  std::string big(40000, 'x');
  big += "\xc3\xa9nd";
  std::ofstream(dir / "text", std::ios::binary) << big;
  // A lone byte above ASCII at the end is not valid UTF-8, which gives the third failure case.
  std::ofstream(dir / "latin1", std::ios::binary) << "caf\xe9";

  auto text = support::read_text_file(dir / "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value(), big);

  struct Case {
    fs::path path;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "a-directory", "Is a directory"},
      {dir / "latin1", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = support::read_text_file(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to read " + c.path.string());
    EXPECT_EQ(result.error().chain().back(), c.cause);
  }
}

}  // namespace
