// Session control through the router, on claude sessions whose agent is the
// scripted stand-in, and the session routes over the local HTTP/1.1 server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/turn_asks.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
namespace engine = session_engine::engine;

// Adds create(), which opens a claude session in the fixture's work directory and returns its path
// for the tests to extend.
class SessionControl : public RouterFixture {
 protected:
  // Posts cwd and model and expects 200. It returns "/api/v1/sessions/<id>" so callers can append
  // a suffix such as "/restart". If the answer lacks session_id, the prefix ends in "/".
  awaitable<std::string> create(api::Router& router) {
    nlohmann::json body{{"cwd", work_dir().string()}, {"model", "m"}};
    AWAIT_INTO(answer, call(router, "POST", "/api/v1/sessions", body.dump()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    co_return "/api/v1/sessions/" +
        nlohmann::json::parse(answer.body, nullptr, false).value("session_id", "");
  }
};

// The approvals row sends behavior "Allow", which a known session refuses with 400 (see
// AnApprovalsBehaviorIsAllowOrDenyByteForByte). The 404 here therefore shows the session lookup
// comes before body validation.
TEST_F(SessionControl, EveryEndpointAnswersAnUnknownSession404BeforeLookingAtItsBody) {
  const std::string base = std::string("/api/v1/sessions/") + kUnknownSession;
  const std::vector<std::tuple<const char*, std::string, std::optional<std::string>>> cases = {
      {"POST", "/compact", std::nullopt},
      {"POST", "/interrupt", std::nullopt},
      {"POST", "/tasks/t1/stop", std::nullopt},
      {"POST", "/model", R"({"model":"m"})"},
      {"POST", "/approvals", R"({"request_id":"r","behavior":"Allow"})"},
      {"GET", "/rollback-points", std::nullopt},
      {"POST", "/rollback", R"({"message_seq":1})"},
      {"POST", "/adopt", R"({"jsonl_path":"/"})"},
      {"POST", "/restart", std::nullopt},
      {"POST", "/reimport", std::nullopt},
      {"GET", "/models", std::nullopt},
      {"GET", "/context", std::nullopt},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    for (const auto& [method, rest, body] : cases) {
      AWAIT_INTO(answer, call(router, method, base + rest, body));
      EXPECT_EQ(answer.status, 404u) << rest << ": " << answer.body;
      EXPECT_EQ(answer.body, std::string("unknown session ") + kUnknownSession) << rest;
    }
  });
  // Checked after run_router returns: none of the twelve requests started an agent process.
  EXPECT_TRUE(agent_.runs().empty());
}

TEST_F(SessionControl, AClaudeSessionWithoutAProcessAnswersItsOwnTexts) {
  struct Case {
    Exchange exchange;
    bool agent_left_alone;  // no agent process was started for it (nor before it)
  };
  // Rows marked true come first. Once a later row starts the agent, runs() stays non-empty, so no
  // later row could check it.
  const std::vector<Case> cases = {
      {{"compact needs codex", "POST", "/compact", std::nullopt, 400,
        "manual compaction requires codex"},
       true},
      {{"interrupt with nothing running", "POST", "/interrupt", std::nullopt, 204, ""}, true},
      {{"an approval with nobody to take it", "POST", "/approvals",
        R"({"request_id":"r1","behavior":"allow"})", 500,
        "failed to deliver approval response: session has no running process"},
       true},
      {{"no rollback points without messages", "GET", "/rollback-points", std::nullopt, 200,
        R"({"points":[]})"},
       false},
      {{"a rollback to a message that is no point", "POST", "/rollback", R"({"message_seq":5})",
        400, "message 5 is not a rollback point"},
       false},
      {{"reimport before the transcript exists", "POST", "/reimport", std::nullopt, 500,
        "the session has no claude transcript yet"},
       false},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(session, create(router));
    for (const auto& c : cases) {
      auto checking = expect_answer(router, session, c.exchange);
      co_await std::move(checking);
      if (c.agent_left_alone) {
        EXPECT_TRUE(agent_.runs().empty()) << c.exchange.name << " started the agent";
      }
    }
  });
}

