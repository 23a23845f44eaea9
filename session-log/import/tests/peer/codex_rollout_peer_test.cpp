// The real `codex app-server`, offline against the fake Responses server:
// two turns (one runs a command), a thread revert of the second, then a
// resume in a second process with one more turn. The rollout files codex
// wrote (one segment per process) are imported into an empty log, and
// imported again. DZ_KEEP_ROLLOUTS names a folder to copy the rollout files to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_peer_fixture.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "codex-agent-sdk/tests/peer/fake_responses.hpp"
#include "session-log/import/rollout_import.hpp"

namespace session_log::import {
namespace {

using namespace codex_test;
using codex::AppServer;
using codex::ServerNotification;
using codex::ServerRequest;
using codex_peer::FakeResponsesServer;
using codex_peer::model_answer;

using codex_peer::kCodexPatience;

json exec_call(const std::string& call_id, const std::string& cmd) {
  return {{"type", "function_call"},         {"id", "fc_" + call_id},
          {"call_id", call_id},               {"name", "exec_command"},
          {"arguments", json{{"cmd", cmd}}.dump()}, {"status", "completed"}};
}

json assistant(const std::string& id, const std::string& text) {
  return {{"type", "message"},
          {"id", id},
          {"role", "assistant"},
          {"status", "completed"},
          {"content",
           json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
}

class CodexRolloutPeer : public codex_peer::CodexPeerFixture {
 protected:
  // Starts a turn and answers approvals until it completes; its id.
  std::string turn(AppServer& server, const std::string& thread_id, const std::string& text) {
    json input = json::array({{{"type", "text"}, {"text", text}, {"text_elements", json::array()}}});
    auto started = request(server, "turn/start", {{"threadId", thread_id}, {"input", input}});
    bool completed = false;
    auto consume = [&]() -> asio::awaitable<bool> {
      while (!completed) {
        auto message = co_await support::within(kCodexPatience, server.incoming.next());
        if (!message || !*message) co_return false;
        if (auto* note = std::get_if<ServerNotification>(&**message)) {
          if (note->method == "turn/completed") completed = true;
          continue;
        }
        auto& asked = std::get<ServerRequest>(**message);
        json decision = {{"decision", "accept"}};
        if (!co_await server.client.respond(asked.id, decision)) co_return false;
      }
      co_return true;
    };
    if (!run(io, consume, 3 * kCodexPatience)) throw std::runtime_error("a turn did not complete");
    return started.at("turn").at("id").get<std::string>();
  }

  void initialize(AppServer& server) {
    request(server, "initialize",
            {{"clientInfo", {{"name", "fernhollow-test"}, {"version", "0"}}},
             {"capabilities", {{"experimentalApi", true}}}});
  }

  // Every rollout file codex wrote, oldest segment first.
  std::vector<fs::path> rollout_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(home->path() / "codex/sessions")) {
      if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  support::Result<ImportSummary> import_files(SessionLog& log, const std::vector<fs::path>& files) {
    ImportSummary total;
    for (const auto& file : files) {
      const std::string text = read_file(file);
      const auto lines = read_rollout_lines_at(text, 0, file.string());
      TRY(auto summary, import_rollout_lines(log, lines, false));
      total.appended += summary.appended;
      total.rollbacks += summary.rollbacks;
      total.skipped += summary.skipped;
      total.reconciled += summary.reconciled;
    }
    return total;
  }
};

TEST_F(CodexRolloutPeer, TurnsACommandARevertAndAResumeImportOnce) {
  FakeResponsesServer model({
      model_answer("resp_1", {exec_call("call_echo", "echo peer-ran")}),
      model_answer("resp_2", {assistant("msg_first", "First answer.")}),
      model_answer("resp_3", {assistant("msg_second", "Second answer.")}),
      model_answer("resp_4", {assistant("msg_third", "Third answer.")}),
  });
  write_config(model.port());

  std::string thread_id;
  {
    auto server = spawn_codex();
    initialize(server);
    auto thread = request(server, "thread/start", {{"cwd", (home->path() / "work").string()}});
    thread_id = thread.at("thread").at("id").get<std::string>();
    turn(server, thread_id, "first question");
    const std::string second = turn(server, thread_id, "second question");
    request(server, "thread/revert", {{"threadId", thread_id}, {"beforeTurnId", second}});
    drain(io, 500ms);
  }
  {
    auto server = spawn_codex();
    initialize(server);
    request(server, "thread/resume", {{"threadId", thread_id}});
    turn(server, thread_id, "third question");
    drain(io, 500ms);
  }

  // The revert took effect upstream: the last turn's request no longer
  // carries the second question.
  auto bodies = model.requests();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[2].dump().find("second question"), std::string::npos);
  EXPECT_EQ(bodies[3].dump().find("second question"), std::string::npos);
  const auto files = rollout_files();
  ASSERT_GE(files.size(), 2u) << "a resumed process writes a segment of its own";
  if (const char* keep = std::getenv("DZ_KEEP_ROLLOUTS")) {
    for (const auto& file : files) fs::copy_file(file, fs::path(keep) / file.filename(), fs::copy_options::overwrite_existing);
  }

  auto log = store::open_scratch(support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value()).value();
  auto first = import_files(*log, files);
  ASSERT_TRUE(first) << first.error().full();
  // codex 0.171 writes no `thread_rolled_back` line for a `thread/revert`,
  // in neither segment: the rollout files alone cannot tell the import that
  // the second turn was cut. (A session the daemon drives records its own
  // rollback when the revert succeeds.) Should a later codex write one, this
  // test fails here and the story below gains its rollback.
  EXPECT_EQ(first.value().rollbacks, 0u);

  // The conversation, in order: what each event says.
  std::vector<std::string> story;
  std::map<std::string, int> users;
  std::int64_t first_turn_end = 0;
  std::int64_t rollback_to = -1;
  const auto events = log->events_from(1).value();
  for (const auto& event : events) {
    const auto& p = event.payload;
    if (const auto* user = p.get_if<EventPayload::UserMessage>()) {
      story.push_back("user: " + user->content->get<std::string>());
      ++users[user->content->get<std::string>()];
    } else if (const auto* message = p.get_if<EventPayload::AssistantMessage>()) {
      for (const auto& block : *message->content) {
        if (block.value("type", "") == "text") story.push_back("assistant: " + block.value("text", ""));
        if (block.value("type", "") == "tool_use") {
          story.push_back("tool_use: " + block.value("name", "") + " " +
                          block["input"].value("command", ""));
        }
      }
    } else if (const auto* result = p.get_if<EventPayload::ToolResult>()) {
      story.push_back(std::string("tool_result: ") +
                      (result->output.find("peer-ran") != std::string::npos ? "peer-ran" : result->output));
    } else if (p.is<EventPayload::TurnCompleted>()) {
      story.push_back("turn_completed");
      if (first_turn_end == 0) first_turn_end = event.seq;
    } else if (const auto* rollback = p.get_if<EventPayload::Rollback>()) {
      story.push_back("rollback");
      rollback_to = rollback->to_seq;
    }
  }
  std::string told;
  for (const auto& line : story) told += line + "\n";
  EXPECT_EQ(told,
            "user: first question\n"
            "tool_use: Bash echo peer-ran\n"
            "tool_result: peer-ran\n"
            "assistant: First answer.\n"
            "turn_completed\n"
            "user: second question\n"
            "assistant: Second answer.\n"
            "turn_completed\n"
            "user: third question\n"
            "assistant: Third answer.\n"
            "turn_completed\n");
  EXPECT_EQ(rollback_to, -1);
  EXPECT_GT(first_turn_end, 0);
  // The command ran once and its two records (the response item and the
  // completed command item) made one tool use and one result.
  for (const auto& [text, count] : users) EXPECT_EQ(count, 1) << text;

  // Everything again: nothing more.
  auto again = import_files(*log, files);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again.value().appended, 0u);
  EXPECT_EQ(again.value().rollbacks, 0u);
  EXPECT_EQ(log->events_from(1).value().size(), events.size());
}

}  // namespace
}  // namespace session_log::import
