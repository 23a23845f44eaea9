// The engine with a live real claude and a live real codex, offline against
// fake model servers: a clean shutdown leaves no agent process behind and
// both session logs intact, an engine opened again on the same store resumes
// both sessions with their history, and a codex session's requests and model
// listing reach its app-server.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "claude-agent-sdk/process.hpp"
#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "fake_responses.hpp"
#include "job/tests/helpers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/log_reads.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/idle_reap.hpp"
#include "session-engine/engine/tests/peer/real_agents.hpp"
#include "session-engine/engine/tests/send_message.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/eventually.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"
#include "support/db/connection.hpp"
#include "support/db/tests/integrity.hpp"
#include "session-engine/tests/content_text.hpp"
#include "support/deadline.hpp"
#include "support/tests/run_bounded.hpp"

namespace engine_peer_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
using engine::Driver;
using session_engine::testing::eventually;
using session_engine::testing::expect_all_gone;
using session_engine::testing::processes_in;
using HandlePtr = std::shared_ptr<engine::SessionHandle>;
using session_log::EventPayload;

using support::db::testing::integrity;

using session_engine::testing::text_of;

// The session's conversation as its transcript pages it: "user: …" and
// "assistant: …", in order.
awaitable<std::vector<std::string>> conversation(engine::SessionHandle& handle) {
  std::vector<std::string> lines;
  auto indexing = engine::effective_ranges(handle);
  auto index = co_await std::move(indexing);
  EXPECT_TRUE(index.has_value()) << index.error().full();
  if (!index) co_return lines;
  auto paging = engine::transcript_page(handle, std::nullopt, std::move(index).value(), 500);
  auto page = co_await std::move(paging);
  EXPECT_TRUE(page.has_value()) << page.error().full();
  if (!page) co_return lines;
  for (const auto& event : page.value().events) {
    if (const auto* user = event.payload.get_if<EventPayload::UserMessage>()) {
      lines.push_back("user: " + text_of(user->content));
    } else if (const auto* said = event.payload.get_if<EventPayload::AssistantMessage>()) {
      if (auto text = text_of(said->content); !text.empty()) lines.push_back("assistant: " + text);
    }
  }
  co_return lines;
}

// Whether a turn has ended in the session's log after the event `seq`.
bool turn_ended_after(const engine::SessionHandle& handle, std::int64_t seq) {
  auto events = handle.log()->events_from(seq + 1);
  if (!events) return false;
  for (const auto& event : events.value()) {
    if (event.payload.get_if<EventPayload::TurnCompleted>() != nullptr) return true;
  }
  return false;
}

// Sends `text` and waits until the turn it opened has ended. (Not a count of
// ended turns: a thread's earlier turns, taken from its rollout as codex
// starts, end in the log too.)
awaitable<void> run_turn(engine::SessionHandle& handle, std::string text) {
  auto sending = engine_test::send_message(handle, text);
  auto sent = co_await std::move(sending);
  EXPECT_TRUE(sent.has_value()) << text << ": " << sent.error().full();
  if (!sent) co_return;
  const std::int64_t seq = sent.value().seq;
  const bool ended = co_await eventually([&] { return turn_ended_after(handle, seq); },
                                         codex_peer::kCodexPatience);
  EXPECT_TRUE(ended) << "the turn of \"" << text << "\" never ended";
}

// The JSON-lines files under `dir` that hold every one of `texts`.
std::vector<std::filesystem::path> files_holding(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& texts) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    bool all = true;
    for (const auto& text : texts) all = all && content.find(text) != std::string::npos;
    if (all) out.push_back(entry.path());
  }
  return out;
}

class EnginePeer : public session_engine::testing::RealAgentsTest {
 protected:
  // The turn run elsewhere, then one turn through each engine.
  EnginePeer()
      : RealAgentsTest({
            codex_peer::model_answer("resp_1", {codex_peer::assistant_message("msg_1", "Hello.")}),
            codex_peer::model_answer("resp_2", {codex_peer::assistant_message("msg_2", "Noted.")}),
            codex_peer::model_answer("resp_3",
                                     {codex_peer::assistant_message("msg_3", "Still here.")}),
        }) {}

  // One request to an app server of the test's own; codex's answer, its
  // error included.
  using OwnAsk = std::function<support::Result<json>(const std::string&, json)>;

