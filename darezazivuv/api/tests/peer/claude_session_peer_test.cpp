// A session of the real claude driven end to end over real HTTP on
// 127.0.0.1, offline against the fake model server, each request through the
// router and the HTTP/1.1 server as a client makes it: create, list, context
// and models; uploads named in a message and the PNG downloaded back; a Bash
// call approved; a slow turn interrupted while the event stream is cut and
// resumed; a rollback through claude's rewind, a model switch and a restart;
// a reimport seen on an open stream; and a delete that leaves nothing running
// and no database behind. Every POST carries an idempotency key, and a key
// sent twice is answered from the record without reaching the session again.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/peer/peer_http.hpp"
#include "darezazivuv/api/tests/serve_over_http.hpp"
#include "darezazivuv/http/server.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/content_text.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "support/blocking.hpp"
#include "support/tests/run_bounded.hpp"
#include "support/watch.hpp"

namespace claude_session_peer_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peer_http::EventStream;
using peer_http::exchange;
using peer_http::Frame;
using peer_http::kPng;
namespace http = darezazivuv::http;
namespace engine = session_engine::engine;

// How long one step of the real claude may take on a loaded machine.
constexpr std::chrono::milliseconds kPatience = 90s;

json parsed(const std::string& text) { return json::parse(text, nullptr, false); }

using session_engine::testing::text_of;

// The texts of the user messages among `events` (logged events as the API
// writes them), in order.
std::vector<std::string> user_texts(const json& events) {
  std::vector<std::string> out;
  if (!events.is_array()) return out;
  for (const auto& event : events) {
    const json payload = event.value("payload", json::object());
    if (payload.value("type", "") == "user_message") out.push_back(text_of(payload.value("content", json())));
  }
  return out;
}

// The seqs of `events`, in order.
std::vector<std::int64_t> seqs_of(const json& events) {
  std::vector<std::int64_t> out;
  if (!events.is_array()) return out;
  for (const auto& event : events) out.push_back(event.value("seq", std::int64_t{-1}));
  return out;
}

// The types of the `log` frames among `frames`, in order.
std::vector<std::string> log_types(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) {
    if (frame.event == "log") out.push_back(peer_http::log_type(frame));
  }
  return out;
}

