// An MCP server's sign-in through the router, on claude and codex sessions
// whose agents are the scripted stand-in, codex's sign-in listener played by
// a server the test runs on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/engine.hpp"
#include "support/tests/http_test_server.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace codex_script = harness_test::codex_script;

namespace claude_script = harness_test::claude_script;
// Drives the MCP sign-in endpoints (start, clear and callback under /mcp/<name>/auth) through the
// router against scripted claude and codex agents, then checks both the HTTP answers and the lines
// each agent read on stdin. For claude every step becomes a control request and nothing is kept in
// router state. For codex a start asks codex for an authorization URL and requires its redirect to
// be a loopback address. It then records one pending sign-in in the router's codex_sign_ins, which
// one callback consumes by replaying the pasted address to that listener. Each claude reply in the
// scripts below is preceded by kClaudeRequest.
const json kClaudeRequest = claude_script::next_request();

class SessionMcpAuth : public RouterFixture {
 protected:
  // Counts pending codex sign-ins across all sessions while holding the map's own mutex; with one
  // session per test the expected counts are 0 or 1.
  static std::size_t pending(api::Router& router) {
    auto& sign_ins = *router.state().codex_sign_ins;
    std::lock_guard lock(sign_ins.mutex);
    return sign_ins.pending.size();
  }

  static std::string callback_body(const std::string& url) {
    return json{{"callback_url", url}}.dump();
  }
};

// Codex's authorization address naming `redirect` and the state "s1".
std::string codex_auth_url(const std::string& redirect) {
  std::string encoded;
  for (char c : redirect) {
    if (c == ':') encoded += "%3A";
    else if (c == '/') encoded += "%2F";
    else encoded += c;
  }
  return "https://auth.example/authorize?redirect_uri=" + encoded + "&state=s1";
}

TEST_F(SessionMcpAuth, EveryEndpointAnswersAnUnknownSession404) {
  // Each endpoint hangs off this one base path, so the three calls differ only in method and
  // suffix.
  const std::string base = std::string("/api/v1/sessions/") + kUnknownSession + "/mcp/a/auth";
  const std::string unknown = std::string("unknown session ") + kUnknownSession;
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(start, call(router, "POST", base));
    AWAIT_INTO(clear, call(router, "DELETE", base));
    AWAIT_INTO(callback,
               call(router, "POST", base + "/callback", callback_body("http://127.0.0.1/")));
    // Iterates over pointers so the three answers are checked in one loop without being copied.
    for (const auto* answer : {&start, &clear, &callback}) {
      EXPECT_EQ(answer->status, 404u) << answer->body;
      EXPECT_EQ(answer->body, unknown);
    }
  });
  // No agent process was started: an unknown session is answered before anything is spawned.
  EXPECT_TRUE(agent_.runs().empty());
}

// Claude keeps its sign-in itself: its payload goes back unchanged, the
// pasted address goes to it exactly as pasted, and nothing is recorded here.
TEST_F(SessionMcpAuth, AClaudeSessionHandsEveryStepToClaude) {
  const json payload = {{"authUrl", "https://auth.example/a?state=x"}, {"requiresUserAction", true}};
  // The script reads one line, then answers four requests in order: the payload for the start, an
  // empty reply for the first callback, a refusal for the second, and an empty reply for the
  // clear.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude",
      json::array({{{"read", 1}}, kClaudeRequest, claude_script::reply(payload), kClaudeRequest,
                   claude_script::reply(json::object()), kClaudeRequest,
                   claude_script::refuse("OAuth state mismatch"), kClaudeRequest,
                   claude_script::reply(json::object()), {{"ignore_eof", true}}}));
  // The leading spaces and trailing newline make any trimming visible in the callbackUrl that
  // claude receives.
  const std::string pasted = "  http://localhost:3118/callback?code=c&state=x\n";
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_claude_bin(claude.program());
    AWAIT_INTO(session, open_session(router, engine::Driver::claude));
    // The server name is percent-encoded in the path; claude must receive it decoded as "my srv".
    const std::string auth = session + "/mcp/my%20srv/auth";
    AWAIT_INTO(start, call(router, "POST", auth));
    EXPECT_EQ(start.status, 200u) << start.body;
    EXPECT_EQ(json::parse(start.body, nullptr, false), payload);
    // A claude start leaves the codex pending map untouched.
    EXPECT_EQ(pending(router), 0u);
    AWAIT_INTO(done, call(router, "POST", auth + "/callback", callback_body(pasted)));
    EXPECT_EQ(done.status, 204u) << done.body;
    AWAIT_INTO(refused, call(router, "POST", auth + "/callback", callback_body("nonsense")));
    EXPECT_EQ(refused.status, 400u);
    // Claude's refusal text becomes the 400 body word for word.
    EXPECT_EQ(refused.body, "OAuth state mismatch");
    AWAIT_INTO(cleared, call(router, "DELETE", auth));
    EXPECT_EQ(cleared.status, 204u) << cleared.body;
  });
  const auto runs = claude.runs();
  // All four requests went to one claude process, so the session kept its agent running between
  // calls.
  ASSERT_EQ(runs.size(), 1u);
  std::vector<json> requests;
  for (const auto& line : runs[0].stdin_values()) {
    // Keeps only control requests and drops the initialize handshake, leaving the four MCP
    // requests in the order they were sent.
    if (line.value("type", "") != "control_request") continue;
    if (line["request"].value("subtype", "") != "initialize") requests.push_back(line["request"]);
  }
  EXPECT_EQ(requests, (std::vector<json>{
                          {{"subtype", "mcp_authenticate"}, {"serverName", "my srv"}},
                          {{"subtype", "mcp_oauth_callback_url"},
                           {"serverName", "my srv"},
                           {"callbackUrl", pasted}},
                          {{"subtype", "mcp_oauth_callback_url"},
                           {"serverName", "my srv"},
                           {"callbackUrl", "nonsense"}},
                          {{"subtype", "mcp_clear_auth"}, {"serverName", "my srv"}},
                      }));
}

