/*
 * Tests read_new_records, which reads a transcript from a byte cursor and returns the complete
 * lines after it, or an empty optional when there is nothing new. Each test works in its own
 * temporary directory and changes the file through write, which truncates, or append. The cases
 * cover following a growing file, shrinking and replacement, trimming and UTF-8 repair, codex
 * rollout lines kept as JSON values, the read limit, and refusing anything but a regular file.
 * LogCapture collects the warnings, and occurrences counts them.
 */
#include "session-log/import/watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session-log/import/tests/log_capture.hpp"

namespace watch_test {
namespace {

using session_log::import::read_new_records;
using session_log::import::WatchBatch;
using session_log::import::testing::LogCapture;
using session_log::import::testing::occurrences;

// Each record ends in a line feed, so record sizes added up give the exact cursor after those
// lines.
std::string record(const std::string& uuid) {
  return nlohmann::json{
             {"type", "user"}, {"uuid", uuid}, {"message", {{"role", "user"}, {"content", "hi"}}}}
             .dump() +
         "\n";
}

class WatchRead : public ::testing::Test {
 protected:
  // The process id and test name keep runs and tests apart, and remove_all first clears what an
  // aborted run left behind.
  WatchRead() {
    dir_ = std::filesystem::temp_directory_path() /
           ("watch-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~WatchRead() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file() const { return dir_ / "transcript.jsonl"; }
  void write(const std::string& text) {
    // Binary mode keeps line endings as written, so byte offsets match the string sizes used in
    // the expectations.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  void append(const std::string& text) {
    std::ofstream(file(), std::ios::binary | std::ios::app) << text;
  }

  std::filesystem::path dir_;
};

std::vector<std::string> uuids(const WatchBatch& batch) {
  std::vector<std::string> out;
  // "?" stands for a record without a uuid, so it still shows up in a failed comparison.
  for (const auto& r : batch.records) out.emplace_back(r.uuid().value_or("?"));
  return out;
}

// One read after another from the cursor the previous one returned, as the
// poll does; each step changes the file first.
TEST_F(WatchRead, FollowsTheFileFromItsCursor) {
  const std::string a = record("a"), b = record("b"), c = record("c");
  const std::string partial = R"({"type":"user","uuid":"p","message":{"role":"user",)";
  const std::string partial_rest = R"("content":"x"}})"
                                   "\n";
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::vector<std::string>> read;  // none: nothing new
    std::int64_t cursor_after;
    std::size_t shrink_warnings;
  };
  // The step lambdas capture self so they can call write and append on this fixture.
  auto& self = *this;
  const std::vector<Step> steps = {
      {"missing file: nothing", [] {}, std::nullopt, 0, 0},
      {"two lines", [&] { self.write(a + b); }, std::vector<std::string>{"a", "b"},
       static_cast<std::int64_t>(a.size() + b.size()), 0},
      {"unchanged: nothing", [] {}, std::nullopt, static_cast<std::int64_t>(a.size() + b.size()),
       0},
      {"growth", [&] { self.append(c); }, std::vector<std::string>{"c"},
       static_cast<std::int64_t>(a.size() + b.size() + c.size()), 0},
      {"a line still being written stays", [&] { self.append(partial); }, std::nullopt,
       static_cast<std::int64_t>(a.size() + b.size() + c.size()), 0},
      {"the split line once complete", [&] { self.append(partial_rest); },
       std::vector<std::string>{"p"},
       static_cast<std::int64_t>(a.size() + b.size() + c.size() + partial.size() +
                                 partial_rest.size()),
       0},
      {"truncated below the cursor: read again from 0", [&] { self.write(b); },
       std::vector<std::string>{"b"}, static_cast<std::int64_t>(b.size()), 1},
      {"truncated to nothing: a warning, nothing read", [&] { self.write(""); }, std::nullopt,
       static_cast<std::int64_t>(b.size()), 1},
  };
  LogCapture logs;
  std::int64_t cursor = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto got = read_new_records(file(), cursor, /*codex=*/false);
    ASSERT_TRUE(got) << got.error();
    // take empties the capture, so each step counts only the warnings its own read produced.
    EXPECT_EQ(occurrences(logs.take(), "jsonl shrank; resetting cursor for full re-read"),
              step.shrink_warnings);
    ASSERT_EQ(got.value().has_value(), step.read.has_value());
    if (got.value()) {
      EXPECT_EQ(uuids(*got.value()), *step.read);
      // The cursor moves only when a batch comes back. That is why the last step still expects
      // b.size(): the file was emptied, a warning was logged, but nothing was returned.
      cursor = got.value()->next_cursor;
    }
    EXPECT_EQ(cursor, step.cursor_after);
  }
}

TEST_F(WatchRead, AFileReplacedByALongerOneResumesAtTheOldCursor) {
  const std::string a = record("a");
  write(a);
  const std::int64_t cursor = static_cast<std::int64_t>(a.size());
  // The new file's first line straddles the old cursor: its tail does not parse.
  write(record("first-of-the-new-file") + record("n"));
  LogCapture logs;
  // The old cursor, a.size(), falls inside the new file's first line because that uuid is longer
  // than "a". The file is not shorter than the cursor, so there is no reset. The read starts
  // mid-line, the rest of that line fails to parse and counts as unreadable, and only n is
  // returned.
  auto got = read_new_records(file(), cursor, false);
  ASSERT_TRUE(got && got.value()) << (got ? "nothing read" : got.error().full());
  EXPECT_EQ(uuids(*got.value()), std::vector<std::string>{"n"});
  EXPECT_EQ(got.value()->unreadable, 1u);
  const auto lines = logs.take();
  EXPECT_EQ(occurrences(lines, "jsonl shrank"), 0u);
  EXPECT_EQ(occurrences(lines, "skipping an unreadable jsonl line"), 1u);
}

TEST_F(WatchRead, LinesAreTrimmedAndRepairedBeforeParsing) {
  // A CRLF line, blank and white-space lines, and invalid UTF-8 inside a string.
  const std::string crlf =
      R"({"type":"user","uuid":"crlf","message":{"role":"user","content":"a"}})"
      "\r\n";
  const std::string broken =
      "{\"type\":\"user\",\"uuid\":\"bad\xff\",\"message\":{\"role\":\"user\",\"content\":\"b\"}}"
      "\n";
  // Offsets: crlf starts at 0, then come a 1-byte empty line and the 5-byte line "   \t", so
  // broken starts at crlf.size() + 6. Blank lines yield neither a record nor an unreadable count.
  write(crlf + "\n   \t\n" + broken);
  LogCapture logs;
  auto got = read_new_records(file(), 0, false);
  ASSERT_TRUE(got && got.value());
  EXPECT_EQ(uuids(*got.value()), (std::vector<std::string>{"crlf", "bad\xEF\xBF\xBD"}));
  EXPECT_EQ(got.value()->offsets, (std::vector<std::uint64_t>{0, crlf.size() + 6}));
  EXPECT_EQ(got.value()->unreadable, 0u);
  EXPECT_EQ(occurrences(logs.take(), "skipping an unreadable"), 0u);
}

TEST_F(WatchRead, RolloutLinesAreJsonValuesAtTheirFileOffsets) {
  const std::string first = R"({"type":"session_meta","payload":{}})"
                            "\n";
  const std::string second = "{\"type\":\"event_msg\",\"payload\":{\"message\":\"caf\xe9\"}}\r\n";
  write(first + "not json\n" + "42\n" + second);
  // With codex set, lines come back as JSON values in lines, not as records, and any JSON value
  // counts, such as the number 42.
  auto got = read_new_records(file(), 0, /*codex=*/true);
  ASSERT_TRUE(got && got.value());
  const auto& lines = got.value()->lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(got.value()->unreadable, 1u) << "not json";
  EXPECT_TRUE(got.value()->records.empty());
  EXPECT_EQ(lines[0].offset, 0u);
  EXPECT_EQ(lines[0].value["type"], "session_meta");
  // "not json\n" is 9 bytes and "42\n" 3 bytes, giving offsets first.size() + 9 and first.size() +
  // 12. The lone byte \xe9 is replaced by U+FFFD.
  EXPECT_EQ(lines[1].offset, first.size() + 9);
  EXPECT_EQ(lines[1].value, 42);
  EXPECT_EQ(lines[2].offset, first.size() + 12);
  EXPECT_EQ(lines[2].value["payload"]["message"], "caf\xEF\xBF\xBD");
}

// A read takes at most the limit and ends at the last line feed within it.
TEST_F(WatchRead, AReadStopsAtTheLastLineWithinTheLimit) {
  const std::string a = record("a"), b = record("b"), c = record("c");
  const std::string huge = R"({"type":"user","uuid":")" + std::string(200, 'h') + "\"}\n";
  const std::uint64_t limit = a.size() + b.size() + 2;  // a and b whole, c cut
  write(a + b + c + huge + record("d"));
  struct Expect {
    std::vector<std::string> uuids;
    std::int64_t cursor;
    std::uint64_t unreadable = 0;
  };
  const std::int64_t ab = static_cast<std::int64_t>(a.size() + b.size());
  // Worked reads with limit a+b+2 (the records a, b and c have equal sizes): the first window ends
  // 2 bytes into c, so it stops at b's line feed. The second, from ab, holds all of c. The third
  // holds no line feed, because huge is over 200 bytes, so huge is skipped to its end. The fourth
  // takes d.
  const std::vector<Expect> reads = {
      {{"a", "b"}, ab},
      {{"c"}, ab + static_cast<std::int64_t>(c.size())},
      // Longer than the limit: passed over whole, with a warning.
      {{}, ab + static_cast<std::int64_t>(c.size() + huge.size()), 1},
      {{"d"}, ab + static_cast<std::int64_t>(c.size() + huge.size() + record("d").size())},
  };
  LogCapture logs;
  std::int64_t cursor = 0;
  for (const auto& expect : reads) {
    auto got = read_new_records(file(), cursor, false, limit);
    ASSERT_TRUE(got && got.value());
    EXPECT_EQ(uuids(*got.value()), expect.uuids);
    EXPECT_EQ(got.value()->next_cursor, expect.cursor);
    EXPECT_EQ(got.value()->unreadable, expect.unreadable);
    cursor = got.value()->next_cursor;
  }
  EXPECT_EQ(occurrences(logs.take(), "skipping a jsonl line longer than the read limit"), 1u);
  // At the end of the file a read returns success with no batch.
  auto done = read_new_records(file(), cursor, false, limit);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done.value().has_value());
}

