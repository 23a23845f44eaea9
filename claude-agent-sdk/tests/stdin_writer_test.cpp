/*
 * Tests `ClaudeProcess::stdin_writer` against a script that execs `cat`, so every line the writer
 * sends comes back on `stdout_lines` to be inspected. The tests check the JSON shape of each
 * message, check that a write whose caller stopped waiting still finishes whole before the next
 * one, and check that writing to a child that has closed its standard input fails.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/process.hpp"
#include "fake_child.hpp"
#include "job/sigpipe.hpp"

namespace claude {
namespace {

using namespace claude_test;
using Sent = support::Result<void>;

class StdinWriterTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored, so writing to the exited child in the last test returns an error rather
  // than ending the process.
  void SetUp() override { job::ignore_sigpipe(); }

  ClaudeProcess start(const std::string& body) {
    ClaudeOptions options;
    options.program = dir_.script("claude", body);
    auto process = ClaudeProcess::spawn(io_.get_executor(), options);
    EXPECT_TRUE(process) << process.error();
    return std::move(process).value();
  }

  // Returns `std::nullopt` both at the end of the output and on a read error. The `EXPECT_TRUE`
  // tells the two apart.
  std::optional<std::string> line(ClaudeProcess& process) {
    auto next = run(io_, [&] { return process.stdout_lines.next_line(); });
    EXPECT_TRUE(next) << next.error();
    return next ? next.value() : std::nullopt;
  }

  TempDir dir_;
  asio::io_context io_;
};

// The line feed inside the content is escaped as `\n` in the JSON, so each message stays on one
// line. An interrupt is a `control_request` whose `request_id` is a fresh version-4 UUID.
TEST_F(StdinWriterTest, EachMessageIsOneCompactLine) {
  auto process = start("exec cat\n");
  auto& writer = process.stdin_writer;
  EXPECT_TRUE(run(io_, [&] { return writer.send_user_message("hi\nthere"); }));
  EXPECT_TRUE(run(io_, [&] { return writer.interrupt(); }));
  // Closing stdin gives `cat` end of file. Without it, the final `line` call would wait forever
  // instead of seeing the output end.
  writer.close();

  EXPECT_EQ(line(process), R"({"type":"user","message":{"role":"user","content":"hi\nthere"}})");
  auto interrupt = line(process);
  ASSERT_TRUE(interrupt);
  auto value = nlohmann::json::parse(*interrupt);
  EXPECT_EQ(value["type"], "control_request");
  EXPECT_EQ(value["request"], nlohmann::json({{"subtype", "interrupt"}}));
  auto id = support::Uuid::parse(value["request_id"].get<std::string>());
  ASSERT_TRUE(id);
  EXPECT_EQ(id.value().version(), 4u);
  EXPECT_EQ(line(process), std::nullopt) << "closing stdin ends cat";
}

TEST_F(StdinWriterTest, ALineIsFinishedWholeWhenTheCallerStopsWaiting) {
  using namespace asio::experimental::awaitable_operators;
  // Nobody reads cat's output until the race is over, so cat takes no more
  // than two pipes and its buffer hold: a 4 MiB line cannot be written
  // before the caller's deadline, however long that is.
  auto process = start("exec cat\n");
  auto& writer = process.stdin_writer;
  // 4 << 20 is 4,194,304 bytes of 'x'.
  const std::string big(4 << 20, 'x');
  // Races the send against a 20ms timer. Index 0 of the variant means the send completed first,
  // and its result is returned; the timer winning gives `std::nullopt`.
  auto raced = run(io_, [&]() -> asio::awaitable<std::optional<Sent>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto outcome =
        co_await (writer.send_user_message(big) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
  });
  EXPECT_FALSE(raced.has_value()) << "the deadline should have passed first";
  // Not awaited here: cat's output must be read for the first line to drain.
  std::optional<Sent> next;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { next = co_await writer.send_user_message("next"); },
      asio::detached);

  // The first line read back must hold the entire 4 MiB content. This shows that the abandoned
  // write was carried on to the end of its line, and that "next" was not interleaved into it.
  auto first = line(process);
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(*first)["message"]["content"], big);
  EXPECT_EQ(line(process), R"({"type":"user","message":{"role":"user","content":"next"}})");
  // Keeps the context running until the detached send has stored its result.
  ASSERT_TRUE(run_until(io_, [&] { return next.has_value(); }));
  EXPECT_TRUE(*next);
}

TEST_F(StdinWriterTest, WritingToAGoneChildFails) {
  // The script closes its own stdin and exits at once. The wait until `try_wait` reports a status
  // makes sure the child is gone before the send.
  auto process = start("exec 0<&-; exit 0\n");
  ASSERT_TRUE(run_until(io_, [&] { return process.child.try_wait().value().has_value(); }));
  auto sent = run(io_, [&] { return process.stdin_writer.send_user_message("hello"); });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "failed to write to claude stdin");
  // The error's chain has two entries: the write failure message and the cause beneath it.
  EXPECT_EQ(sent.error().chain().size(), 2u) << sent.error().full();
  // A second send after the failure fails as well.
  auto again = run(io_, [&] { return process.stdin_writer.send_user_message("hello"); });
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace claude