// A codex sign-in from start to the replay: codex's answer reduced to its
// address, a refused or unusable start recording nothing, clearing refused
// without touching the pending sign-in, and two racing right callbacks of
// which exactly one is replayed.
TEST_F(SessionMcpAuth, ACodexSignInIsRecordedAtTheStartAndReplayedOnce) {
  // Atomic because the listener's handler runs on the test server's thread while the router runs
  // elsewhere.
  std::atomic<int> replays{0};
  support_test::HttpTestServer listener([&](const support_test::SeenRequest&) {
    ++replays;
    // Long enough for the other callback to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return support_test::http_reply(200, "ok");
  });
  // The redirect points at the listener, so the last scripted answer names a loopback address that
  // a callback can be replayed to.
  const std::string redirect = listener.base_url() + "/callback";
  // The four login answers are consumed in order by the four starts below: a refusal, an answer
  // without authorizationUrl, a redirect off the loopback, and a usable answer carrying an extra
  // "more" field.
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex",
      codex_script::steps(
          {codex_script::open_thread("thread/start", {{"id", "th-1"}}),
           codex_script::refuse("mcpServer/oauth/login", "unknown server"),
           codex_script::answer("mcpServer/oauth/login", {{"other", 1}}),
           codex_script::answer("mcpServer/oauth/login",
                                {{"authorizationUrl", codex_auth_url("https://evil.example/cb")}}),
           codex_script::answer("mcpServer/oauth/login",
                                {{"authorizationUrl", codex_auth_url(redirect)}, {"more", true}}),
           json::array({{{"ignore_eof", true}}})}));
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_codex_bin(codex.program());
    AWAIT_INTO(session, open_session(router, engine::Driver::codex));
    const std::string auth = session + "/mcp/srv/auth";
    struct Step {
      const char* name;
      unsigned status;
      std::string text;  // a prefix of the answer
      std::size_t pending;
    };
    // Each start is checked by prefix because the "no authorizationUrl" message continues with
    // text the test does not fix.
    const std::vector<Step> starts = {
        {"codex refuses", 400, "codex mcpServer/oauth/login: codex error: unknown server", 0},
        {"no authorizationUrl", 500, "codex's authorization URL: ", 0},
        {"a listener elsewhere", 500,
         "codex's redirect URI is not a loopback address: https://evil.example/cb", 0},
        {"codex's address", 200, json{{"authUrl", codex_auth_url(redirect)}}.dump(), 1},
    };
    for (const auto& s : starts) {
      AWAIT_INTO(start, call(router, "POST", auth));
      EXPECT_EQ(start.status, s.status) << s.name << ": " << start.body;
      EXPECT_TRUE(start.body.starts_with(s.text)) << s.name << ": " << start.body;
      EXPECT_EQ(pending(router), s.pending) << s.name;
    }

    // Clearing a running codex session is refused, and the earlier pending sign-in must survive
    // that refusal.
    AWAIT_INTO(cleared, call(router, "DELETE", auth));
    EXPECT_EQ(cleared.status, 400u);
    EXPECT_EQ(cleared.body, "codex cannot do this for a running session");
    EXPECT_EQ(pending(router), 1u) << "clearing leaves a pending codex sign-in alone";

    using namespace boost::asio::experimental::awaitable_operators;
    // The state "s1" matches the one in codex's authorization URL.
    const std::string body = callback_body(redirect + "?code=c&state=s1");
    // The && operator runs both callbacks concurrently and waits for both; the listener's 100 ms
    // delay keeps the first replay in flight while the second arrives, so exactly one can win
    // (204) and the other finds nothing pending (404).
    auto [first, second] = co_await (call(router, "POST", auth + "/callback", body) &&
                                      call(router, "POST", auth + "/callback", body));
    std::multiset<unsigned> statuses{first.status, second.status};
    EXPECT_EQ(statuses, (std::multiset<unsigned>{204, 404})) << first.body << " / " << second.body;
    EXPECT_EQ(pending(router), 0u);
  });
  // A single replay proves the losing callback was never forwarded to the listener.
  EXPECT_EQ(replays.load(), 1);
  ASSERT_EQ(listener.seen().size(), 1u);
  // The replayed request keeps only the path and query of the pasted address.
  EXPECT_EQ(listener.seen()[0].target, "/callback?code=c&state=s1");
  const auto runs = codex.runs();
  ASSERT_EQ(runs.size(), 1u);
  int logins = 0;
  for (const auto& line : runs[0].stdin_values()) {
    if (line.value("method", "") != "mcpServer/oauth/login") continue;
    ++logins;
    // Every login names the server from the path and carries nothing else.
    EXPECT_EQ(line["params"], (json{{"name", "srv"}}));
  }
  // Four logins for four starts: neither the clear nor the callbacks sent a login to codex.
  EXPECT_EQ(logins, 4);
}

}  // namespace
}  // namespace api_test