TEST_F(SessionControl, AnApprovalsBehaviorIsAllowOrDenyByteForByte) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(session, create(router));
    // The behavior must equal "allow" or "deny" byte for byte. A capitalised, trailing-space,
    // other, empty or upper-case value is 400, with the value echoed unchanged after "got ".
    for (const char* behavior : {"Allow", "allow ", "accept", "", "DENY"}) {
      nlohmann::json body{{"request_id", "r1"}, {"behavior", behavior}};
      AWAIT_INTO(answer, call(router, "POST", session + "/approvals", body.dump()));
      EXPECT_EQ(answer.status, 400u) << behavior;
      EXPECT_EQ(answer.body, std::string("behavior must be allow or deny, got ") + behavior);
    }
  });
}

TEST_F(SessionControl, AdoptFollowsARegularOrMissingFileAndRefusesOthers) {
  const auto dir = work_dir();
  const auto fifo = dir / "fifo";
  // Builds the non-regular targets: a FIFO, a symlink to the work directory, and an existing
  // kept.jsonl for the NUL case.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link_to_dir = dir / "link";
  std::filesystem::create_directory_symlink(dir, link_to_dir);
  std::ofstream(dir / "kept.jsonl") << "{}\n";
  // The explicit length 12 keeps the leading NUL, which is 1 byte before the 11 bytes of
  // "other.jsonl"; the string literal alone would end at the NUL.
  const std::string nul_tail("\0other.jsonl", 12);
  struct Case {
    const char* name;
    nlohmann::json body;
    unsigned status;
    std::string text;
  };
  // A missing file is accepted, as are interval_ms 0, 5 and the uint64 maximum. A directory, a
  // link followed to a directory, a FIFO and a device are each refused with 400 naming the kind
  // and the path as sent.
  const std::vector<Case> cases = {
      {"a file not written yet, the default interval",
       {{"jsonl_path", (dir / "later.jsonl").string()}}, 204, ""},
      {"interval 0", {{"jsonl_path", (dir / "a.jsonl").string()}, {"interval_ms", 0}}, 204, ""},
      {"interval 5", {{"jsonl_path", (dir / "a.jsonl").string()}, {"interval_ms", 5}}, 204, ""},
      {"the largest interval saturates",
       {{"jsonl_path", (dir / "a.jsonl").string()},
        {"interval_ms", std::numeric_limits<std::uint64_t>::max()}},
       204, ""},
      {"a directory", {{"jsonl_path", dir.string()}}, 400,
       "jsonl_path is a directory, not a transcript file: " + dir.string()},
      {"a link to a directory", {{"jsonl_path", link_to_dir.string()}}, 400,
       "jsonl_path is a directory, not a transcript file: " + link_to_dir.string()},
      {"a FIFO", {{"jsonl_path", fifo.string()}}, 400,
       "jsonl_path is a FIFO, not a transcript file: " + fifo.string()},
      {"a device", {{"jsonl_path", "/dev/null"}}, 400,
       "jsonl_path is a device, not a transcript file: /dev/null"},
      // Read by the system only up to the NUL, it would follow another transcript.
      {"a path holding a NUL byte", {{"jsonl_path", (dir / "kept.jsonl").string() + nul_tail}}, 400,
       "jsonl_path is not a regular file, not a transcript file: " + (dir / "kept.jsonl").string() +
           nul_tail},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(session, create(router));
    for (const auto& c : cases) {
      AWAIT_INTO(answer, call(router, "POST", session + "/adopt", c.body.dump()));
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
      EXPECT_EQ(answer.body, c.text) << c.name;
    }
  });
}

