// The real `codex app-server` recorded live the way a session does it: every
// notification through the transcoder and the live tracker into the log, the
// user's messages appended before their turn starts, each turn end mapped to
// its "codex-turn-completed:" identity. The rollout file codex wrote is then
// imported with live reconciling on: it must add nothing that was recorded
// live, and a second import adds nothing either.

#include <cstdlib>
#include <map>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_peer_fixture.hpp"
#include "fake_responses.hpp"
#include "codex_home.hpp"
#include "session-engine/transcode/transcoder.hpp"
#include "session-engine/transcode/turn_input.hpp"
#include "session-log/import/rollout_import.hpp"
#include "session-log/import/tracker.hpp"

namespace {

using namespace codex_test;
using codex::AppServer;
using codex::ServerNotification;
using codex::ServerRequest;
using codex_peer::FakeResponsesServer;
using codex_peer::model_answer;
using session_engine::transcode::CodexTranscoder;
using session_log::EventBatch;
using session_log::EventPayload;
using session_log::SessionLog;
using session_log::import::Tracker;

using codex_peer::kCodexPatience;

json exec_call(const std::string& call_id, const std::string& cmd) {
  return {{"type", "function_call"},
          {"id", "fc_" + call_id},
          {"call_id", call_id},
          {"name", "exec_command"},
          {"arguments", json{{"cmd", cmd}}.dump()},
          {"status", "completed"}};
}

json assistant(const std::string& id, const std::string& text) {
  return {{"type", "message"},
          {"id", id},
          {"role", "assistant"},
          {"status", "completed"},
          {"content",
           json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
}

using codex_peer::accept_decision;

// The live path of one session: transcoder, tracker, log.
struct LiveRecorder {
  CodexTranscoder transcoder;
  Tracker tracker;
  SessionLog& log;
  std::vector<std::string> failures;

  // Ingests transcoded events as one batch, as the harness does; a turn end
  // carries its identity.
  void ingest(const session_engine::transcode::Events& objects,
              std::optional<std::string> identity = std::nullopt) {
    EventBatch batch;
    for (const auto& event : session_engine::transcode::events(objects)) {
      for (auto& pending : tracker.track_event(event)) batch.events.push_back(std::move(pending));
    }
    if (batch.events.empty()) return;
    if (identity) batch.jsonl_uuid = *identity;
    auto appended = log.append_batch(std::move(batch));
    if (!appended) failures.push_back(appended.error().full());
  }
};

class CodexLiveImportPeer : public codex_peer::CodexPeerFixture {
 protected:
  // The user's message goes into the log first, then the turn runs with
  // every message codex sends recorded live.
  void turn(AppServer& server, LiveRecorder& live, const std::string& thread_id,
            const std::string& text) {
    auto sent = live.log.append(std::nullopt, EventPayload::UserMessage{.content = text});
    ASSERT_TRUE(sent) << sent.error().full();
    json input = json::array({{{"type", "text"}, {"text", text}, {"text_elements", json::array()}}});
    request(server, "turn/start", {{"threadId", thread_id}, {"input", input}});
    auto consume = [&]() -> asio::awaitable<bool> {
      for (;;) {
        auto message = co_await support::within(kCodexPatience, server.incoming.next());
        if (!message || !*message) co_return false;
        if (auto* note = std::get_if<ServerNotification>(&**message)) {
          std::optional<std::string> identity;
          if (note->method == "turn/completed") {
            identity = "codex-turn-completed:" + note->params["turn"].value("id", "");
          }
          live.ingest(live.transcoder.notification(note->method, note->params), identity);
          if (note->method == "turn/completed") co_return true;
          continue;
        }
        auto& asked = std::get<ServerRequest>(**message);
        live.ingest(live.transcoder.server_request(asked.id, asked.method, asked.params));
        json decision = accept_decision();
        if (!co_await server.client.respond(asked.id, std::move(decision))) co_return false;
      }
    };
    ASSERT_TRUE(run(io, consume, 3 * kCodexPatience)) << "a turn did not complete";
  }
};

TEST_F(CodexLiveImportPeer, TheRolloutAddsNothingToWhatWasRecordedLive) {
  FakeResponsesServer model({
      model_answer("resp_1", {exec_call("call_echo", "echo peer-ran")}),
      model_answer("resp_2", {assistant("msg_first", "First answer.")}),
      model_answer("resp_3", {assistant("msg_second", "Second answer.")}),
  });
  write_config(model.port());
  auto log = session_log::store::open_scratch(
                 support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value())
                 .value();

  auto server = spawn_codex();
  request(server, "initialize",
          {{"clientInfo", {{"name", "fernhollow-test"}, {"version", "0"}}},
           {"capabilities", {{"experimentalApi", true}}}});
  const std::string work = (home->path() / "work").string();
  auto thread = request(server, "thread/start", {{"cwd", work}});
  const auto thread_id = thread.at("thread").at("id").get<std::string>();

  LiveRecorder live{CodexTranscoder(thread_id, "gpt-fake"), Tracker{}, *log, {}};
  live.ingest({session_engine::transcode::synthetic_system_init(live.transcoder, work)});
  turn(server, live, thread_id, "first question");
  turn(server, live, thread_id, "second question");
  drain(io, 500ms);
  EXPECT_TRUE(live.failures.empty()) << live.failures.front();

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(home->path() / "codex/sessions")) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const auto recorded_live = log->events_from(1).value();
  std::string live_text;
  std::map<std::string, int> live_kinds;
  for (const auto& event : recorded_live) {
    live_text += std::string(event.payload.tag()) + " ";
    ++live_kinds[std::string(event.payload.tag())];
  }
  // What the live path recorded: the conversation the rollout also holds.
  EXPECT_EQ(live_kinds["session_init"], 1) << live_text;
  EXPECT_EQ(live_kinds["user_message"], 2) << live_text;
  EXPECT_EQ(live_kinds["tool_result"], 1) << live_text;
  EXPECT_EQ(live_kinds["turn_completed"], 2) << live_text;
  EXPECT_GE(live_kinds["assistant_message"], 3) << live_text;

  const std::string text = read_file(files[0]);
  const auto lines = session_log::import::read_rollout_lines_at(text, 0, files[0].string());
  auto summary = session_log::import::import_rollout_lines(*log, lines, /*reconcile_live=*/true);
  ASSERT_TRUE(summary) << summary.error().full();
  EXPECT_EQ(summary.value().appended, 0u) << "recorded live: " << live_text;
  // The two user messages, the command's use and result, and both answers.
  EXPECT_GE(summary.value().reconciled, 6u) << summary.value().reconciled;
  EXPECT_EQ(log->events_from(1).value().size(), recorded_live.size());

  auto again = session_log::import::import_rollout_lines(*log, lines, /*reconcile_live=*/true);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again.value().appended, 0u);
  EXPECT_EQ(log->events_from(1).value().size(), recorded_live.size());
}

}  // namespace
