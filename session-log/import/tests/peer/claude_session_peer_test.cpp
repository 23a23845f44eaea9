// The real claude, offline against the fake model server, for several turns:
// its raw standard output goes through the live tracker, which must record
// one session start however many turns there are (claude repeats its
// `system`/`init` line at the start of every turn).
//
// With DZ_RECORD_CLAUDE_LINES set to a file name, the raw lines are also
// written there; tests/data/claude_three_turns.jsonl was recorded this way.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "claude-agent-sdk/decode.hpp"
#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/tests/fake_child.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "job/sigpipe.hpp"
#include "session-log/import/tracker.hpp"

namespace session_log::import {
namespace {

namespace asio = boost::asio;
using namespace claude_test;

// Tries DZ_PEERS_DIR, then BUILD_DIR's peers/node_modules/.bin, then the one under the
// compile-time DZ_BUILD_DIR, and returns the first holding a `claude` entry; nullopt makes the
// test skip.
std::optional<std::string> find_claude() {
  std::vector<std::filesystem::path> dirs;
  if (const char* peers = std::getenv("DZ_PEERS_DIR")) dirs.emplace_back(peers);
  if (const char* build = std::getenv("BUILD_DIR")) {
    dirs.push_back(std::filesystem::path(build) / "peers/node_modules/.bin");
  }
  dirs.push_back(std::filesystem::path(DZ_BUILD_DIR) / "peers/node_modules/.bin");
  for (const auto& dir : dirs) {
    if (std::filesystem::exists(dir / "claude")) return (dir / "claude").string();
  }
  return std::nullopt;
}

TEST(ClaudeSessionPeer, ManyTurnsGiveOneSessionInit) {
  // Writing to claude's stdin after it has exited would otherwise raise SIGPIPE in the test
  // process.
  job::ignore_sigpipe();
  const auto program = find_claude();
  if (!program) GTEST_SKIP() << "claude is not installed: set DZ_PEERS_DIR to the folder holding it";

  TempDir dir;
  // HOME and CLAUDE_CONFIG_DIR point into the temporary folder, so claude reads and writes no
  // configuration outside it.
  for (const char* sub : {"home", "config", "work"}) std::filesystem::create_directories(dir.path() / sub);
  asio::io_context io;
  FakeAnthropic server(io);

  claude::ClaudeOptions options;
  options.program = *program;
  options.cwd = dir.path() / "work";
  options.permission_prompt_tool_stdio = true;
  options.session = claude::NewSession{support::new_uuid_v4()};
  // Inherited Anthropic settings are cleared, and the base URL points at the fake server, so no
  // request leaves the machine.
  options.anthropic_env.clear_inherited = true;
  options.anthropic_env.base_url = server.base_url();
  options.anthropic_env.api_key = "sk-fake";
  options.env = {{"HOME", (dir.path() / "home").string()},
                 {"CLAUDE_CONFIG_DIR", (dir.path() / "config").string()},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  auto spawned = claude::ClaudeProcess::spawn(io.get_executor(), options);
  ASSERT_TRUE(spawned) << spawned.error().full();
  claude::ClaudeProcess process = std::move(spawned).value();

  // Every raw line, and what the tracker made of it, as it arrives; tool
  // approvals are granted on the way.
  std::vector<std::string> lines;
  Tracker tracker;
  std::vector<PendingEvent> recorded;
  int results = 0;
  bool ended = false;
  // The reader keeps every raw line, even one that does not decode, but only decoded events reach
  // the tracker. It counts ResultEvents so the turn loop knows when a turn is over. It answers
  // each CanUseTool request with an allow that echoes the tool's input, so the write-file turn can
  // go ahead.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto line = co_await process.stdout_lines.next_line();
          // An end of stream or a failed read ends the reader.
          if (!line || !line.value()) break;
          lines.push_back(*line.value());
          auto event = claude::decode_line(*line.value());
          if (!event || !event.value()) continue;
          for (auto& pending : tracker.track_event(*event.value())) recorded.push_back(std::move(pending));
          if (std::holds_alternative<claude::ResultEvent>(*event.value())) ++results;
          if (const auto* request = std::get_if<claude::ControlRequestEvent>(&*event.value())) {
            if (const auto* can_use = std::get_if<claude::CanUseTool>(&request->request)) {
              claude::OutgoingMessage allow = claude::OutgoingControlResponse{
                  claude::ControlResponse::allow(request->request_id, can_use->input)};
              (void)co_await process.stdin_writer.send(std::move(allow));
            }
          }
        }
        // Set only once the loop has ended, so the main code can wait for the reader to finish
        // after stdin is closed.
        ended = true;
      },
      asio::detached);

  const std::vector<std::string> prompts{"say hello", std::string("please ") + kWriteFile,
                                         "say hello again"};
  for (std::size_t turn = 0; turn < prompts.size(); ++turn) {
    auto sent = claude_test::run(io, [&] {
      return process.stdin_writer.send(claude::OutgoingUser{.message = {.content = prompts[turn]}});
    });
    ASSERT_TRUE(sent) << sent.error().full();
    // Turn n is over once n+1 results have arrived: turn 0 needs one, turn 2 needs three. Each
    // turn gets 90 seconds.
    ASSERT_TRUE(run_until(io, [&] { return results > static_cast<int>(turn); }, std::chrono::seconds(90)))
        << "turn " << turn << " did not end; " << lines.size() << " lines so far";
  }
  // Closing stdin lets claude exit and end its stdout. The wait that follows is not asserted, so a
  // slow exit does not fail the test.
  process.stdin_writer.close();
  run_until(io, [&] { return ended; }, std::chrono::seconds(20));

  if (const char* record = std::getenv("DZ_RECORD_CLAUDE_LINES")) {
    std::ofstream out(record);
    for (const auto& line : lines) out << line << "\n";
  }

  int init_lines = 0;
  for (const auto& line : lines) {
    // Parsing without exceptions gives a discarded value for a malformed line, which is not an
    // object and so is not counted.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    init_lines += value.is_object() && value.value("type", "") == "system" &&
                  value.value("subtype", "") == "init";
  }
  int inits = 0;
  int turn_ends = 0;
  for (const auto& event : recorded) {
    inits += event.payload.is<EventPayload::SessionInit>();
    turn_ends += event.payload.is<EventPayload::TurnCompleted>();
  }
  // The test only means something while claude repeats its init.
  EXPECT_GE(init_lines, 3);
  // Exactly one SessionInit from at least three raw init lines, and one TurnCompleted for each of
  // the three prompts.
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(turn_ends, 3);
}

}  // namespace
}  // namespace session_log::import