// Whether `types` holds `wanted` in that order, others between them allowed.
bool in_order(const std::vector<std::string>& types, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& type : types) {
    if (next < wanted.size() && type == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// Waits for `done`, looking again every 20 ms, up to `limit`: for what no
// stream reports (the fake model's requests, the processes running).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ClaudeSessionOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    claude_ = claude.program;
    for (const char* dir : {"claude-home", "claude-config", "work"}) {
      std::filesystem::create_directories(home_.path() / dir);
    }
    // The claude child inherits the daemon's environment.
    variables_.emplace_back("HOME", (home_.path() / "claude-home").string());
    variables_.emplace_back("CLAUDE_CONFIG_DIR", claude_config().string());
    variables_.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::filesystem::path work() const { return home_.path() / "work"; }
  std::filesystem::path store() const { return home_.path() / "store"; }
  std::filesystem::path claude_config() const { return home_.path() / "claude-config"; }

  // Runs `client` on a thread of its own against the router served on
  // 127.0.0.1 by an engine over the test's store, claude's provider being
  // the fake model server; shuts both down after.
  void serve(const std::function<void(std::uint16_t)>& client) {
    auto task = [&]() -> boost::asio::awaitable<void> {
      auto opening = engine::Engine::open(io_.get_executor(), store());
      auto opened = co_await std::move(opening);
      CO_ASSERT_TRUE(opened.has_value());
      auto eng = std::shared_ptr<engine::Engine>(std::move(opened).value());
      auto registry = session_engine::provider::parse(
          R"({"version":2,"providers":{"fake":{"driver":"claude","base_url":")" + anthropic_.base_url() +
          R"(","api_key":"sk-fake"}}})");
      CO_ASSERT_TRUE(registry.has_value());
      eng->with_providers(std::move(registry).value())
          .with_claude_bin(claude_)
          .with_private_dir(home_.path() / "private");
      support::WatchSender<bool> shutdown(false);
      {
        auto serving = api_test::serve_over_http(
            std::make_shared<darezazivuv::api::Router>(eng, shutdown.subscribe()), client);
        co_await std::move(serving);
      }
      co_await eng->shutdown();
    };
    support::testing::spawn_checked(io_, task());
    support::testing::run_bounded(io_, 2, 280s);
  }

  // A fresh idempotency key.
  std::string key() { return "key-" + std::to_string(++keys_); }

  // POSTs `body` (JSON, or none when empty) under a fresh key.
  peer_http::ParsedResponse post(std::uint16_t port, const std::string& target, const std::string& body = {}) {
    return peer_http::post(port, target, body, key());
  }

  // Creates a claude session on the fake provider in the work directory; its
  // path under /api/v1.
  std::string create(std::uint16_t port) {
    const json body{{"cwd", work().string()}, {"provider", "fake"}, {"driver", "claude"}};
    auto created = post(port, "/api/v1/sessions", body.dump());
    EXPECT_EQ(created.status, 200u) << created.body;
    return "/api/v1/sessions/" + parsed(created.body).value("session_id", "");
  }

  // Sends `text` as a message; the seq of the user message it logged.
  std::int64_t send(std::uint16_t port, const std::string& session, const std::string& text) {
    auto sent = post(port, session + "/messages", json{{"text", text}}.dump());
    EXPECT_EQ(sent.status, 200u) << text << ": " << sent.body;
    return parsed(sent.body).value("seq", std::int64_t{-1});
  }

  // The events of the session's log after `after_seq`, as history serves them.
  json history(std::uint16_t port, const std::string& session, std::int64_t after_seq = 0) {
    auto page = exchange(port, "GET", session + "/history?after_seq=" + std::to_string(after_seq) + "&limit=1000");
    EXPECT_EQ(page.status, 200u) << page.body;
    return parsed(page.body);
  }

  // The requests the fake model was sent whose turn text holds `marker`.
  std::vector<claude_test::Exchange> requests_for(const std::string& marker) const {
    std::vector<claude_test::Exchange> out;
    for (auto& exchange : anthropic_.exchanges()) {
      if (claude_test::turn_input(exchange.body).text.find(marker) != std::string::npos) out.push_back(exchange);
    }
    return out;
  }

  std::filesystem::path claude_;
  session_engine::testing::TempDir home_;
  std::list<session_engine::testing::ScopedEnv> variables_;
  boost::asio::io_context io_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic anthropic_{server_io_};
  std::thread server_thread_;
  std::atomic<int> keys_{0};
};

