/*
 * Tests LineReader, which splits a pipe's bytes into lines, and the helpers read_all and
 * collect_output. Fixed input comes from a pipe that pipe_holding fills and closes. The
 * oversized-line cases instead start a shell child with piped stdout, so more bytes arrive than a
 * pipe can hold. Each case reads through run on its own io_context, and next_line reports the end
 * of input as an empty optional inside a successful result.
 */
#include "job/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "job/spawn.hpp"

namespace job_test {
namespace {

// The write end gets `bytes` and is closed; the read end comes back as a pipe.
job::LineReader::Pipe pipe_holding(asio::io_context& io, const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Small enough for the pipe's buffer, so the write cannot block.
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // Only the read end is returned, and the write end is already closed, so the reader reaches end
  // of file once the bytes are used up.
  return job::LineReader::Pipe(io, fds[0]);
}

std::vector<std::string> all_lines(asio::io_context& io, const std::string& bytes) {
  job::LineReader reader(pipe_holding(io, bytes));
  std::vector<std::string> lines;
  for (;;) {
    auto next = run(io, [&] { return reader.next_line(); });
    EXPECT_TRUE(next) << next.error().message();
    // A failed read is reported by the expectation above, and an empty optional marks the end of
    // input; either way the loop stops and gives back the lines read so far.
    if (!next || !next.value()) return lines;
    lines.push_back(*next.value());
  }
}

TEST(LineReader, SplitsAtLineFeedsAndKeepsEveryOtherByte) {
  // This is three reads' worth plus five bytes, so one line has to be joined across at least four
  // reads before its feed arrives.
  const std::string long_line(3 * job::LineReader::kReadSize + 5, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"crlf and lf", "a\r\nb\n", {"a", "b"}},
      {"only the last carriage return goes", "a\r\r\n", {"a\r"}},
      {"last line without a feed", "a\nlast", {"a", "last"}},
      {"blank lines stay", "\n\n", {"", ""}},
      {"bytes that are not UTF-8", std::string("\xff\xfe\n", 3), {std::string("\xff\xfe", 2)}},
      {"a line longer than one read", long_line + "\nend\n", {long_line, "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EXPECT_EQ(all_lines(io, c.bytes), c.lines);
  }
}

TEST(LineReader, ManyLinesInOneReadComeOutInOrder) {
  std::string bytes;
  std::vector<std::string> expected;
  // This makes 2000 short lines, 8890 bytes in all (10 lines of two bytes, 90 of three, 900 of
  // four, 1000 of five), checked for both count and order.
  for (int i = 0; i < 2000; ++i) {
    expected.push_back(std::to_string(i));
    bytes += expected.back() + "\n";
  }
  asio::io_context io;
  EXPECT_EQ(all_lines(io, bytes), expected);
}

TEST(LineReader, ALineOverTheLimitIsSkippedWithBoundedMemory) {
  // A child writes far more than the limit without a line feed, as a stuck or
  // hostile agent might, then well-formed lines.
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
    std::size_t skipped;
  } cases[] = {
      {"a huge line, then more lines",
       "echo first; head -c 8000000 /dev/zero | tr '\\0' x; echo; echo next; echo last",
       {"first", "next", "last"}, 1},
      {"a huge last line without a feed", "echo first; head -c 300000 /dev/zero | tr '\\0' x",
       {"first"}, 1},
      {"a line just at the limit is kept",
       "head -c 65536 /dev/zero | tr '\\0' x; echo; echo next",
       {std::string(kLimit, 'x'), "next"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    job::Command command("sh");
    command.args({"-c", c.script}).stdout_mode(job::Stdio::piped);
    auto child = job::spawn(io.get_executor(), command);
    ASSERT_TRUE(child);
    job::LineReader reader(*child.value().take_stdout(), kLimit);
    std::vector<std::string> lines;
    // This is the largest buffer capacity seen after any line. It is checked below against twice
    // the limit plus one read, so skipping an 8000000-byte line must not grow the buffer to match.
    std::size_t most_held = 0;
    for (;;) {
      auto next = run(io, [&] { return reader.next_line(); });
      ASSERT_TRUE(next) << next.error().message();
      most_held = std::max(most_held, reader.buffer_capacity());
      if (!next.value()) break;
      lines.push_back(*next.value());
    }
    EXPECT_EQ(lines, c.lines);
    // The 65536-byte line equals the limit and is not counted as skipped.
    EXPECT_EQ(reader.oversized_lines(), c.skipped);
    EXPECT_LE(most_held, 2 * (kLimit + job::LineReader::kReadSize));
    // The shell must also exit successfully once its output has been read to the end.
    EXPECT_TRUE(run(io, [&] { return child.value().wait(); }));
  }
}

TEST(ReadAll, GivesEverythingUpToTheEnd) {
  asio::io_context io;
  auto pipe = pipe_holding(io, std::string("one\ntwo\0three", 13));
  // The 13 bytes include a line feed and a NUL, and all of them must come back unchanged.
  auto all = run(io, [&] { return job::read_all(pipe); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all.value(), std::string("one\ntwo\0three", 13));
}

TEST(CollectOutput, ReadsBothStreamsAndTheExit) {
  asio::io_context io;
  job::Command command("sh");
  command.args({"-c", "echo out; echo err >&2; exit 3"})
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped);
  auto child = job::spawn(io.get_executor(), command);
  ASSERT_TRUE(child) << child.error().message();
  auto output = run(io, [&] { return job::collect_output(child.value()); });
  // All three results must succeed: both streams' text and the exit status, where an exit code of
  // 3 counts as a status, not a failure.
  ASSERT_TRUE(output.out && output.err && output.status);
  EXPECT_EQ(output.out.value(), "out\n");
  EXPECT_EQ(output.err.value(), "err\n");
  EXPECT_EQ(output.status.value().to_string(), "exit status: 3");
}

}  // namespace
}  // namespace job_test
