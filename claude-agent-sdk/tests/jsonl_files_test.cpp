/*
 * Tests the transcript helpers: finding claude's home from the environment, naming a project's
 * transcript directory after a working directory, refusing session ids that would leave that
 * directory, and reading JSONL transcripts. The read tests install a logger that writes into a
 * string stream, so skipped lines can be counted from the log text. Each read returns its records
 * and an end offset just past the last complete line, and read_jsonl_from resumes from such an
 * offset.
 */
#include "claude-agent-sdk/jsonl_files.hpp"

#include "claude-agent-sdk/tests/fake_child.hpp"
#include "support/db/tests/temp_dir.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace claude::jsonl {
namespace {

using support::db::testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The uuids of the records, in order.
std::vector<std::string> uuids(const std::vector<JsonlRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.emplace_back(record.uuid().value_or("?"));
  return out;
}

std::string system_line(const std::string& uuid) { return R"({"type":"system","uuid":")" + uuid + R"("})"; }

// A non-empty UTF-8 config directory is used exactly as written, with no trimming and no absolute
// path. Otherwise the home directory plus ".claude" is used, and a home that is not UTF-8, or no
// home at all, gives no result, in which case transcript_path gives none either.
TEST(JsonlFiles, ClaudeHome) {
  struct Case {
    const char* name;
    HomeEnvironment environment;
    std::optional<std::filesystem::path> home;
  };
  const Case cases[] = {
      {"config dir as written", {"/cfg/claude ", "/home/ann"}, "/cfg/claude "},
      {"relative config dir", {"rel", "/home/ann"}, "rel"},
      {"empty config dir is unset", {"", "/home/ann"}, "/home/ann/.claude"},
      {"config dir that is not UTF-8", {"/cfg\xff", "/home/ann"}, "/home/ann/.claude"},
      {"home alone", {std::nullopt, "/home/ann"}, "/home/ann/.claude"},
      {"home that is not UTF-8", {std::nullopt, "/home/\xc3"}, std::nullopt},
      {"neither", {std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claude_home(c.environment), c.home);
    if (!c.home) {
      EXPECT_FALSE(transcript_path("/w", "s", c.environment));
    }
  }
}

TEST(JsonlFiles, TranscriptPathNamesTheProjectByItsCanonicalDirectory) {
  TempDir dir;
  const std::filesystem::path real = dir.path() / "my app_1.x";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  // The real directory's name is taken from its canonical path, since the temporary directory may
  // itself sit behind a link.
  const std::string real_name = project_dir_name(std::filesystem::canonical(real));
  EXPECT_TRUE(real_name.ends_with("-my-app-1-x")) << real_name;
  EXPECT_EQ(real_name.find_first_not_of("-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);

  struct Case {
    const char* name;
    std::filesystem::path cwd;
    std::string project;
  };
  // A path that exists is resolved first; a missing one is used as given. Each other character
  // becomes one hyphen, so "/no/such dir/../x" gives "-no-such-dir----x", where '/', '.', '.', '/'
  // make four. A multibyte character or an invalid byte also counts as one character.
  const Case cases[] = {
      {"existing directory through a link", dir.path() / "link" / "..", project_dir_name(dir.path())},
      {"link resolved", dir.path() / "link", real_name},
      {"missing directory as given", "/no/such dir/../x", "-no-such-dir----x"},
      {"non-ASCII letters are one hyphen each", "/no/caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80", "-no-caf----"},
      {"invalid UTF-8 is a character too", "/no/a\xff" "b", "-no-a-b"},
  };
  const HomeEnvironment environment{"/cfg", std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_dir_name(c.cwd), c.project);
    EXPECT_EQ(transcript_path(c.cwd, "0190-abc", environment),
              std::filesystem::path("/cfg") / "projects" / c.project / "0190-abc.jsonl");
  }
}

TEST(JsonlFiles, SessionIdsThatCouldLeaveTheDirectoryAreRefused) {
  // Ids holding a slash, a backslash or a NUL byte, as well as ".", ".." and the empty id, are
  // refused, but "..a" is an ordinary file name.
  for (std::string id : {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string("."),
                         std::string(".."), std::string(""), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(project_transcript_dir("/cfg", "/w", id));
  }
  EXPECT_EQ(project_transcript_dir("/cfg", "/w", "..a"), std::filesystem::path("/cfg/projects/-w/..a.jsonl"));
}

class JsonlRead : public ::testing::Test {
 protected:
  // Logs from claude::jsonl at debug level go into lines_, and the destructor resets logging so
  // that no later test writes into this fixture's destroyed stream.
  JsonlRead() {
    support::log::install(support::log::Environment{"claude::jsonl=debug", "1"},
                          {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_), nullptr, nullptr});
  }
  ~JsonlRead() override { support::log::reset(); }

  std::filesystem::path file(const std::string& bytes) {
    const auto path = dir_.path() / "s.jsonl";
    write_file(path, bytes);
    return path;
  }

  TempDir dir_;
  std::ostringstream lines_;
};

TEST_F(JsonlRead, CompleteLinesOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> uuids;
    std::uint64_t end;
    std::size_t logged;
  };
  const std::string a = system_line("a");
  const std::string b = system_line("b");
  const Case cases[] = {
      {"empty file", "", {}, 0, 0},
      {"no line feed at all", a, {}, 0, 0},
      {"unterminated last line", a + "\n" + b, {"a"}, a.size() + 1, 0},
      {"CRLF", a + "\r\n" + b + "\r\n", {"a", "b"}, a.size() + b.size() + 4, 0},
      {"blank lines are silent", "\n  \t\n" + a + "\n\u3000\n", {"a"}, a.size() + 10, 0},
      {"a bad line between good ones", a + "\n{\"type\":\n" + b + "\n", {"a", "b"}, a.size() + b.size() + 11, 1},
      {"invalid UTF-8 is replaced", R"({"type":"system","uuid":"x)" "\xff" R"("})" "\n", {"x\xef\xbf\xbd"}, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared so that each row counts only its own skipped lines.
    lines_.str("");
    auto read = read_jsonl_lines(file(c.bytes));
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(uuids(read.value().records), c.uuids);
    EXPECT_EQ(read.value().end, c.end);
    const std::string logged = lines_.str();
    std::size_t count = 0;
    for (auto at = logged.find("skipping unparseable jsonl line"); at != std::string::npos;
         at = logged.find("skipping unparseable jsonl line", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.logged) << logged;
    if (c.logged) {
      // A skipped line is logged together with the path of the file it came from.
      EXPECT_NE(logged.find("path=" + (dir_.path() / "s.jsonl").string()), std::string::npos);
    }
  }
}

TEST_F(JsonlRead, LinesLongerThanOneReadAndReadsFromAnOffset) {
  // The 200,000-byte line is longer than a single read, and the final "c" line has no line feed,
  // so the end offset stops just after big's line.
  const std::string big = R"({"type":"user","uuid":"big","message":")" + std::string(200'000, 'x') + "\"}";
  const std::string first = system_line("a") + "\n";
  const auto path = file(first + big + "\n" + system_line("c"));
  auto whole = read_jsonl_lines(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(uuids(whole.value().records), (std::vector<std::string>{"a", "big"}));
  EXPECT_EQ(whole.value().end, first.size() + big.size() + 1);

  // Reading from the offset just past the first line returns only the big record and reaches the
  // same end.
  auto tail = read_jsonl_from(path, first.size());
  ASSERT_TRUE(tail);
  EXPECT_EQ(uuids(tail.value().records), std::vector<std::string>{"big"});
  EXPECT_EQ(tail.value().end, whole.value().end);
  // Nothing complete after the cursor: it stays where it was.
  auto idle = read_jsonl_from(path, whole.value().end);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle.value().records.empty());
  EXPECT_EQ(idle.value().end, whole.value().end);
}

TEST_F(JsonlRead, UnreadableFilesFail) {
  // A FIFO at the path has no writer: opening it for reading the ordinary
  // way would wait for one for ever.
  const auto fifo = dir_.path() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A missing file, a directory and a FIFO with no writer must each fail with "cannot read
  // transcript" and the path.
  for (const auto& path : {dir_.path() / "missing.jsonl", dir_.path(), fifo}) {
    SCOPED_TRACE(path);
    // The read runs on another thread, so an open that blocks on the FIFO shows up as a timeout
    // instead of hanging the test.
    auto reading = std::async(std::launch::async, [&] { return read_jsonl_lines(path); });
    if (reading.wait_for(claude_test::kPatience) != std::future_status::ready) {
      // Let the blocked reader go before failing, or the test never ends.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "reading the transcript blocked";
    }
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "cannot read transcript " + path.string());
  }
}

}  // namespace
}  // namespace claude::jsonl