TEST_F(ClaudeSessionOverHttp, ASessionIsCreatedListedReadAndRunsAnApprovedShellCall) {
  serve([&](std::uint16_t port) {
    // A create sent twice under one key makes one session.
    const json create_body{{"cwd", work().string()}, {"provider", "fake"}, {"driver", "claude"}};
    const std::string create_key = key();
    auto created = peer_http::post(port, "/api/v1/sessions", create_body.dump(), create_key);
    ASSERT_EQ(created.status, 200u) << created.body;
    auto again = peer_http::post(port, "/api/v1/sessions", create_body.dump(), create_key);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, created.body);
    EXPECT_EQ(again.headers["idempotency-replayed"], "true");
    EXPECT_EQ(created.headers.count("idempotency-replayed"), 0u);
    const std::string id = parsed(created.body).value("session_id", "");
    const std::string session = "/api/v1/sessions/" + id;

    auto listed = exchange(port, "GET", "/api/v1/sessions");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const json sessions = parsed(listed.body);
    ASSERT_TRUE(sessions.is_array()) << listed.body;
    EXPECT_EQ(sessions.size(), 1u) << listed.body;
    json entry;
    for (const auto& listed_session : sessions) {
      if (listed_session.value("id", "") == id) entry = listed_session;
    }
    ASSERT_TRUE(entry.is_object()) << listed.body;
    EXPECT_EQ(entry.value("open", false), true) << listed.body;
    EXPECT_EQ(entry.value("provider", ""), "fake") << listed.body;

    // claude answers its context usage; the models come from claude or its provider.
    auto context = exchange(port, "GET", session + "/context");
    EXPECT_EQ(context.status, 200u) << context.body;
    EXPECT_TRUE(parsed(context.body).is_object()) << context.body;
    auto models = exchange(port, "GET", session + "/models");
    EXPECT_EQ(models.status, 200u) << models.body;
    const json model_list = parsed(models.body);
    EXPECT_TRUE(model_list.is_array() && !model_list.empty()) << models.body;

    EventStream stream(port, session + "/events?from_seq=1");
    ASSERT_TRUE(stream.wait_for_event("turn", kPatience)) << stream.raw();
    EXPECT_EQ(stream.status_line(), "HTTP/1.1 200 OK");

    // The message, sent twice under one key, reaches claude once.
    const std::string text = std::string("please ") + claude_test::kWriteFile;
    const std::string message_key = key();
    const std::string message = json{{"text", text}}.dump();
    auto sent = peer_http::post(port, session + "/messages", message, message_key);
    ASSERT_EQ(sent.status, 200u) << sent.body;
    auto resent = peer_http::post(port, session + "/messages", message, message_key);
    EXPECT_EQ(resent.status, 200u);
    EXPECT_EQ(resent.body, sent.body);
    EXPECT_EQ(resent.headers["idempotency-replayed"], "true");

    ASSERT_TRUE(stream.wait_for_log("approval_requested", kPatience)) << stream.raw();
    const json asked = peer_http::log_payload(peer_http::logs_of(stream.frames(), "approval_requested").front());
    EXPECT_EQ(asked.value("tool_name", ""), "Bash") << asked;
    EXPECT_FALSE(std::filesystem::exists(work() / "written.txt")) << "the command ran before it was allowed";

    // The answer, sent twice under one key, is delivered once.
    const std::string approval_key = key();
    const std::string approval = json{{"request_id", asked.value("request_id", "")}, {"behavior", "allow"}}.dump();
    auto allowed = peer_http::post(port, session + "/approvals", approval, approval_key);
    EXPECT_EQ(allowed.status, 200u) << allowed.body;
    auto reallowed = peer_http::post(port, session + "/approvals", approval, approval_key);
    EXPECT_EQ(reallowed.status, allowed.status);
    EXPECT_EQ(reallowed.body, allowed.body);
    EXPECT_EQ(reallowed.headers["idempotency-replayed"], "true");

    ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience)) << stream.raw();
    const auto frames = stream.frames();
    EXPECT_TRUE(in_order(log_types(frames), {"user_message", "approval_requested", "approval_decided",
                                             "tool_result", "turn_completed"}))
        << stream.raw();
    const auto decided = peer_http::logs_of(frames, "approval_decided");
    ASSERT_EQ(decided.size(), 1u) << stream.raw();
    EXPECT_EQ(peer_http::log_payload(decided[0]).value("behavior", ""), "allow");
    const auto results = peer_http::logs_of(frames, "tool_result");
    ASSERT_FALSE(results.empty()) << stream.raw();
    EXPECT_EQ(peer_http::log_payload(results[0]).value("is_error", true), false) << results[0].data;
    EXPECT_EQ(peer_http::logs_of(frames, "user_message").size(), 1u) << stream.raw();
    EXPECT_EQ(requests_for(text).size(), 1u) << "the message reached the model more than once";
    std::ifstream written(work() / "written.txt");
    std::string line;
    std::getline(written, line);
    EXPECT_EQ(line, "written") << "the allowed command did not run";
  });
}

