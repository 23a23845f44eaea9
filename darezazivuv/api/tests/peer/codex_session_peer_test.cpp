// A session of the real codex app-server driven end to end over real HTTP
// on 127.0.0.1, offline against the fake Responses server: created, listed
// and read; uploads and a pasted image offered by path; a shell command approved through the approvals endpoint; a slow
// turn followed across a cut connection and another one interrupted; a
// rollback, a model switch, a restart, the refused reimport and the delete.
// Every POST carries an idempotency key; one sent twice is answered from the
// record and reaches the session once.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/peer/peer_http.hpp"
#include "darezazivuv/api/tests/serve_over_http.hpp"
#include "darezazivuv/http/server.hpp"
#include "fake_responses.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/tests/run_bounded.hpp"
#include "support/watch.hpp"

namespace codex_session_peer_test {
namespace {

using nlohmann::json;
using peer_http::exchange;
using peer_http::EventStream;
using peer_http::post;
namespace http = darezazivuv::http;
namespace engine = session_engine::engine;
using codex_peer::kCodexPatience;

// The header line that names a request's idempotency key.
std::string keyed(const std::string& key) { return "Idempotency-Key: " + key + "\r\n"; }

json parsed(const std::string& body) { return json::parse(body, nullptr, false); }

// The payload of a logged event, as a history row or an answer carries it.
json payload_of(const json& event) {
  return event.is_object() ? event.value("payload", json::object()) : json::object();
}

// The user messages among `events` (a history answer, or a transcript
// page's events), each as its JSON text.
std::vector<std::string> user_texts(const json& events) {
  std::vector<std::string> out;
  if (!events.is_array()) return out;
  for (const auto& event : events) {
    if (payload_of(event).value("type", "") == "user_message") out.push_back(event.dump());
  }
  return out;
}

// The seqs of a history answer's events, in order.
std::vector<std::int64_t> seqs_of(const json& events) {
  std::vector<std::int64_t> out;
  if (!events.is_array()) return out;
  for (const auto& event : events) out.push_back(event.value("seq", std::int64_t{0}));
  return out;
}

bool any_holds(const std::vector<std::string>& texts, const std::string& wanted) {
  for (const auto& text : texts) {
    if (text.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// The files under `dir` whose name holds `id` (a session's database and its
// -wal and -shm companions).
std::vector<std::string> files_naming(const std::filesystem::path& dir, const std::string& id) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find(id) != std::string::npos &&
        (name.ends_with(".db") || name.ends_with("-wal") || name.ends_with("-shm"))) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

class CodexSessionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto codex = codex_peer::find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    codex_ = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home_.emplace("/var/tmp");
    std::filesystem::create_directories(work());
    variables_.emplace_back("HOME", home_->path().string());
    variables_.emplace_back("CODEX_HOME", (home_->path() / "codex").string());
    variables_.emplace_back("FAKE_OPENAI_API_KEY", "sk-fake");
    variables_.emplace_back("RUST_LOG", "warn");
  }

  std::filesystem::path work() const { return home_->path() / "work"; }
  std::filesystem::path store() const { return home_->path() / "store"; }

  // Serves the router of a real engine over the test's store on 127.0.0.1,
  // with codex answered by `script`, and runs `client` with the port on a
  // thread of its own.
  void serve(std::vector<codex_peer::Answer> script, std::function<void(std::uint16_t)> client) {
    responses_.emplace(std::move(script));
    codex_peer::write_fake_config(home_->path(), responses_->port());
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto opening = engine::Engine::open(io_.get_executor(), store());
      auto opened = co_await std::move(opening);
      CO_ASSERT_TRUE(opened.has_value());
      auto eng = std::shared_ptr<engine::Engine>(std::move(opened).value());
      eng->with_codex_bin(codex_);
      support::WatchSender<bool> shutdown(false);
      {
        auto serving = api_test::serve_over_http(
            std::make_shared<darezazivuv::api::Router>(eng, shutdown.subscribe()), client);
        co_await std::move(serving);
      }
      co_await eng->shutdown();
    };
    support::testing::spawn_checked(io_, task());
    support::testing::run_bounded(io_, 2, 4 * kCodexPatience);
  }

  // Creates a codex session in the work directory; its path, or empty.
  std::string create(std::uint16_t port) {
    const json body{{"cwd", work().string()}, {"driver", "codex"}};
    auto created = post(port, "/api/v1/sessions", body.dump(), "create");
    EXPECT_EQ(created.status, 200u) << created.body;
    const std::string id = parsed(created.body).value("session_id", "");
    return id.empty() ? std::string() : "/api/v1/sessions/" + id;
  }

