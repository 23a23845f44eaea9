// A session followed by a real browser: a page of the daemon's own origin
// opens an EventSource on the session's events; midway the server ends every
// open stream (the router's shutdown flag raised and lowered again, the seam
// that ends streams) and the browser reconnects by itself with
// Last-Event-ID. The seqs it collected are the log's rows, each once and in
// order: first while the log grows by appends, then through a whole turn of
// the scripted claude, with deltas, an approval the page answers and the
// result.
//
// Needs node, playwright-core (in the peers folder) and chromium, which
// scripts/install-peers.sh installs; without them the test is skipped, or
// fails when DZ_REQUIRE_PEERS=1 asks for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/browser_peers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

namespace fs = std::filesystem;
using darezazivuv::http::testing::output_of;
using darezazivuv::http::testing::peers_required;
using darezazivuv::http::testing::playwright_modules;
using nlohmann::json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kEvents = 60;

// What the browser received, and what the session's log holds afterwards.
struct BrowserRun {
  int status = -1;
  std::string out;         // everything the script printed
  json seen;               // its last line
  std::vector<json> rows;  // the log's events, as written on the wire
};

class EventsBrowserTest : public RouterFixture {
 protected:
  // The node_modules folder of playwright-core, when it and chromium are
  // installed.
  static std::optional<fs::path> browser() {
    const auto modules = playwright_modules();
    if (fs::exists(kChromium) && modules) return modules;
    return std::nullopt;
  }
  static constexpr const char* kMissing =
      "chromium or playwright-core is missing: run scripts/install-peers.sh";

  // Serves a new claude session over 127.0.0.1 and runs the script in
  // `mode` on it (with `arg`), handing each line it prints to `on_line`
  // (run off the server's threads, with the session's log); the session's
  // log is read once the script has ended.
  BrowserRun follow(const fs::path& modules, const std::string& mode, const std::string& arg,
                    std::function<void(const std::string&, session_log::SessionLog&)> on_line) {
    BrowserRun run;
    auto task = [&]() -> boost::asio::awaitable<void> {
      AWAIT_INTO(opened, session_engine::engine::Engine::open(ioc_.get_executor(), store()));
      CO_ASSERT_TRUE(opened.has_value());
      auto engine = std::move(opened).value();
      engine->with_claude_bin(claude_->program());
      {
        std::shared_ptr<session_engine::engine::Engine> shared(engine.get(), [](auto*) {});
        auto router = std::make_shared<api::Router>(shared, shutdown_.subscribe(), clock_);
        auto started = http::Server::start(ioc_.get_executor(),
                                           {boost::asio::ip::address_v4::loopback(), 0}, router);
        CO_ASSERT_TRUE(started.has_value());
        auto server = std::move(started).value();
        const std::string origin =
            "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());

        json body{{"cwd", work_dir().string()}, {"model", "m"}};
        AWAIT_INTO(created, send_text(*router, request("POST", "/api/v1/sessions", json_headers()),
                                      body.dump()));
        CO_ASSERT_TRUE(created.status == 200u);
        const std::string id = json::parse(created.body).value("session_id", "");
        const support::Uuid uuid = support::Uuid::parse(id).value();  // held by reference
        AWAIT_INTO(found, engine->lookup_open(uuid));
        CO_ASSERT_TRUE(found.has_value());
        auto session_log = (*found)->log();

        const std::string command = "node '" DZ_BROWSER_SCRIPT "' '" + modules.string() + "' '" +
                                    kChromium + "' '" + origin + "' '/api/v1/sessions/" + id +
                                    "' " + mode + " " + arg;
        auto running = support::blocking([&] {
          return output_of(command, run.status,
                           [&](const std::string& line) { on_line(line, *session_log); });
        });
        run.out = co_await std::move(running);
        AWAIT_INTO(events, support::blocking([&] { return session_log->events_from(1); }));
        CO_ASSERT_TRUE(events.has_value());
        for (const auto& event : events.value()) {
          std::string text;
          session_log::write_event(text, event);
          run.rows.push_back(json::parse(text));
        }
        server->close_all();
        co_await server->finished();
      }
      co_await engine->shutdown();
    };
    support::testing::spawn_checked(ioc_, task());
    support::testing::run_bounded(ioc_, 2, std::chrono::seconds(180));
    ioc_.restart();

    const auto last_line = run.out.find_last_of('\n', run.out.size() - 2);
    const std::string last = run.out.substr(last_line == std::string::npos ? 0 : last_line + 1);
    run.seen = json::parse(last, nullptr, false);
    return run;
  }

  // Ends every open event stream: the router's shutdown flag raised and
  // lowered again.
  void end_streams() {
    shutdown_.send(true);
    shutdown_.send(false);
  }