// An idle session restarts with 204. The same route refuses a text/plain body with 415, so a body
// it is given must be JSON.
TEST_F(SessionControl, AnIdleRestartAnswers204) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(session, create(router));
    AWAIT_INTO(restarted, call(router, "POST", session + "/restart"));
    EXPECT_EQ(restarted.status, 204u) << restarted.body;
    http::HeaderFields text_plain{{"content-type", "text/plain"}};
    AWAIT_INTO(refused, send_text(router, request("POST", session + "/restart", text_plain), "x"));
    EXPECT_EQ(refused.status, 415u) << refused.body;
  });
}

// Builds a script step that writes a successful control_response carrying `response` as its
// payload. control_error builds one carrying an error text instead.
nlohmann::json control_answer(nlohmann::json response) {
  return {{"write",
           {{"type", "control_response"},
            {"response",
             {{"subtype", "success"}, {"request_id", "$request_id"}, {"response", response}}}}}};
}
nlohmann::json control_error(const std::string& text) {
  return {{"write",
           {{"type", "control_response"},
            {"response", {{"subtype", "error"}, {"request_id", "$request_id"}, {"error", text}}}}}};
}
// A script step that waits for the next line whose type is control_request.
const nlohmann::json kNextControlRequest = {{"read_until", {{"type", "control_request"}}}};

// Against a running claude: each endpoint's answer for what claude says, and
// a restart refused while a turn runs, then forced.
TEST_F(SessionControl, AClaudeSessionsControlAnswersFollowClaudesReplies) {
  // The script first reads one line, then answers four control requests in order: a context
  // payload, two errors, then an empty success. The steps below must keep that order to meet the
  // matching replies.
  harness_test::ScriptedAgent agent(
      dir_.path(), "claude-control",
      nlohmann::json::array({{{"read", 1}},
                             kNextControlRequest, control_answer({{"totalTokens", 5}}),
                             kNextControlRequest, control_error("no such task"),
                             kNextControlRequest, control_error("no such model"),
                             kNextControlRequest, control_answer(nlohmann::json::object()),
                             {{"ignore_eof", true}}}));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    // Points the engine at the script's program before the session is created, so the session's
    // agent is the script.
    engine.with_claude_bin(agent.program());
    AWAIT_INTO(session, create(router));
    // Claude's context payload is passed through unchanged. A refused stop is 400 with claude's
    // text. A refused model is 500 with claude's text. An accepted stop is 204.
    const std::vector<Exchange> steps = {
        {"context: claude's payload unchanged", "GET", "/context", std::nullopt, 200,
         R"({"totalTokens":5})"},
        {"a refused stop is the client's to fix", "POST", "/tasks/t9/stop", std::nullopt, 400,
         "no such task"},
        {"a refused model is a failure", "POST", "/model", R"({"model":"nope"})", 500,
         "no such model"},
        {"stop of a task claude takes", "POST", "/tasks/t1/stop", std::nullopt, 204, ""},
    };
    auto checking = expect_answers(router, session, steps);
    co_await std::move(checking);

    // session holds the path, so the id is whatever follows its last '/'.
    const auto id = support::Uuid::parse(session.substr(session.rfind('/') + 1)).value();
    AWAIT_INTO(found, engine.lookup_open(id));
    CO_ASSERT_TRUE(found.has_value());
    auto handle = *found;
    // Sends a message straight through the engine so a turn is active when restart is called.
    AWAIT_INTO(sent, engine::send_content(*handle, engine::UserContent{"hello", {}, std::nullopt, false}));
    CO_ASSERT_TRUE(sent.has_value());

    // Without force a restart during a turn is refused with 409 and a JSON list of what keeps the
    // session busy. With {"force":true} it goes ahead.
    AWAIT_INTO(refused, call(router, "POST", session + "/restart"));
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, R"({"busy":["turn active"]})");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    AWAIT_INTO(forced, call(router, "POST", session + "/restart", R"({"force":true})"));
    EXPECT_EQ(forced.status, 204u) << forced.body;
    // Reads the session log from event 0 on the blocking pool. Each Restarted event records in
    // `cut` what the restart interrupted.
    AWAIT_INTO(events, support::blocking([log = handle->log()] { return log->events_from(0); }));
    CO_ASSERT_TRUE(events.has_value());
    std::vector<std::vector<std::string>> cuts;
    for (const auto& event : events.value()) {
      if (auto* restarted = std::get_if<session_log::payload::Restarted>(&event.payload)) {
        cuts.push_back(restarted->cut);
      }
    }
    // Only the forced restart is logged, and it cut the active turn; the refused one left no
    // Restarted event.
    EXPECT_EQ(cuts, std::vector<std::vector<std::string>>{{"turn active"}});
  });
}