// The limit every poll uses: a sparse file keeps the test fast. Between the
// records lie runs of zero bytes, lines that do not parse.
TEST_F(WatchRead, OneReadTakesAtMostSixtyFourMebibytes) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string a = record("a"), b = "\n" + record("b"), c = "\n" + record("c");
  {
    std::ofstream out(file(), std::ios::binary);
    out << a;
    // b starts with a line feed, so the zero bytes before it end as a line of their own. b's last
    // byte lands exactly at the 64 MiB limit, so the first read takes a and b and stops there.
    out.seekp(64 * kMiB - static_cast<std::int64_t>(b.size()));  // b ends at exactly 64 MiB
    out << b;
    // Seeking past the end leaves a hole of zero bytes up to 80 MiB. c begins with a line feed
    // that closes that run, so the second read reaches c.
    out.seekp(80 * kMiB);
    out << c;
  }
  auto first = read_new_records(file(), 0, false);
  ASSERT_TRUE(first && first.value());
  EXPECT_EQ(uuids(*first.value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.value()->next_cursor, 64 * kMiB);
  auto second = read_new_records(file(), first.value()->next_cursor, false);
  ASSERT_TRUE(second && second.value());
  EXPECT_EQ(uuids(*second.value()), std::vector<std::string>{"c"});
}