  // Sends `text` as a message; the seq of the logged message, or 0.
  static std::int64_t send(std::uint16_t port, const std::string& session, const std::string& text,
                           const std::string& key) {
    auto sent = post(port, session + "/messages", json{{"text", text}}.dump(), key);
    EXPECT_EQ(sent.status, 200u) << sent.body;
    return parsed(sent.body).value("seq", std::int64_t{0});
  }

  // The session's whole log as the history endpoint serves it.
  static json history(std::uint16_t port, const std::string& session) {
    auto read = exchange(port, "GET", session + "/history?after_seq=0&limit=1000");
    EXPECT_EQ(read.status, 200u) << read.body;
    return parsed(read.body);
  }

  // Waits until `done` holds; false when it does not within the patience.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kCodexPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::filesystem::path codex_;
  std::optional<codex_test::TempDir> home_;
  std::list<session_engine::testing::ScopedEnv> variables_;
  std::optional<codex_peer::FakeResponsesServer> responses_;
  boost::asio::io_context io_;
};

TEST_F(CodexSessionPeer, ACreatedSessionIsListedReadAndRunsAnApprovedCommand) {
  using namespace codex_peer;
  std::string stream_text;
  serve(
      {
          // Asks to run a command outside the sandbox, which needs approval.
          model_answer("resp_1", {function_call("call_exec", "exec_command",
                                                {{"cmd", "echo approved-run"},
                                                 {"sandbox_permissions", "require_escalated"},
                                                 {"justification", "the test asks for it"}})}),
          model_answer("resp_2", {assistant_message("msg_1", "Ran it.")}),
          model_answer("resp_3", {assistant_message("msg_2", "Second answer.")}),
      },
      [&](std::uint16_t port) {
        const std::string session = create(port);
        ASSERT_FALSE(session.empty());
        const std::string id = session.substr(session.rfind('/') + 1);
        // The same create again is answered from the record.
        const json body{{"cwd", work().string()}, {"driver", "codex"}};
        auto again = post(port, "/api/v1/sessions", body.dump(), "create");
        EXPECT_EQ(again.status, 200u) << again.body;
        EXPECT_EQ(parsed(again.body).value("session_id", ""), id);
        EXPECT_EQ(again.headers["idempotency-replayed"], "true");

        auto listed = exchange(port, "GET", "/api/v1/sessions");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        json entry;
        for (const auto& row : parsed(listed.body)) {
          if (row.is_object() && row.value("id", "") == id) entry = row;
        }
        EXPECT_EQ(entry.value("open", false), true) << listed.body;
        EXPECT_EQ(entry.value("driver", ""), "codex") << listed.body;

        auto context = exchange(port, "GET", session + "/context");
        EXPECT_EQ(context.status, 200u) << context.body;
        EXPECT_EQ(context.body, "{}");
        auto models = exchange(port, "GET", session + "/models");
        EXPECT_EQ(models.status, 200u) << models.body;
        EXPECT_FALSE(parsed(models.body).is_discarded()) << models.body;

        EventStream stream(port, session + "/events?from_seq=1");
        EXPECT_GT(send(port, session, "Run the command.", "message-1"), 0);
        ASSERT_TRUE(stream.wait_for_log("approval_requested", kCodexPatience)) << stream.raw();
        const json asked = peer_http::log_payload(peer_http::logs_of(stream.frames(), "approval_requested").front());
        const std::string request_id = asked.value("request_id", "");
        EXPECT_FALSE(request_id.empty()) << asked.dump();
        EXPECT_NE(asked.dump().find("approved-run"), std::string::npos) << asked.dump();

        const std::string decision = json{{"request_id", request_id}, {"behavior", "allow"}}.dump();
        auto approved = post(port, session + "/approvals", decision, "approve-1");
        EXPECT_EQ(approved.status, 200u) << approved.body;
        EXPECT_EQ(payload_of(parsed(approved.body)).value("type", ""), "approval_decided") << approved.body;
        EXPECT_EQ(approved.headers.count("idempotency-replayed"), 0u);
        auto replayed = post(port, session + "/approvals", decision, "approve-1");
        EXPECT_EQ(replayed.status, 200u) << replayed.body;
        EXPECT_EQ(replayed.body, approved.body);
        EXPECT_EQ(replayed.headers["idempotency-replayed"], "true");

        ASSERT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience)) << stream.raw();
        // A message sent twice under one key is one message and one turn.
        const std::int64_t second = send(port, session, "Second question.", "message-2");
        EXPECT_EQ(send(port, session, "Second question.", "message-2"), second);
        ASSERT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience, 1)) << stream.raw();
        EXPECT_EQ(user_texts(history(port, session)).size(), 2u);
        stream_text = stream_reading::dechunk(stream.raw());
        EXPECT_EQ(peer_http::logs_of(stream.frames(), "approval_decided").size(), 1u) << stream_text;
        EXPECT_EQ(peer_http::logs_of(stream.frames(), "approval_requested").size(), 1u) << stream_text;
      });

  // The approved command ran, its output was logged and reached the model.
  EXPECT_NE(stream_text.find(R"("type":"tool_result")"), std::string::npos) << stream_text;
  EXPECT_NE(stream_text.find("Ran it."), std::string::npos) << stream_text;
  const auto bodies = responses_->requests();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].dump().find("approved-run"), std::string::npos) << bodies[1].dump();
  EXPECT_NE(bodies[2].dump().find("Second question."), std::string::npos);
}

