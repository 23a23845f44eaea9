// The real claude, offline against the fake model server, writes its own
// transcript (with a sub-agent's side chain beside it); the daemon finds it,
// imports it into an empty log in order, and rebuilds that log from it
// without losing an event or changing what the transcript page shows.
#include "claude-agent-sdk/jsonl_files.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "job/line_reader.hpp"
#include "job/sigpipe.hpp"
#include "job/spawn.hpp"
#include "session-log/effective.hpp"
#include "session-log/import/rebuild.hpp"
#include "session-log/import/transcript_import.hpp"
#include "session-log/tests/event_printers.hpp"
#include "session-log/transcript_page.hpp"
#include "support/db/tests/temp_dir.hpp"
#include "job/tests/peer_program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <fstream>

namespace session_log::import {
namespace {

using nlohmann::json;
using support::db::testing::TempDir;

// One conversation event as a short text, or nothing for the events that
// are not the conversation itself (turn ends and the like).
std::optional<std::string> conversation_step(const LogEvent& event) {
  const EventPayload& p = event.payload;
  if (const auto* user = p.get_if<EventPayload::UserMessage>()) return "user " + user->content->dump();
  if (const auto* result = p.get_if<EventPayload::ToolResult>()) return "result " + result->tool_use_id;
  if (const auto* message = p.get_if<EventPayload::AssistantMessage>()) {
    std::string step = "assistant";
    for (const auto& block : *message->content) {
      if (block.value("type", "") == "text") step += " text:" + block.value("text", "");
      if (block.value("type", "") == "tool_use") step += " tool_use:" + block.value("name", "");
    }
    return step;
  }
  return std::nullopt;
}

std::vector<std::string> conversation(const std::vector<LogEvent>& events) {
  std::vector<std::string> steps;
  for (const auto& event : events) {
    if (auto step = conversation_step(event)) steps.push_back(std::move(*step));
  }
  return steps;
}

class ImportPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    program_ = claude.program.string();
    for (const char* sub : {"home", "config", "work"}) std::filesystem::create_directories(dir_.path() / sub);
  }

  // Runs one turn of claude in print mode with Bash approved up front.
  void turn(const std::string& prompt, bool resume) {
    job::Command command(*program_);
    command.args({"-p", prompt, "--output-format=stream-json", "--verbose", "--allowedTools=Bash,Agent,Task",
                  (resume ? "--resume=" : "--session-id=") + session_id_})
        .env_clear()
        .env("HOME", (dir_.path() / "home").string())
        .env("CLAUDE_CONFIG_DIR", (dir_.path() / "config").string())
        .env("ANTHROPIC_BASE_URL", server_.base_url())
        .env("ANTHROPIC_API_KEY", "sk-fake")
        .env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
        .env("PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")
        .current_dir(dir_.path() / "work")
        .stdin_mode(job::Stdio::null)
        .stdout_mode(job::Stdio::piped)
        .stderr_mode(job::Stdio::piped);
    auto child = job::spawn(io_.get_executor(), command);
    ASSERT_TRUE(child) << child.error().full();
    std::optional<job::Output> output;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> { output = co_await job::collect_output(child.value()); },
        boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!output && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(output) << "claude did not finish its turn";
    ASSERT_TRUE(output->status && output->status.value().success())
        << (output->err ? output->err.value() : std::string());
  }

  std::optional<std::string> program_;
  TempDir dir_;
  boost::asio::io_context io_;
  claude_test::FakeAnthropic server_{io_};
  std::string session_id_ = support::new_uuid_v4().to_string();
};