TEST_F(WatchRead, AnOverlongLineStillBeingWrittenWaits) {
  // 100 bytes with no line feed under a limit of 10: with no line end yet, the read returns
  // nothing rather than skipping the line as too long.
  write(std::string(100, 'x'));
  auto got = read_new_records(file(), 0, false, 10);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got.value().has_value());
}

TEST_F(WatchRead, AnUnreadableFileFailsWithTheStepThatFailed) {
  // A directory at the file's path gets a stat result but is not a regular file.
  std::filesystem::create_directories(file());  // a directory: stat works, read would not
  auto got = read_new_records(file(), 0, false);
  // Whatever size it reports, it is refused before anything is read.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "jsonl is not a regular file: " + file().string());
}

// Reading a FIFO or a device could block the reader for good: anything but
// a regular file is a failed read, whatever its reported length.
TEST_F(WatchRead, OnlyARegularFileIsRead) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir_ / "link-to-fifo";
  // The link leads to the FIFO and is refused as well. The error names the path as given, not its
  // target.
  std::filesystem::create_symlink(fifo, link);
  for (const auto& path : {fifo, link, std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    auto got = read_new_records(path, 0, /*codex=*/false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "jsonl is not a regular file: " + path.string());
  }
}

}  // namespace
}  // namespace watch_test