  // Runs `body` beside a codex of the test's own in the same codex home, as
  // another client of codex (or a previous daemon) would.
  void with_own_codex(
      const std::function<void(boost::asio::io_context&, codex::AppServer&, const OwnAsk&)>& body) {
    boost::asio::io_context io;
    auto server = codex_peer::spawn_in_home(io, codex_, home_->path());
    OwnAsk ask = [&](const std::string& method, json params) -> support::Result<json> {
      auto reply = codex_test::run(
          io,
          [&] {
            return codex_test::bounded_request(server.client, method, params,
                                               codex_peer::kCodexPatience);
          },
          codex_peer::kCodexPatience + 5s);
      if (!reply) throw std::runtime_error(method + " was not answered");
      return std::move(*reply);
    };
    auto initialized = ask("initialize", {{"clientInfo", {{"name", "test"}, {"version", "0"}}},
                                          {"capabilities", {{"experimentalApi", true}}}});
    if (!initialized) throw std::runtime_error("initialize: " + initialized.error().full());
    body(io, server, ask);
  }

  // Runs one turn on a new thread with a codex of the test's own, as a
  // previous daemon would have; gives the thread's id.
  std::string run_turn_elsewhere() {
    std::string thread_id;
    with_own_codex([&](boost::asio::io_context& io, codex::AppServer& server, const OwnAsk& ask) {
      auto thread = ask("thread/start", {{"cwd", codex_work().string()}});
      if (!thread) throw std::runtime_error("thread/start: " + thread.error().full());
      thread_id = thread.value().at("thread").at("id").get<std::string>();
      json input = json::array(
          {{{"type", "text"}, {"text", "Say hello."}, {"text_elements", json::array()}}});
      auto started = ask("turn/start", {{"threadId", thread_id}, {"input", input}});
      if (!started) throw std::runtime_error("turn/start: " + started.error().full());
      auto completed = codex_test::run(
          io,
          [&]() -> boost::asio::awaitable<bool> {
            for (;;) {
              auto message =
                  co_await support::within(codex_peer::kCodexPatience, server.incoming.next());
              if (!message || !*message) co_return false;
              auto* note = std::get_if<codex::ServerNotification>(&**message);
              if (note != nullptr && note->method == "turn/completed") co_return true;
            }
          },
          codex_peer::kCodexPatience + 5s);
      EXPECT_TRUE(completed) << "the turn never completed";
    });
    return thread_id;
  }
};