// Uploads named in a message and a pasted PNG: each stored as an upload of
// the session and offered to the model by path; the turn followed on the
// event stream from the attach to its turn_completed; the uploaded PNG
// downloaded back as a blob.
TEST_F(CodexSessionPeer, UploadsAndAPastedImageAreOfferedByPathAndThePngComesBack) {
  using namespace codex_peer;
  std::string stream_text;
  std::string downloaded;
  serve({model_answer("resp_1", {assistant_message("msg_1", "Seen them all.")})}, [&](std::uint16_t port) {
    const std::string session = create(port);
    ASSERT_FALSE(session.empty());
    auto png = exchange(port, "POST", session + "/uploads?filename=dot.png", "application/octet-stream",
                        peer_http::kPng, keyed("upload-png"));
    auto md = exchange(port, "POST", session + "/uploads?filename=notes.md", "application/octet-stream",
                       "# Notes\n", keyed("upload-md"));
    EXPECT_EQ(png.status, 200u) << png.body;
    EXPECT_EQ(md.status, 200u) << md.body;
    const std::string png_blob = parsed(png.body).value("blob", "");

    EventStream stream(port, session + "/events?from_seq=1");
    ASSERT_TRUE(stream.wait_for_event("turn", kCodexPatience)) << stream.raw();
    const json pasted{
        {"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", support::base64_encode(peer_http::kPng)}}}};
    const json message{{"text", "Look at these"},
                       {"attachments", {pasted}},
                       {"uploads", {png_blob, parsed(md.body).value("blob", "")}}};
    auto sent = post(port, session + "/messages", message.dump(), "message-1");
    EXPECT_EQ(sent.status, 200u) << sent.body;
    EXPECT_TRUE(sent.body.starts_with(R"({"seq":)")) << sent.body;
    EXPECT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience)) << stream.raw();
    stream_text = stream_reading::dechunk(stream.raw());

    auto blob = exchange(port, "GET", "/api/v1/blobs/" + png_blob);
    EXPECT_EQ(blob.status, 200u) << blob.body;
    EXPECT_EQ(blob.headers["content-type"], "image/png");
    downloaded = blob.body;
  });

  EXPECT_NE(stream_text.find("dot.png (image/png, 67 bytes)"), std::string::npos) << stream_text;
  EXPECT_NE(stream_text.find("pasted.png (image/png, 67 bytes)"), std::string::npos) << stream_text;
  EXPECT_NE(stream_text.find("notes.md (text/markdown; charset=utf-8, 8 bytes)"), std::string::npos);
  EXPECT_NE(stream_text.find("Seen them all."), std::string::npos) << stream_text;
  const auto bodies = responses_->requests();
  ASSERT_EQ(bodies.size(), 1u);
  for (const char* listed : {"dot.png (image/png, 67 bytes)", "pasted.png (image/png, 67 bytes)",
                             "notes.md (text/markdown; charset=utf-8, 8 bytes)"}) {
    EXPECT_NE(bodies[0].dump().find(listed), std::string::npos) << listed << " was not offered by path";
  }
  EXPECT_EQ(downloaded, peer_http::kPng);
}