// The session routes over the local HTTP/1.1 server, each request a real
// connection on 127.0.0.1.
TEST_F(SessionControl, TheSessionRoutesServeOverHttp) {
  run_router([&](api::Router& router) -> awaitable<void> {
    // The no-op deleter lets the server share a router that run_router owns, without freeing it
    // when the last shared_ptr goes.
    std::shared_ptr<api::Router> shared(&router, [](auto*) {});
    auto executor = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which local_endpoint() then reports.
    auto started = http::Server::start(
        executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, shared);
    CO_ASSERT_TRUE(started.has_value());
    auto server = std::move(started).value();
    const auto port = server->local_endpoint().port();
    const std::string cwd = work_dir().string();

    // Writes the raw request text itself. Content-Type and Content-Length are sent only with a
    // body, and "Connection: close" makes each call its own connection. An answer that fails to
    // parse becomes a default ParsedResponse.
    auto exchange = [port](std::string method, std::string target, std::string body) {
      http::testing::RawClient client(port);
      std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!body.empty()) {
        text += "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n";
      }
      text += "Connection: close\r\n\r\n" + body;
      client.send(text);
      return client.response().value_or(http::testing::ParsedResponse{});
    };
    // Runs each blocking exchange on the blocking pool, capturing by value, so the client's socket
    // calls stay off the executor that serves them.
    auto over_http = [&](std::string method, std::string target, std::string body = {}) {
      return support::blocking([=] { return exchange(method, target, body); });
    };

    nlohmann::json create_body{{"cwd", cwd}, {"model", "m"}};
    AWAIT_INTO(created, over_http("POST", "/api/v1/sessions", create_body.dump()));
    EXPECT_EQ(created.status, 200u) << created.body;
    const std::string id = nlohmann::json::parse(created.body, nullptr, false).value("session_id", "");
    const std::string path = "/api/v1/sessions/" + id;

    AWAIT_INTO(listed, over_http("GET", "/api/v1/sessions"));
    EXPECT_EQ(listed.status, 200u);
    auto rows = nlohmann::json::parse(listed.body, nullptr, false);
    // The list must hold exactly one row, the session just created, marked open.
    EXPECT_TRUE(rows.is_array() && rows.size() == 1 && rows[0]["id"] == id && rows[0]["open"] == true)
        << listed.body;

    AWAIT_INTO(renamed, over_http("PATCH", path, R"({"title":"over the wire"})"));
    EXPECT_EQ(renamed.status, 204u) << renamed.body;
    AWAIT_INTO(points, over_http("GET", path + "/rollback-points"));
    EXPECT_EQ(points.body, R"({"points":[]})");
    AWAIT_INTO(deleted, over_http("DELETE", path));
    EXPECT_EQ(deleted.status, 204u) << deleted.body;
    // The second delete finds nothing, so it answers 404 naming the id.
    AWAIT_INTO(again, over_http("DELETE", path));
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, "unknown session " + id);

    // Stops accepting, then waits for the server to finish; every connection already ended through
    // "Connection: close".
    server->stop_accepting();
    auto finishing = server->finished();
    co_await std::move(finishing);
  });
}

}  // namespace
}  // namespace api_test