TEST_F(ImportPeer, TheTranscriptClaudeWroteImportsAndRebuilds) {
  ASSERT_NO_FATAL_FAILURE(turn("say hello", false));
  ASSERT_NO_FATAL_FAILURE(turn(std::string("please ") + claude_test::kWriteFile, true));
  // On a loaded machine claude may send the request before it has loaded its
  // agent definitions, without its sub-agent tool; such a turn is a plain
  // answer, and the request is made again.
  int sub_agent_misses = 0;
  for (;;) {
    ASSERT_NO_FATAL_FAILURE(turn(std::string("please ") + claude_test::kSubAgent, true));
    if (server_.sub_agent_calls() > 0) break;
    ASSERT_LT(++sub_agent_misses, 3) << "claude never offered its sub-agent tool";
  }
  std::ifstream written(dir_.path() / "work/written.txt");
  std::string text;
  std::getline(written, text);
  ASSERT_EQ(text, "written") << "the approved tool ran";

  // The daemon's own path function finds what the CLI wrote.
  const auto path = claude::jsonl::transcript_path(
      dir_.path() / "work", session_id_,
      claude::jsonl::HomeEnvironment{(dir_.path() / "config").string(), (dir_.path() / "home").string()});
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::filesystem::exists(*path)) << *path;
  auto lines = claude::jsonl::read_jsonl_lines(*path);
  ASSERT_TRUE(lines) << lines.error().full();
  EXPECT_EQ(lines.value().end, std::filesystem::file_size(*path));

  TempDir store_dir;
  auto log = store::connect_and_migrate(support::new_uuid_v4(), store_dir.path() / "log.db").value();
  auto outcome = import_records(*log, lines.value().records, {}, /*live=*/false);
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_GT(outcome.value().appended, 0u);
  const auto imported = log->events_from(1).value();
  const std::vector<std::string> steps = conversation(effective_events(imported));
  // The fake server numbers its tool calls; "#" stands for that number.
  std::vector<std::string> expected = {
      R"(user "say hello")",
      "assistant text:hello",
      R"(user "please ZQ_WRITE_FILE")",
      "assistant tool_use:Bash",
      "result toolu_write_#",
      "assistant text:done",
      R"(user "please ZQ_SUBAGENT")",
      "assistant tool_use:Agent",
      "result toolu_task_#",
      "assistant text:done",
      "assistant text:hello",  // the answer to the sub-agent's notification
  };
  for (int miss = 0; miss < sub_agent_misses; ++miss) {
    const auto asked = std::find(expected.begin(), expected.end(), R"(user "please ZQ_SUBAGENT")");
    expected.insert(asked, {R"(user "please ZQ_SUBAGENT")", "assistant text:hello"});
  }
  ASSERT_EQ(steps.size(), expected.size()) << ::testing::PrintToString(steps);
  std::string sub_agent_call;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto number = expected[i].find('#');
    if (number == std::string::npos) {
      EXPECT_EQ(steps[i], expected[i]);
      continue;
    }
    EXPECT_EQ(steps[i].substr(0, number), expected[i].substr(0, number));
    if (expected[i].starts_with("result toolu_task_")) sub_agent_call = steps[i].substr(std::string("result ").size());
  }
  for (const auto& event : imported) EXPECT_FALSE(event.stream) << "a poll leaves side chains alone";

  auto page_before = transcript::build_page(log->pool(), log->effective_ranges().value(), std::nullopt, 1000);
  ASSERT_TRUE(page_before);

  auto page = rebuild_from_transcript(std::nullopt, *log, *path);
  ASSERT_TRUE(page) << page.error().full();
  EXPECT_EQ(page.value().generation_start, imported.back().seq + 1);
  EXPECT_EQ(page.value().dropped, 0u);
  const auto after = log->events_from(1).value();
  ASSERT_EQ(after.size(), imported.size() + 1 + page.value().events);
  for (std::size_t i = 0; i < imported.size(); ++i) EXPECT_EQ(after[i], imported[i]) << "old event " << i;

  // The rebuild reads the sub-agent's own transcript: its answer joins the
  // log on the stream of the call that started it; the main conversation
  // stays as it was.
  std::vector<LogEvent> main_chain, side_chain;
  for (auto& event : effective_events(after)) (event.stream ? side_chain : main_chain).push_back(std::move(event));
  EXPECT_EQ(conversation(main_chain), steps);
  ASSERT_FALSE(sub_agent_call.empty());
  EXPECT_EQ(conversation(side_chain), std::vector<std::string>{"assistant text:hello"});
  for (const auto& event : side_chain) EXPECT_EQ(event.stream, sub_agent_call);

  auto page_after = transcript::build_page(log->pool(), log->effective_ranges().value(), std::nullopt, 1000);
  ASSERT_TRUE(page_after);
  const auto main_payloads = [](const EventsPage& shown) {
    std::vector<EventPayload> payloads;
    for (const auto& event : shown.events) {
      if (!event.stream) payloads.push_back(event.payload);
    }
    return payloads;
  };
  EXPECT_EQ(main_payloads(page_after.value()), main_payloads(page_before.value()));
}

}  // namespace
}  // namespace session_log::import