TEST_F(EnginePeer, ShutdownEndsBothAgentsKeepsBothLogsAndTheSessionsResume) {
  // Each session's conversation after its turn through the first engine, and
  // after one more through the second.
  const std::vector<std::string> claude_first = {"user: First claude message", "assistant: hello"};
  const std::vector<std::string> claude_both = {"user: First claude message", "assistant: hello",
                                                "user: Second claude message", "assistant: hello"};
  // The codex thread's turn run elsewhere comes first: it is taken from the
  // thread's rollout as codex starts on it, before the daemon's own turn.
  const std::vector<std::string> codex_first = {"user: Say hello.", "assistant: Hello.",
                                                "user: First codex message", "assistant: Noted."};
  const std::vector<std::string> codex_both = {"user: Say hello.", "assistant: Hello.",
                                               "user: First codex message", "assistant: Noted.",
                                               "user: Second codex message",
                                               "assistant: Still here."};
  const auto claude_id = support::new_uuid_v7();
  const auto codex_id = support::new_uuid_v7();
  const std::string thread = run_turn_elsewhere();
  std::set<int> running;
  std::optional<std::string> codex_thread;
  std::optional<std::string> claude_conversation;
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const std::optional<std::string> fake = "fake";
    auto opening_claude =
        engine.open_session(claude_id, claude_work(), claude_options(), fake, Driver::claude);
    auto claude_session = co_await std::move(opening_claude);
    CO_ASSERT_TRUE(claude_session.has_value());
    // The codex session was left by an earlier daemon on a thread with a turn
    // that its log never took.
    session_log::OpenSession earlier{
        .id = codex_id, .cwd = codex_work().string(), .driver = "codex"};
    CO_ASSERT_TRUE(
        session_log::catalog::upsert_open_session(*engine.catalog(), earlier).has_value());
    CO_ASSERT_TRUE(session_log::catalog::set_claude_session_id(*engine.catalog(), codex_id, thread)
                       .has_value());
    auto attaching_codex = engine.attach(codex_id, claude::ClaudeOptions{});
    auto codex_attached = co_await std::move(attaching_codex);
    CO_ASSERT_TRUE(codex_attached.has_value() && codex_attached.value().has_value());
    HandlePtr codex_handle = *codex_attached.value();
    HandlePtr claude_handle = claude_session.value();

    // A turn in each, so that each has a history to resume.
    co_await run_turn(*claude_handle, "First claude message");
    co_await run_turn(*codex_handle, "First codex message");
    EXPECT_EQ(co_await conversation(*claude_handle), claude_first);
    EXPECT_EQ(co_await conversation(*codex_handle), codex_first);

    for (const auto& handle : {claude_handle, codex_handle}) {
      auto started = co_await handle->ensure_started();
      EXPECT_TRUE(started.has_value()) << started.error().full();
      EXPECT_TRUE(handle->process_alive());
    }
    for (const auto& dir : {claude_work(), codex_work()}) {
      auto seen = processes_in(dir);
      EXPECT_FALSE(seen.empty()) << "no agent process was seen in " << dir;
      running.insert(seen.begin(), seen.end());
    }
    auto row = session_log::catalog::session(*engine.catalog(), codex_id);
    if (row && row.value()) codex_thread = row.value()->claude_session_id;
    auto claude_row = session_log::catalog::session(*engine.catalog(), claude_id);
    if (claude_row && claude_row.value()) claude_conversation = claude_row.value()->claude_session_id;
  });

  // Every process of both agents has ended (reaped or not) once the engine is down.
  expect_all_gone(running);
  for (const auto& id : {claude_id, codex_id}) {
    EXPECT_EQ(integrity(store() / (id.to_string() + ".db")), "ok") << id;
  }
  EXPECT_EQ(codex_thread, thread) << "the first engine did not resume the stored thread";
  ASSERT_TRUE(claude_conversation.has_value()) << "claude's session id was never stored";

  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto attaching_claude = engine.attach(claude_id, claude_options());
    auto claude_session = co_await std::move(attaching_claude);
    CO_ASSERT_TRUE(claude_session.has_value() && claude_session.value().has_value());
    HandlePtr claude_handle = *claude_session.value();
    EXPECT_EQ(claude_handle->driver(), Driver::claude);
    auto attaching_codex = engine.attach(codex_id, claude::ClaudeOptions{});
    auto codex_session = co_await std::move(attaching_codex);
    CO_ASSERT_TRUE(codex_session.has_value() && codex_session.value().has_value());
    HandlePtr codex_handle = *codex_session.value();
    EXPECT_EQ(codex_handle->driver(), Driver::codex);

    // The history is there before either agent runs again.
    EXPECT_EQ(co_await conversation(*claude_handle), claude_first);
    EXPECT_EQ(co_await conversation(*codex_handle), codex_first);

    // A further turn continues it.
    co_await run_turn(*claude_handle, "Second claude message");
    co_await run_turn(*codex_handle, "Second codex message");
    EXPECT_EQ(co_await conversation(*claude_handle), claude_both);
    EXPECT_EQ(co_await conversation(*codex_handle), codex_both);

    // Both agents went on with the conversation they had rather than a new one.
    auto row = session_log::catalog::session(*engine.catalog(), codex_id);
    CO_ASSERT_TRUE(row.has_value() && row.value().has_value());
    EXPECT_EQ(row.value()->claude_session_id, codex_thread);
    auto claude_row = session_log::catalog::session(*engine.catalog(), claude_id);
    CO_ASSERT_TRUE(claude_row.has_value() && claude_row.value().has_value());
    EXPECT_EQ(claude_row.value()->provider, "fake");
    EXPECT_EQ(claude_row.value()->claude_session_id, claude_conversation);
  });

  // codex was sent the whole thread with the last turn: the turn run
  // elsewhere and the first engine's.
  const auto bodies = responses_.requests();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string last = bodies.back().dump();
  for (const char* earlier : {"Say hello.", "First codex message", "Noted.", "Second codex message"}) {
    EXPECT_NE(last.find(earlier), std::string::npos) << earlier;
  }
  // claude kept both turns in the transcript of the one conversation.
  EXPECT_EQ(files_holding(claude_config_dir(), {"First claude message", "Second claude message",
                                                *claude_conversation})
                .size(),
            1u);
}