// A slow turn is followed across a connection cut in its middle: the new
// connection resumes with Last-Event-ID, and the log frames of both, put
// together, are the log's rows once each and in order. A second slow turn
// is interrupted and ends.
TEST_F(CodexSessionPeer, ASlowTurnIsFollowedAcrossACutAndAnotherIsInterrupted) {
  using namespace codex_peer;
  std::vector<std::int64_t> seen;
  std::vector<std::int64_t> logged;
  std::string after_cut;
  serve(
      {
          // Stalls after response.created until the test lets it go on.
          held(model_answer("resp_1", {assistant_message("msg_1", "Slow answer.")}), 1),
          // Stalls once part of the answer's text has streamed.
          held(streamed_model_answer("resp_2", {assistant_message("msg_2", "Half an ans")}, usage(10, 0, 5)), 3),
      },
      [&](std::uint16_t port) {
        const std::string session = create(port);
        ASSERT_FALSE(session.empty());
        const std::string events = session + "/events?from_seq=1";
        {
          EventStream first(port, events);
          EXPECT_GT(send(port, session, "Take your time.", "slow-1"), 0);
          ASSERT_TRUE(first.wait_for_log("user_message", kCodexPatience)) << first.raw();
          ASSERT_TRUE(eventually([&] { return responses_->requests().size() == 1; }));
          seen = first.log_seqs();
        }  // cut mid-turn
        ASSERT_FALSE(seen.empty());
        EventStream resumed(port, events, "Last-Event-ID: " + std::to_string(seen.back()) + "\r\n");
        responses_->release();
        ASSERT_TRUE(resumed.wait_for_log("turn_completed", kCodexPatience)) << resumed.raw();

        EventStream interrupted_stream(port, events);
        EXPECT_GT(send(port, session, "Take longer.", "slow-2"), 0);
        ASSERT_TRUE(eventually([&] { return responses_->requests().size() == 2; }));
        auto interrupt = post(port, session + "/interrupt", "", "interrupt-1");
        EXPECT_EQ(interrupt.status, 204u) << interrupt.body;
        auto again = post(port, session + "/interrupt", "", "interrupt-1");
        EXPECT_EQ(again.status, 204u) << again.body;
        EXPECT_EQ(again.headers["idempotency-replayed"], "true");
        EXPECT_TRUE(interrupted_stream.wait_for_log("turn_completed", kCodexPatience, 1))
            << interrupted_stream.raw();
        EXPECT_EQ(peer_http::logs_of(interrupted_stream.frames(), "interrupted").size(), 1u) << interrupted_stream.raw();
        // codex gave up the stalled model request.
        EXPECT_TRUE(eventually([&] { return responses_->hung_up() == 1; }));
        // With no turn left, an interrupt has nothing to stop.
        auto idle = post(port, session + "/interrupt", "", "interrupt-2");
        EXPECT_EQ(idle.status, 204u) << idle.body;

        logged = seqs_of(history(port, session));
        ASSERT_FALSE(logged.empty());
        EXPECT_TRUE(resumed.wait_for(
            [&](const std::vector<peer_http::Frame>&) {
              const auto seqs = resumed.log_seqs();
              return !seqs.empty() && seqs.back() >= logged.back();
            },
            kCodexPatience))
            << resumed.raw();
        after_cut = stream_reading::dechunk(resumed.raw());
        for (std::int64_t seq : resumed.log_seqs()) seen.push_back(seq);
      });

  EXPECT_EQ(seen, logged) << after_cut;
  // The turn's answer came after the cut.
  EXPECT_NE(after_cut.find("Slow answer."), std::string::npos) << after_cut;
}

