/*
 * Tests the two pumps that turn a fake claude child's output into sink messages. Each test writes
 * a shell script as the child and spawns it. It then starts pump_claude_events on the child's
 * stdout and pump_claude_stderr on its stderr, and runs the io_context until both pumps have
 * completed. RecordingSink keeps what the event pump tells it, so tests can check the order of
 * events and the final DriverEnded with its generation. The standard-error tests fill pipe
 * buffers, so a pump that stopped reading would leave the child blocked and the run would time
 * out.
 */
#include "claude-agent-sdk/pumps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/process.hpp"
#include "fake_child.hpp"
#include "support/tests/log_capture.hpp"

namespace claude {
namespace {

using namespace claude_test;

// Records what the pump tells; refuses once `accept` is false.
class RecordingSink : public PumpSink {
 public:
  // Returning false tells the pump that the session no longer takes messages; refused messages are
  // not stored.
  boost::asio::awaitable<bool> tell(PumpMessage message) override {
    if (!accept) co_return false;
    messages.push_back(std::move(message));
    co_return true;
  }
  bool ended() const {
    // A DriverEnded is expected only as the last message the pump sends.
    return !messages.empty() && std::holds_alternative<DriverEnded>(messages.back());
  }

  std::vector<PumpMessage> messages;
  bool accept = true;
};

class PumpTest : public ::testing::Test {
 protected:
  // Starts `body` as the fake claude, with both pumps running.
  ClaudeProcess start(const std::string& body, std::shared_ptr<PumpSink> sink,
                      std::uint64_t generation) {
    ClaudeOptions options;
    options.program = dir_.script("claude", body);
    auto process = ClaudeProcess::spawn(io_.get_executor(), options);
    EXPECT_TRUE(process) << process.error();
    auto session = support::new_uuid_v4();
    // generation is stamped on each ClaudeEvent and on the closing DriverEnded. The completion
    // handlers count a pump as done whether it returned or threw, so pumps_finish does not wait
    // forever on an exception.
    asio::co_spawn(
        io_, pump_claude_events(std::move(process.value().stdout_lines), sink, session, generation),
        [this](std::exception_ptr) { ++pumps_done_; });
    asio::co_spawn(io_, pump_claude_stderr(std::move(process.value().stderr_lines), session),
                   [this](std::exception_ptr) { ++pumps_done_; });
    return std::move(process).value();
  }

  bool pumps_finish() {
    // False when run_until gives up before both pumps have completed.
    return run_until(io_, [&] { return pumps_done_ == 2; });
  }

  TempDir dir_;
  asio::io_context io_;
  int pumps_done_ = 0;
};

// The script prints ten lines: a carriage return, a run of spaces, a banner, an array, a string,
// an unknown type, two objects on one line, invalid UTF-8, a padded cancel request, and a result
// with no final line feed. Only five become events, so six messages arrive, counting DriverEnded.
TEST_F(PumpTest, EveryJsonLineBecomesOneEventInOrderThenOneDriverEnded) {
  auto sink = std::make_shared<RecordingSink>();
  auto process = start(R"(
printf '\r\n  \n'
printf 'Welcome banner, not JSON\n'
printf '["an","array"]\n'
printf '"a string"\n'
printf '{"type":"no_such_type","x":1}\n'
printf '{"a":1}{"b":2}\n'
printf '\377\376 not UTF-8\n'
printf '  {"type":"control_cancel_request","request_id":"r1"}  \n'
printf '{"type":"result","subtype":"success","is_error":false,"session_id":"s","duration_ms":5,"num_turns":1}'
)",
                       sink, 7);
  ASSERT_TRUE(pumps_finish());

  ASSERT_EQ(sink->messages.size(), 6u);
  std::vector<nlohmann::json> unknowns;
  // The first five are events; the array, the string and the unknown type become Unknown carrying
  // their raw JSON.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto* event = std::get_if<ClaudeEvent>(&sink->messages[i]);
    ASSERT_NE(event, nullptr) << i;
    EXPECT_EQ(event->generation, 7u);
    if (const auto* unknown = std::get_if<Unknown>(&event->event))
      unknowns.push_back(unknown->value);
  }
  EXPECT_EQ(unknowns, (std::vector<nlohmann::json>{nlohmann::json::array({"an", "array"}),
                                                   "a string",
                                                   {{"type", "no_such_type"}, {"x", 1}}}));
  // The surrounding spaces do not stop the cancel request from being parsed into its own type.
  const auto& cancel = std::get<ClaudeEvent>(sink->messages[3]).event;
  ASSERT_TRUE(std::holds_alternative<ControlCancelRequest>(cancel));
  EXPECT_EQ(std::get<ControlCancelRequest>(cancel).request_id, "r1");
  const auto& result = std::get<ClaudeEvent>(sink->messages[4]).event;
  EXPECT_TRUE(std::holds_alternative<ResultEvent>(result)) << "a last line without a line feed";
  ASSERT_TRUE(std::holds_alternative<DriverEnded>(sink->messages[5]));
  EXPECT_EQ(std::get<DriverEnded>(sink->messages[5]).generation, 7u);
}