  // The seqs of `rows`.
  static std::vector<std::int64_t> seqs_of(const std::vector<json>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row["seq"].get<std::int64_t>());
    return out;
  }

  // The session's agent: by default one that starts and only reads.
  std::unique_ptr<harness_test::ScriptedAgent> claude_ =
      std::make_unique<harness_test::ScriptedAgent>(dir_.path(), "claude-idle",
                                                    json::array({{{"ignore_eof", true}}}));
};

TEST_F(EventsBrowserTest, TheBrowserReconnectsWithLastEventIdAndMissesNothing) {
  const auto modules = browser();
  if (!modules) {
    if (peers_required()) FAIL() << kMissing;
    GTEST_SKIP() << kMissing;
  }
  support::testing::LogCapture log("info");
  // The log grows while the browser follows it: the first half once the
  // stream is open, the second once it is open again. The streams are ended
  // when the browser has the first half, and it must come back alone.
  int opened = 0;
  auto on_line = [&](const std::string& line, session_log::SessionLog& session_log) {
    if (line == "log " + std::to_string(kEvents / 2)) end_streams();
    if (line.rfind("open ", 0) != 0) return;
    ++opened;
    const int from = opened == 1 ? 0 : kEvents / 2;
    const int to = opened == 1 ? kEvents / 2 : kEvents;
    for (int i = from; i < to; ++i) {
      EXPECT_TRUE(
          session_log.append(std::nullopt, session_log::payload::Interrupted{}).has_value());
    }
  };
  const BrowserRun run = follow(*modules, "follow", std::to_string(kEvents), on_line);

  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_TRUE(run.seen.is_object()) << run.out;
  std::vector<std::int64_t> expected;
  for (int seq = 1; seq <= kEvents; ++seq) expected.push_back(seq);
  EXPECT_EQ(seqs_of(run.rows), expected);
  EXPECT_EQ(run.seen["seqs"].get<std::vector<std::int64_t>>(), expected) << run.out;
  EXPECT_EQ(run.seen["opens"].get<int>(), 2)
      << "the stream was never ended and reopened: " << run.out;
  EXPECT_FALSE(run.seen["timedOut"].get<bool>()) << run.out;
  EXPECT_EQ(log.lines_with("sse stream ended"), 1u) << log.text();
  const auto attaches = log.matching("sse attach");
  ASSERT_EQ(attaches.size(), 2u) << log.text();
  EXPECT_NE(attaches[1].find("resumed=true"), std::string::npos) << attaches[1];
}

// A claude turn as the scripted stand-in writes it: text streamed in deltas,
// a Bash command it asks permission for, and once allowed the tool's result,
// more streamed text and the result.
json claude_turn() {
  auto line = [](json value) { return json{{"write", std::move(value)}}; };
  auto stream = [&](json event) {
    return line({{"type", "stream_event"},
                 {"event", std::move(event)},
                 {"session_id", "up"},
                 {"parent_tool_use_id", nullptr}});
  };
  auto message_start = [&](const char* id) {
    return stream({{"type", "message_start"},
                   {"message", {{"id", id}, {"model", "claude-x"}, {"role", "assistant"}}}});
  };
  auto text_delta = [&](int index, const char* text) {
    return stream({{"type", "content_block_delta"},
                   {"index", index},
                   {"delta", {{"type", "text_delta"}, {"text", text}}}});
  };
  auto assistant = [&](const char* id, json content) {
    return line({{"type", "assistant"},
                 {"message",
                  {{"model", "claude-x"},
                   {"id", id},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"content", json::array({std::move(content)})},
                   {"stop_reason", nullptr},
                   {"usage", {{"input_tokens", 3}, {"output_tokens", 5}}}}},
                 {"parent_tool_use_id", nullptr},
                 {"session_id", "up"}});
  };
  auto block_stop = [&](int index) {
    return stream({{"type", "content_block_stop"}, {"index", index}});
  };
  const json bash = {{"command", "touch made"}};
  return json::array({
      {{"read", 1}},
      {{"read_until", {{"type", "user"}}}},
      line({{"type", "system"},
            {"subtype", "init"},
            {"cwd", "/w"},
            {"session_id", "up"},
            {"tools", json::array()},
            {"model", "claude-x"},
            {"permissionMode", "default"},
            {"claude_code_version", "2.1.0"}}),
      message_start("msg_1"),
      stream({{"type", "content_block_start"},
              {"index", 0},
              {"content_block", {{"type", "text"}, {"text", ""}}}}),
      text_delta(0, "I will "),
      text_delta(0, "make it."),
      assistant("msg_1", {{"type", "text"}, {"text", "I will make it."}}),
      block_stop(0),
      stream({{"type", "content_block_start"},
              {"index", 1},
              {"content_block",
               {{"type", "tool_use"},
                {"id", "toolu_1"},
                {"name", "Bash"},
                {"input", json::object()}}}}),
      stream({{"type", "content_block_delta"},
              {"index", 1},
              {"delta", {{"type", "input_json_delta"}, {"partial_json", bash.dump()}}}}),
      assistant("msg_1",
                {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", bash}}),
      block_stop(1),
      stream({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}}),
      stream({{"type", "message_stop"}}),
      line({{"type", "control_request"},
            {"request_id", "perm-1"},
            {"request",
             {{"subtype", "can_use_tool"},
              {"tool_name", "Bash"},
              {"input", bash},
              {"tool_use_id", "toolu_1"}}}}),
      {{"read_until", {{"type", "control_response"}}}},
      line({{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content",
               json::array(
                   {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "made"}}})}}},
            {"session_id", "up"},
            {"parent_tool_use_id", nullptr}}),
      message_start("msg_2"),
      stream({{"type", "content_block_start"},
              {"index", 0},
              {"content_block", {{"type", "text"}, {"text", ""}}}}),
      text_delta(0, "Done"),
      text_delta(0, "."),
      assistant("msg_2", {{"type", "text"}, {"text", "Done."}}),
      block_stop(0),
      stream({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}),
      stream({{"type", "message_stop"}}),
      line({{"type", "result"},
            {"subtype", "success"},
            {"is_error", false},
            {"session_id", "up"},
            {"duration_ms", 1},
            {"num_turns", 2},
            {"total_cost_usd", 0}}),
      {{"ignore_eof", true}},
  });
}