TEST_F(ClaudeSessionOverHttp, ASlowTurnIsInterruptedWhileItsStreamIsCutAndResumedWithoutLossOrRepeat) {
  serve([&](std::uint16_t port) {
    const std::string session = create(port);
    const std::string slow = std::string("take your time ") + claude_test::kSlow;
    std::vector<std::int64_t> before_cut;
    {
      EventStream cut(port, session + "/events?from_seq=1");
      ASSERT_TRUE(cut.wait_for_event("turn", kPatience)) << cut.raw();
      send(port, session, slow);
      ASSERT_TRUE(cut.wait_for_log("user_message", kPatience)) << cut.raw();
      // The model has begun its answer and holds it.
      ASSERT_TRUE(eventually([&] { return !requests_for(claude_test::kSlow).empty(); }, kPatience))
          << "the slow turn never reached the model";
      before_cut = cut.log_seqs();
    }  // the connection is cut mid-turn
    ASSERT_FALSE(before_cut.empty());

    EventStream resumed(port, session + "/events", "Last-Event-ID: " + std::to_string(before_cut.back()) + "\r\n");
    ASSERT_TRUE(resumed.wait_for_event("turn", kPatience)) << resumed.raw();
    const std::string interrupt_key = key();
    auto interrupted = peer_http::post(port, session + "/interrupt", "", interrupt_key);
    EXPECT_EQ(interrupted.status, 204u) << interrupted.body;
    auto again = peer_http::post(port, session + "/interrupt", "", interrupt_key);
    EXPECT_EQ(again.status, 204u) << again.body;
    EXPECT_EQ(again.headers["idempotency-replayed"], "true");

    ASSERT_TRUE(resumed.wait_for_log("turn_completed", kPatience)) << resumed.raw();
    const auto ended = peer_http::logs_of(resumed.frames(), "turn_completed");
    EXPECT_EQ(peer_http::log_payload(ended[0]).value("subtype", ""), "error_during_execution") << ended[0].data;
    EXPECT_EQ(peer_http::logs_of(resumed.frames(), "interrupted").size(), 1u) << resumed.raw();

    // Both connections together carry every logged event once, in order.
    std::vector<std::int64_t> seen = before_cut;
    const auto after_cut = resumed.log_seqs();
    seen.insert(seen.end(), after_cut.begin(), after_cut.end());
    std::vector<std::int64_t> logged;
    for (std::int64_t seq : seqs_of(history(port, session))) {
      if (seq <= seen.back()) logged.push_back(seq);
    }
    EXPECT_EQ(seen, logged) << "before the cut " << before_cut.size() << ", after " << after_cut.size();
    EXPECT_FALSE(after_cut.empty());
  });
}

TEST_F(ClaudeSessionOverHttp, ARollbackRewindsClaudeAndSurvivesAModelSwitchAndARestart) {
  const std::string one = std::string("one ") + claude_test::kEcho;
  const std::string two = std::string("two ") + claude_test::kEcho;
  const std::string three = std::string("three ") + claude_test::kEcho;
  const std::string four = std::string("four ") + claude_test::kEcho;
  const std::string other_model = "claude-fake-other";
  serve([&](std::uint16_t port) {
    const std::string session = create(port);
    EventStream stream(port, session + "/events?from_seq=1");
    ASSERT_TRUE(stream.wait_for_event("turn", kPatience)) << stream.raw();
    send(port, session, one);
    ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience)) << stream.raw();
    const std::int64_t second = send(port, session, two);
    ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience, 1)) << stream.raw();

    auto points = exchange(port, "GET", session + "/rollback-points");
    EXPECT_EQ(points.status, 200u) << points.body;
    const json listed = parsed(points.body).value("points", json::array());
    EXPECT_NE(std::find(listed.begin(), listed.end(), json(second)), listed.end()) << points.body;

    // Back to before the second message, through claude's own rewind.
    auto rolled = post(port, session + "/rollback", json{{"message_seq", second}}.dump());
    ASSERT_EQ(rolled.status, 200u) << rolled.body;
    EXPECT_EQ(parsed(rolled.body).value("payload", json()).value("type", ""), "rollback") << rolled.body;
    ASSERT_TRUE(stream.wait_for_log("rollback", kPatience)) << stream.raw();

    // The transcript has lost the turn; history still holds it.
    auto page = exchange(port, "GET", session + "/transcript");
    ASSERT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(user_texts(parsed(page.body).value("events", json())), std::vector<std::string>{one}) << page.body;
    EXPECT_EQ(user_texts(history(port, session)), (std::vector<std::string>{one, two}));

    // The next turn goes on from the first: the model is not sent the second.
    send(port, session, three);
    ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience, 2)) << stream.raw();
    auto sent = requests_for(three);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().body.dump().find(one), std::string::npos);
    EXPECT_EQ(sent.back().body.dump().find(two), std::string::npos) << "the rolled-back turn reached the model";

    // A model switch, then a restart: the new process keeps both.
    auto switched = post(port, session + "/model", json{{"model", other_model}}.dump());
    EXPECT_EQ(switched.status, 204u) << switched.body;
    ASSERT_TRUE(stream.wait_for_log("settings_changed", kPatience)) << stream.raw();
    const auto changed = peer_http::log_payload(peer_http::logs_of(stream.frames(), "settings_changed").back());
    EXPECT_EQ(changed.value("field", ""), "model") << changed;
    EXPECT_EQ(changed.value("to", ""), other_model) << changed;
    const auto before_restart = session_engine::testing::processes_in(work());
    EXPECT_FALSE(before_restart.empty()) << "no claude was seen running";
    auto restarted = post(port, session + "/restart", "{}");
    EXPECT_EQ(restarted.status, 204u) << restarted.body;
    ASSERT_TRUE(stream.wait_for_log("restarted", kPatience)) << stream.raw();
    session_engine::testing::expect_all_gone(before_restart, kPatience);

    send(port, session, four);
    ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience, 3)) << stream.raw();
    sent = requests_for(four);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body.value("model", ""), other_model);
    const std::string conversation = sent.back().body.dump();
    EXPECT_NE(conversation.find(three), std::string::npos) << conversation;
    EXPECT_EQ(conversation.find(two), std::string::npos) << "the rolled-back turn came back after the restart";
    auto final_page = exchange(port, "GET", session + "/transcript");
    EXPECT_EQ(user_texts(parsed(final_page.body).value("events", json())),
              (std::vector<std::string>{one, three, four}));
  });
}