// Two turns, a rollback to the second message (gone from the transcript
// page, still in the history), a model switch seen by the model, a restart
// that keeps it, the reimport codex does not have, and the delete: the
// open stream ends, a new attach and a second delete answer 404, no codex
// process and no database file is left.
TEST_F(CodexSessionPeer, RollbackModelSwitchRestartReimportAndDelete) {
  using namespace codex_peer;
  std::string id;
  serve(
      {
          model_answer("resp_1", {assistant_message("msg_1", "First answer.")}),
          model_answer("resp_2", {assistant_message("msg_2", "Second answer.")}),
          model_answer("resp_3", {assistant_message("msg_3", "Switched.")}),
          model_answer("resp_4", {assistant_message("msg_4", "Restarted.")}),
      },
      [&](std::uint16_t port) {
        const std::string session = create(port);
        ASSERT_FALSE(session.empty());
        id = session.substr(session.rfind('/') + 1);
        EventStream stream(port, session + "/events?from_seq=1");
        EXPECT_GT(send(port, session, "First question.", "turn-1"), 0);
        ASSERT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience)) << stream.raw();
        const std::int64_t second = send(port, session, "Second question.", "turn-2");
        ASSERT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience, 1)) << stream.raw();

        auto points = exchange(port, "GET", session + "/rollback-points");
        EXPECT_EQ(points.status, 200u) << points.body;
        EXPECT_NE(parsed(points.body).value("points", json::array()).dump().find(std::to_string(second)),
                  std::string::npos)
            << points.body;
        const std::string target = json{{"message_seq", second}}.dump();
        auto rolled = post(port, session + "/rollback", target, "rollback-1");
        EXPECT_EQ(rolled.status, 200u) << rolled.body;
        EXPECT_EQ(payload_of(parsed(rolled.body)).value("type", ""), "rollback") << rolled.body;
        auto page = exchange(port, "GET", session + "/transcript");
        EXPECT_EQ(page.status, 200u) << page.body;
        const auto shown = user_texts(parsed(page.body).value("events", json::array()));
        EXPECT_TRUE(any_holds(shown, "First question.")) << page.body;
        EXPECT_FALSE(any_holds(shown, "Second question.")) << page.body;
        EXPECT_TRUE(any_holds(user_texts(history(port, session)), "Second question."));

        auto switched = post(port, session + "/model", R"({"model":"gpt-fake-2"})", "model-1");
        EXPECT_EQ(switched.status, 204u) << switched.body;
        json listed_row;
        for (const auto& row : parsed(exchange(port, "GET", "/api/v1/sessions").body)) {
          if (row.is_object() && row.value("id", "") == id) listed_row = row;
        }
        EXPECT_EQ(listed_row.value("model", ""), "gpt-fake-2") << listed_row.dump();
        EXPECT_GT(send(port, session, "Third question.", "turn-3"), 0);
        ASSERT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience, 2)) << stream.raw();

        auto restarted = post(port, session + "/restart", "", "restart-1");
        EXPECT_EQ(restarted.status, 204u) << restarted.body;
        EXPECT_TRUE(stream.wait_for_log("restarted", kCodexPatience)) << stream.raw();
        EXPECT_GT(send(port, session, "Fourth question.", "turn-4"), 0);
        ASSERT_TRUE(stream.wait_for_log("turn_completed", kCodexPatience, 3)) << stream.raw();

        auto reimport = post(port, session + "/reimport", "", "reimport-1");
        EXPECT_EQ(reimport.status, 400u);
        EXPECT_EQ(reimport.body, "reimport is not supported for codex sessions yet");

        const auto running = session_engine::testing::processes_in(work());
        EXPECT_FALSE(running.empty()) << "no codex was seen running";
        EXPECT_FALSE(files_naming(store(), id).empty()) << "no database of the session was found";
        auto deleted = exchange(port, "DELETE", session, {}, {}, keyed("delete-1"));
        EXPECT_EQ(deleted.status, 204u) << deleted.body;
        EXPECT_TRUE(stream.ended_within(kCodexPatience)) << "the open stream went on";
        auto attach = exchange(port, "GET", session + "/events?from_seq=1");
        EXPECT_EQ(attach.status, 404u) << attach.body;
        session_engine::testing::expect_all_gone(running);
        EXPECT_EQ(files_naming(store(), id), std::vector<std::string>{});
        auto twice = exchange(port, "DELETE", session, {}, {}, keyed("delete-2"));
        EXPECT_EQ(twice.status, 404u) << twice.body;
      });

  // The model saw the first exchange and not the rolled-back one, and the
  // switched model from the switch on, across the restart.
  const auto bodies = responses_->requests();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[2].dump().find("First answer."), std::string::npos) << bodies[2].dump();
  EXPECT_EQ(bodies[2].dump().find("Second question."), std::string::npos) << bodies[2].dump();
  EXPECT_EQ(bodies[1].value("model", ""), "gpt-fake");
  EXPECT_EQ(bodies[2].value("model", ""), "gpt-fake-2");
  EXPECT_EQ(bodies[3].value("model", ""), "gpt-fake-2");
}

}  // namespace
}  // namespace codex_session_peer_test