TEST_F(EnginePeer, AnIdleClaudeIsReapedAndItsNextMessageContinuesTheConversation) {
  const auto id = support::new_uuid_v7();
  std::set<int> reaped_processes;
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const std::optional<std::string> fake = "fake";
    auto opening = engine.open_session(id, claude_work(), claude_options(), fake, Driver::claude);
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    HandlePtr handle = opened.value();
    co_await run_turn(*handle, "First claude message");
    CO_ASSERT_TRUE(handle->process_alive());
    auto seen = processes_in(claude_work());
    EXPECT_FALSE(seen.empty());
    reaped_processes.insert(seen.begin(), seen.end());
    auto conversation_before = session_log::catalog::session(*engine.catalog(), id);

    // Idle past a threshold of zero: its process group goes, the session stays open.
    auto sweeping = engine.reap_idle(support::Duration{});
    const engine::ReapReport report = co_await std::move(sweeping);
    EXPECT_EQ(report.reaped, 1u);
    EXPECT_FALSE(handle->process_alive());
    EXPECT_EQ(engine.open_count(), 1u);
    expect_all_gone(reaped_processes);

    // The next message starts a new process on the same conversation.
    co_await run_turn(*handle, "Second claude message");
    EXPECT_TRUE(handle->process_alive());
    const std::vector<std::string> both = {"user: First claude message", "assistant: hello",
                                           "user: Second claude message", "assistant: hello"};
    EXPECT_EQ(co_await conversation(*handle), both);
    auto conversation_after = session_log::catalog::session(*engine.catalog(), id);
    CO_ASSERT_TRUE(conversation_before && conversation_before.value() && conversation_after &&
                   conversation_after.value());
    EXPECT_EQ(conversation_after.value()->claude_session_id, conversation_before.value()->claude_session_id);
  });
}

TEST_F(EnginePeer, ACodexSessionsRequestsAndModelListingReachItsAppServer) {
  json own_models;
  std::string own_refusal;
  const std::string unknown_thread = "00000000-0000-4000-8000-000000000000";
  with_own_codex([&](boost::asio::io_context&, codex::AppServer&, const OwnAsk& ask) {
    auto listed = ask("model/list", json::object());
    ASSERT_TRUE(listed.has_value()) << listed.error().full();
    own_models = listed.value().at("data");
    auto refused = ask("thread/read", {{"threadId", unknown_thread}});
    ASSERT_FALSE(refused.has_value());
    own_refusal = refused.error().full();
  });
  ASSERT_FALSE(own_models.empty());

  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto opening = engine.open_session(support::new_uuid_v7(), codex_work(),
                                       claude::ClaudeOptions{}, std::nullopt, Driver::codex);
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    HandlePtr handle = opened.value();

    // The listing starts codex; one entry per model codex offers and does
    // not hide, in codex's order, each in the listing's own shape.
    auto listing = engine::list_models(*handle);
    auto listed = co_await std::move(listing);
    CO_ASSERT_TRUE(listed.has_value());
    const json& entries = listed.value();
    CO_ASSERT_TRUE(entries.is_array());
    std::vector<json> offered;
    for (const auto& model : own_models) {
      if (model.value("hidden", false) != true) offered.push_back(model);
    }
    CO_ASSERT_TRUE(entries.size() == offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i) {
      const json& entry = entries[i];
      const json& model = offered[i];
      std::set<std::string> keys;
      for (const auto& [key, value] : entry.items()) keys.insert(key);
      EXPECT_EQ(keys, (std::set<std::string>{"value", "displayName", "description",
                                             "inputModalities", "reasoningEfforts",
                                             "defaultReasoningEffort"}))
          << entry;
      EXPECT_EQ(entry["value"], model["model"]);
      EXPECT_EQ(entry["displayName"], model["displayName"]);
      EXPECT_EQ(entry["description"], model["description"]);
      EXPECT_EQ(entry["inputModalities"], model["inputModalities"]);
      EXPECT_EQ(entry["defaultReasoningEffort"], model["defaultReasoningEffort"]);
      json efforts = json::array();
      for (const auto& option : model["supportedReasoningEfforts"]) {
        efforts.push_back(option["reasoningEffort"]);
      }
      EXPECT_EQ(entry["reasoningEfforts"], efforts) << entry;
    }

    // A null thread id is the session's thread; the other member goes as it is.
    auto row = session_log::catalog::session(*engine.catalog(), handle->id());
    CO_ASSERT_TRUE(row.has_value() && row.value().has_value());
    const auto thread = row.value()->claude_session_id;
    CO_ASSERT_TRUE(thread.has_value());
    auto reading = engine::codex_rpc(*handle, "thread/read",
                                     {{"threadId", nullptr}, {"includeTurns", false}});
    auto read = co_await std::move(reading);
    CO_ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read.value()["thread"]["id"], *thread) << read.value();

    // codex's refusal comes back with its own text after the method's name.
    auto refusing = engine::codex_rpc(*handle, "thread/read", {{"threadId", unknown_thread}});
    auto refused = co_await std::move(refusing);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().full(), "codex thread/read: " + own_refusal);
  });
}

}  // namespace
}  // namespace engine_peer_test