TEST_F(ClaudeSessionOverHttp, UploadsNamedInAMessageReachClaudeAndThePngComesBackAsABlob) {
  std::string stream_text;
  serve([&](std::uint16_t port) {
    const std::string session = create(port);
    auto png = peer_http::exchange(port, "POST", session + "/uploads?filename=dot.png", "application/octet-stream",
                                   kPng, "Idempotency-Key: " + key() + "\r\n");
    auto md = peer_http::exchange(port, "POST", session + "/uploads?filename=notes.md", "application/octet-stream",
                                  "# Notes\n", "Idempotency-Key: " + key() + "\r\n");
    ASSERT_EQ(png.status, 200u) << png.body;
    ASSERT_EQ(md.status, 200u) << md.body;
    const std::string png_blob = parsed(png.body).value("blob", "");

    EventStream stream(port, session + "/events?from_seq=1");
    ASSERT_TRUE(stream.wait_for_event("turn", kPatience)) << stream.raw();
    const json message{{"text", "Look at these"}, {"uploads", {png_blob, parsed(md.body).value("blob", "")}}};
    auto sent = post(port, session + "/messages", message.dump());
    EXPECT_TRUE(sent.body.starts_with(R"({"seq":)")) << sent.body;
    ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience)) << stream.raw();
    stream_text = stream.raw();

    auto blob = exchange(port, "GET", "/api/v1/blobs/" + png_blob);
    EXPECT_EQ(blob.status, 200u) << blob.body;
    EXPECT_EQ(blob.body, kPng);
    EXPECT_EQ(blob.headers["content-type"], "image/png");
  });

  // The user's message as logged: the PNG inlined, both files listed by path.
  EXPECT_NE(stream_text.find(R"("media_type":"image/png")"), std::string::npos) << stream_text;
  EXPECT_NE(stream_text.find("dot.png (image/png, 67 bytes)"), std::string::npos) << stream_text;
  EXPECT_NE(stream_text.find("notes.md (text/markdown; charset=utf-8, 8 bytes)"), std::string::npos);
  // The answer arrived live, as deltas and as its logged message.
  EXPECT_NE(stream_text.find("event: delta"), std::string::npos) << stream_text;
  EXPECT_NE(stream_text.find(R"("type":"assistant_message")"), std::string::npos) << stream_text;
  // The model was shown the image.
  bool image_sent = false;
  for (const auto& exchange : anthropic_.exchanges()) {
    image_sent = image_sent || exchange.body.dump().find(R"("media_type":"image/png")") != std::string::npos;
  }
  EXPECT_TRUE(image_sent) << "no request to the model carried the PNG";
}