// The page sends a message and follows its turn; once the approval request
// has reached it the streams are ended mid-turn, and the page answers the
// request when its stream is back. Everything after the request arrives on
// the resumed stream.
TEST_F(EventsBrowserTest, TheBrowserFollowsATurnThroughAnApprovalAndAStreamEndedMidTurn) {
  const auto modules = browser();
  if (!modules) {
    if (peers_required()) FAIL() << kMissing;
    GTEST_SKIP() << kMissing;
  }
  claude_ =
      std::make_unique<harness_test::ScriptedAgent>(dir_.path(), "claude-turn", claude_turn());
  support::testing::LogCapture log("info");
  std::vector<std::string> reports;
  auto on_line = [&](const std::string& line, session_log::SessionLog&) {
    reports.push_back(line);
    if (line.rfind("approval ", 0) == 0) end_streams();
  };
  const BrowserRun run = follow(*modules, "turn", "", on_line);

  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_TRUE(run.seen.is_object()) << run.out;
  EXPECT_FALSE(run.seen["timedOut"].get<bool>()) << run.out;
  EXPECT_EQ(reports.front(), "open 1") << run.out;
  EXPECT_NE(std::find(reports.begin(), reports.end(), "sent 200"), reports.end()) << run.out;
  EXPECT_NE(std::find(reports.begin(), reports.end(), "approval perm-1"), reports.end()) << run.out;
  EXPECT_EQ(run.seen["opens"].get<int>(), 2) << "the stream was not ended mid-turn: " << run.out;
  EXPECT_EQ(run.seen["approvalStatus"], 200) << run.out;
  EXPECT_GT(run.seen["deltas"][0].get<int>(), 0) << "no delta before the stream ended: " << run.out;
  EXPECT_GT(run.seen["deltas"][1].get<int>(), 0) << "no delta on the resumed stream: " << run.out;

  // Each row once and in order, the turn's end the last: nothing the stream
  // sent twice after the reconnect, nothing it missed.
  EXPECT_EQ(run.seen["seqs"].get<std::vector<std::int64_t>>(), seqs_of(run.rows)) << run.out;
  std::vector<std::string> types;
  for (const auto& row : run.rows) types.push_back(row["payload"]["type"].get<std::string>());
  for (const char* type :
       {"user_message", "approval_requested", "approval_decided", "turn_completed"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }
  EXPECT_EQ(types.back(), "turn_completed");
  const auto resumed = log.matching("sse attach");
  ASSERT_EQ(resumed.size(), 2u) << log.text();
  EXPECT_NE(resumed[1].find("resumed=true"), std::string::npos) << resumed[1];

  // The agent was allowed to run its command.
  bool allowed = false;
  for (const auto& value : claude_->runs().at(0).stdin_values()) {
    if (value.value("type", "") == "control_response" &&
        value["response"].value("request_id", "") == "perm-1") {
      allowed = value["response"]["response"].value("behavior", "") == "allow";
    }
  }
  EXPECT_TRUE(allowed);
}

}  // namespace
}  // namespace api_test