TEST_F(PumpTest, AFloodOfBadStandardErrorNeverStallsTheChild) {
  // 4 MiB of undecodable bytes on standard error, far beyond a pipe's buffer:
  // the child reaches its last stdout line only if standard error is drained.
  auto sink = std::make_shared<RecordingSink>();
  auto process = start(R"(
head -c 4194304 /dev/zero | tr '\0' '\377' >&2
printf '{"type":"control_cancel_request","request_id":"after"}\n'
)",
                       sink, 1);
  ASSERT_TRUE(pumps_finish());
  // Two messages: the cancel event printed after the flood, and DriverEnded.
  ASSERT_EQ(sink->messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClaudeEvent>(sink->messages[0]));
  EXPECT_TRUE(sink->ended());
}

// Bytes that are not UTF-8 spoil one line of standard error, not the rest: a
// bad line, then good lines worth far more than a pipe holds, then the
// child's only event. The child gets there only if standard error is read
// on past the bad line, and every later line is logged.
constexpr const char* kBadLineThenAFlood = R"(
printf 'bad \377\376 line\n' >&2
printf 'the line after\n' >&2
line=$(head -c 999 /dev/zero | tr '\0' 'g')
yes "$line" | head -n 1100 >&2
printf 'the last line\n' >&2
printf '{"type":"control_cancel_request","request_id":"after"}\n'
)";

TEST_F(PumpTest, StandardErrorIsReadToItsEndPastABadLine) {
  support::testing::LogCapture log("claude::pumps=debug");
  auto sink = std::make_shared<RecordingSink>();
  auto process = start(kBadLineThenAFlood, sink, 1);
  ASSERT_TRUE(pumps_finish()) << "the child blocked on a full standard error";
  ASSERT_EQ(sink->messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ClaudeEvent>(sink->messages[0]));
  EXPECT_TRUE(sink->ended());

  // 1103 = the bad line, the line after it, 1100 lines of 999 g's, and the last line.
  EXPECT_EQ(log.lines_with("claude stderr"), 1103u);
  // The two bad bytes come back replaced, so the line is logged instead of being dropped.
  EXPECT_EQ(log.lines_with("line=\"bad \xef\xbf\xbd\xef\xbf\xbd line\""), 1u) << "decoded lossily";
  EXPECT_EQ(log.lines_with("line=\"the line after\""), 1u);
  // Values with spaces are expected quoted and the g runs bare; each g line matches through its
  // prefix.
  EXPECT_EQ(log.lines_with("line=ggg"), 1100u);
  EXPECT_EQ(log.lines_with("line=\"the last line\""), 1u);
}

TEST_F(PumpTest, AStoppedSessionGetsNothingMore) {
  struct Case {
    const char* name;
    bool drop_sink;  // else: the sink refuses
  };
  // In both ways a session can stop, the pumps must still run to the end of the child's output.
  for (const Case c : {Case{"sink gone", true}, Case{"sink refuses", false}}) {
    SCOPED_TRACE(c.name);
    // The fixture's counter is shared across cases, so it is reset for each one.
    pumps_done_ = 0;
    auto sink = std::make_shared<RecordingSink>();
    std::weak_ptr<RecordingSink> watch = sink;
    if (!c.drop_sink) sink->accept = false;
    auto process = start("printf '{\"type\":\"x\"}\\n{\"type\":\"y\"}\\n'\n", sink, 2);
    // The test releases its reference before the pumps run, and they must still finish.
    if (c.drop_sink) sink.reset();
    ASSERT_TRUE(pumps_finish());
    if (!c.drop_sink) EXPECT_TRUE(sink->messages.empty());
  }
}

TEST_F(PumpTest, EachProcessEndsWithItsOwnGeneration) {
  auto sink = std::make_shared<RecordingSink>();
  auto first = start("printf '{\"type\":\"x\"}\\n'\n", sink, 1);
  auto second = start("exit 0\n", sink, 2);
  // Four completions: two pumps for each of the two processes.
  ASSERT_TRUE(run_until(io_, [&] { return pumps_done_ == 4; }));
  std::vector<std::uint64_t> ended;
  for (const auto& m : sink->messages) {
    if (const auto* end = std::get_if<DriverEnded>(&m)) ended.push_back(end->generation);
  }
  // Sorted because the two processes may end in either order; each must close with its own
  // generation.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::uint64_t>{1, 2}));
}

TEST(EventTypeOf, ReadsAStringTypeOnly) {
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* expected;
  };
  // Anything other than an object whose type is a string reads as unknown.
  const Case cases[] = {
      {"string", {{"type", "assistant"}}, "assistant"},
      {"number", {{"type", 5}}, "unknown"},
      {"empty object", nlohmann::json::object(), "unknown"},
      {"not an object", nlohmann::json::array({"type"}), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_type_of(c.value), c.expected);
  }
}

TEST(ClaudeProcessSpawn, AMissingProgramNamesItself) {
  asio::io_context io;
  ClaudeOptions options;
  options.program = "no-such-claude-program-here";
  auto process = ClaudeProcess::spawn(io.get_executor(), options);
  ASSERT_FALSE(process);
  // message() names the program briefly; full() also carries the system's error text.
  EXPECT_EQ(process.error().message(),
            "failed to spawn no-such-claude-program-here \u2014 is it on PATH?");
  EXPECT_NE(process.error().full().find("No such file or directory"), std::string::npos)
      << process.error().full();
}

}  // namespace
}  // namespace claude