TEST_F(ClaudeSessionOverHttp, AReimportResetsAnOpenStreamAndADeleteLeavesNothingRunningAndNoDatabase) {
  const std::string one = std::string("one ") + claude_test::kEcho;
  std::string id;
  serve([&](std::uint16_t port) {
    const std::string session = create(port);
    id = session.substr(session.rfind('/') + 1);
    json generation;
    {
      EventStream stream(port, session + "/events?from_seq=1");
      ASSERT_TRUE(stream.wait_for_event("turn", kPatience)) << stream.raw();
      send(port, session, one);
      ASSERT_TRUE(stream.wait_for_log("turn_completed", kPatience)) << stream.raw();

      // The log is rebuilt from claude's transcript: the open stream is told,
      // is reset to the new generation, and ends.
      auto reimported = post(port, session + "/reimport");
      ASSERT_EQ(reimported.status, 200u) << reimported.body;
      generation = parsed(reimported.body);
      std::vector<std::string> keys;
      for (const auto& [name, value] : generation.items()) keys.push_back(name);
      EXPECT_EQ(keys, (std::vector<std::string>{"carried", "dropped", "events", "generation_start"}))
          << reimported.body;
      EXPECT_GT(generation.value("events", 0), 0) << reimported.body;
      ASSERT_TRUE(stream.wait_for_event("reset", kPatience)) << stream.raw();
      EXPECT_TRUE(stream.ended_within(kPatience)) << stream.raw();
      // The last turn state the stream sent says the log is being rebuilt;
      // between it and the reset that ends the stream only live deltas
      // (claude's version, say) may come, no event of the log.
      const auto& frames = stream.frames();
      std::vector<std::string> tail;
      for (const auto& frame : frames) tail.push_back(frame.event + " " + frame.data);
      std::size_t last_turn = frames.size();
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].event == "turn") last_turn = i;
      }
      ASSERT_LT(last_turn + 1, frames.size()) << stream.raw();
      EXPECT_EQ(tail[last_turn], R"(turn {"active":false,"compacting":false,"reimporting":true})");
      for (std::size_t i = last_turn + 1; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].event, "delta") << tail[i];
      }
      const json reset{{"generation_start", generation.value("generation_start", -1)}};
      EXPECT_EQ(tail.back(), "reset " + reset.dump());
    }

    // A fresh attach reads the rebuilt generation, the message in it.
    const auto start = std::to_string(generation.value("generation_start", -1));
    EventStream fresh(port, session + "/events?from_seq=" + start);
    ASSERT_TRUE(fresh.wait_for_event("turn", kPatience)) << fresh.raw();
    EXPECT_EQ(fresh.status_line(), "HTTP/1.1 200 OK");
    std::vector<std::string> rebuilt;
    for (const auto& frame : peer_http::logs_of(fresh.frames(), "user_message")) {
      rebuilt.push_back(text_of(peer_http::log_payload(frame).value("content", json())));
    }
    EXPECT_EQ(rebuilt, std::vector<std::string>{one}) << fresh.raw();

    // claude runs again; the delete ends it, the open stream and the database.
    send(port, session, std::string("again ") + claude_test::kEcho);
    ASSERT_TRUE(fresh.wait_for_log("turn_completed", kPatience)) << fresh.raw();
    const auto running = session_engine::testing::processes_in(work());
    EXPECT_FALSE(running.empty()) << "no claude was seen running";
    auto deleted = exchange(port, "DELETE", session);
    EXPECT_EQ(deleted.status, 204u) << deleted.body;
    EXPECT_TRUE(fresh.ended_within(kPatience)) << fresh.raw();
    auto attach = exchange(port, "GET", session + "/events");
    EXPECT_EQ(attach.status, 404u) << attach.body;
    session_engine::testing::expect_all_gone(running, kPatience);
    EXPECT_TRUE(eventually([&] { return session_engine::testing::processes_in(work()).empty(); }, kPatience))
        << "an agent process outlived the session";
    for (const char* suffix : {".db", ".db-wal", ".db-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(store() / (id + suffix))) << id << suffix;
    }
    auto twice = exchange(port, "DELETE", session);
    EXPECT_EQ(twice.status, 404u) << twice.body;
  });

  // claude's own transcript of the conversation is the user's and stays.
  bool kept = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(claude_config(), error)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    kept = kept || content.find(one) != std::string::npos;
  }
  EXPECT_TRUE(kept) << "claude's transcript went with the session";
}

}  // namespace
}  // namespace claude_session_peer_test
