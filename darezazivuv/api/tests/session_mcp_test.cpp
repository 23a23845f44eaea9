// A session's MCP endpoints through the router, on claude and codex sessions
// whose agents are the scripted stand-in: the status answer beside the stored
// set, replacing that set, the in-process server kept out of it, and a stored
// set the catalog cannot read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace codex_script = harness_test::codex_script;
namespace claude_script = harness_test::claude_script;
// Exercises a session's MCP endpoints (status GET /mcp, replace PUT /mcp, toggle and reconnect)
// through the router with scripted claude and codex agents. The status answer pairs the agent's
// live list under "servers" with the stored set under "session". A PUT writes the set to the
// sessions table's mcp_servers column, stored as NULL when empty, and logs a SettingsChanged
// event. The helpers reach past the router into the catalog database and the session log, so tests
// can check what was stored and recorded, not only what was answered. Each claude reply in the
// scripts is preceded by kNextClaudeRequest.
const json kNextClaudeRequest = claude_script::next_request();

class SessionMcp : public RouterFixture {
 protected:
  static support::Uuid id_of(const std::string& path) {
    // Takes the text after the last '/', so a path such as "/api/v1/sessions/<uuid>" yields the
    // session id; the path must end in a UUID.
    return support::Uuid::parse(path.substr(path.rfind('/') + 1)).value();
  }

  // The session's `mcp_servers` column as stored: its text, or none for NULL.
  static awaitable<std::optional<std::string>> stored_text(api::Router& router,
                                                           const std::string& path) {
    auto catalog = router.state().engine->catalog();
    // The query runs inside support::blocking, and its result is awaited. The lambda captures the
    // catalog and the id text by value rather than referring to the coroutine's locals.
    AWAIT_INTO(text, support::blocking([catalog, id = id_of(path).to_string()] {
                 std::optional<std::string> out;
                 auto connection = catalog->pool().acquire();
                 EXPECT_TRUE(connection);
                 auto rows = (*connection.value()).query(
                     "SELECT mcp_servers FROM sessions WHERE id = ?1", std::string_view(id));
                 EXPECT_TRUE(rows);
                 auto found = rows.value().step();
                 // The session row must exist; a missing row fails the test instead of reading as
                 // NULL.
                 EXPECT_TRUE(found && found.value());
                 // Leaving out untouched for NULL is what lets callers tell a NULL column from
                 // stored text.
                 if (!rows.value().is_null(0)) out = rows.value().text(0);
                 return out;
               }));
    co_return text;
  }

  static awaitable<void> store_text(api::Router& router, const std::string& text) {
    auto catalog = router.state().engine->catalog();
    AWAIT_INTO(done, support::blocking([catalog, text] {
                 auto connection = catalog->pool().acquire();
                 EXPECT_TRUE(connection);
                 EXPECT_TRUE((*connection.value())
                                 .execute("UPDATE sessions SET mcp_servers = ?1",
                                          std::string_view(text)));
                 // The value is returned only so blocking has a result to await.
                 return true;
               }));
    (void)done;
  }

  // The session's `mcp_servers` settings changes, as "from>to" with "-"
  // standing for an absent side.
  static awaitable<std::vector<std::string>> mcp_changes(api::Router& router,
                                                        const std::string& path) {
    // Attaches to the session by id only to reach its event log.
    AWAIT_INTO(found, router.state().engine->attach(id_of(path), claude::ClaudeOptions{}));
    std::vector<std::string> out;
    EXPECT_TRUE(found && found.value());
    if (!found || !found.value()) co_return out;
    AWAIT_INTO(events, support::blocking([log = (*found.value())->log()] {
                 // Reads the log from its first event, so every recorded change is seen in order.
                 return log->events_from(0);
               }));
    EXPECT_TRUE(events.has_value());
    if (!events) co_return out;
    for (const auto& event : events.value()) {
      const auto* changed = std::get_if<session_log::payload::SettingsChanged>(&event.payload);
      if (changed == nullptr || changed->field != "mcp_servers") continue;
      // A set going from nothing to servers a and b is recorded as "->a,b"; emptying it again
      // gives "a,b>-".
      out.push_back(changed->from.value_or("-") + ">" + changed->to.value_or("-"));
    }
    co_return out;
  }
};

TEST_F(SessionMcp, EveryEndpointAnswersAnUnknownSession404AndTheRouterRefusesBadBodiesFirst) {
  const std::string base = std::string("/api/v1/sessions/") + kUnknownSession;
  // Each case carries an optional body because the status and reconnect requests send none.
  struct Case {
    const char* name;
    const char* method;
    std::string rest;
    std::optional<std::string> body;
    unsigned status;
    std::string text;
  };
  const std::string unknown = std::string("unknown session ") + kUnknownSession;
  const std::vector<Case> cases = {
      {"status", "GET", "/mcp", std::nullopt, 404, unknown},
      {"replace", "PUT", "/mcp", R"({"servers":{}})", 404, unknown},
      {"toggle", "POST", "/mcp/a/toggle", R"({"enabled":true})", 404, unknown},
      {"reconnect", "POST", "/mcp/a/reconnect", std::nullopt, 404, unknown},
      {"replace without servers", "PUT", "/mcp", R"({"server":{}})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `servers` at "
       "line 1 column 1"},
      {"toggle without enabled", "POST", "/mcp/a/toggle", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `enabled` at "
       "line 1 column 1"},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    for (const auto& c : cases) {
      AWAIT_INTO(answer, call(router, c.method, base + c.rest, c.body));
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
      EXPECT_EQ(answer.body, c.text) << c.name;
    }
  });
  // No agent was started for any case.
  EXPECT_TRUE(agent_.runs().empty());
}

// Codex's status elements as status entries, in order, beside an empty
// stored set; codex's refusal of the status as a 400; a toggle refused
// without asking codex, and a reconnect that sends codex the reload whatever
// the name.
TEST_F(SessionMcp, ACodexSessionReportsEachElementAsAStatusEntry) {
  struct Row {
    const char* name;
    json element;
    json entry;
  };
  // Each row maps one codex status element to the entry expected in the answer. A text toolsError
  // gives "failed" and wins over "notLoggedIn", which gives "needs-auth". A null or non-text
  // toolsError and any other authStatus give "connected". A missing name or a non-object element
  // gives a null name.
  const std::vector<Row> rows = {
      {"not signed in", {{"name", "a"}, {"authStatus", "notLoggedIn"}},
       {{"name", "a"}, {"status", "needs-auth"}}},
      {"a tools error wins over the sign-in",
       {{"name", "b"}, {"authStatus", "notLoggedIn"}, {"toolsError", "boom"}},
       {{"name", "b"}, {"status", "failed"}, {"error", "boom"}}},
      {"a null tools error is none", {{"name", "c"}, {"toolsError", nullptr}},
       {{"name", "c"}, {"status", "connected"}}},
      {"a tools error that is no text is none", {{"name", "d"}, {"toolsError", 5}},
       {{"name", "d"}, {"status", "connected"}}},
      {"another sign-in state", {{"name", "e"}, {"authStatus", "bearerToken"}},
       {{"name", "e"}, {"status", "connected"}}},
      {"no name", {{"authStatus", "notLoggedIn"}}, {{"name", nullptr}, {"status", "needs-auth"}}},
      {"not an object", "x", {{"name", nullptr}, {"status", "connected"}}},
  };
  json data = json::array(), entries = json::array();
  for (const auto& row : rows) {
    data.push_back(row.element);
    entries.push_back(row.entry);
  }
  // The codex script serves four requests in order: the full list, a "data" that is no array, a
  // refusal, and the reload.
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex",
      codex_script::steps({codex_script::open_thread("thread/start", {{"id", "th-1"}}),
                           codex_script::answer("mcpServerStatus/list", {{"data", data}}),
                           codex_script::answer("mcpServerStatus/list", {{"data", "none"}}),
                           codex_script::refuse("mcpServerStatus/list", "thread gone"),
                           codex_script::answer("config/mcpServer/reload", json::object()),
                           json::array({{{"ignore_eof", true}}})}));
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_codex_bin(codex.program());
    AWAIT_INTO(session, open_session(router, engine::Driver::codex));
    AWAIT_INTO(status, call(router, "GET", session + "/mcp"));
    EXPECT_EQ(status.status, 200u) << status.body;
    const json answer = json::parse(status.body, nullptr, false);
    // Stops the coroutine if the answer has the wrong shape, so the lookups below never run on a
    // non-object.
    CO_ASSERT_TRUE(answer.is_object() && answer["servers"].is_array());
    EXPECT_EQ(answer["session"], json::object());
    EXPECT_EQ(answer["servers"].size(), rows.size());
    // The bound uses both sizes so a short answer fails the size check above rather than reading
    // past its end.
    for (std::size_t i = 0; i < rows.size() && i < answer["servers"].size(); ++i) {
      EXPECT_EQ(answer["servers"][i], rows[i].entry) << rows[i].name;
    }
    AWAIT_INTO(no_list, call(router, "GET", session + "/mcp"));
    // A "data" that is no array yields an empty servers list rather than an error.
    EXPECT_EQ(no_list.body, R"({"servers":[],"session":{}})") << "data that is no array";
    AWAIT_INTO(refused, call(router, "GET", session + "/mcp"));
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_EQ(refused.body, "codex mcpServerStatus/list: codex error: thread gone");

    // The toggle is refused before codex is asked; the list of asked methods below contains no
    // toggle.
    AWAIT_INTO(toggled, call(router, "POST", session + "/mcp/a/toggle", R"({"enabled":false})"));
    EXPECT_EQ(toggled.status, 400u);
    EXPECT_EQ(toggled.body, "codex cannot do this for a running session");
    // Reconnect sends codex the same reload whatever server name is in the path.
    AWAIT_INTO(reconnected, call(router, "POST", session + "/mcp/nobody-knows/reconnect"));
    EXPECT_EQ(reconnected.status, 204u) << reconnected.body;
  });
  // Waits for a run record that already shows the reload rather than reading runs() at once.
  auto run = codex.wait_for([](const harness_test::AgentRecord& r) {
    for (const auto& line : r.stdin_values()) {
      if (line.value("method", "") == "config/mcpServer/reload") return true;
    }
    return false;
  });
  ASSERT_TRUE(run);
  std::vector<json> asked;
  for (const auto& line : run->stdin_values()) {
    const std::string method = line.value("method", "");
    // Keeps only MCP and config methods, leaving out thread/start and the other lines of the
    // session.
    if (method.starts_with("mcp") || method.starts_with("config/")) {
      asked.push_back({{"method", method}, {"params", line["params"]}});
    }
  }
  // Every status request names the thread id from the scripted open_thread answer and asks for
  // tools and auth detail only.
  const json status_params = {{"threadId", "th-1"}, {"detail", "toolsAndAuthOnly"}};
  EXPECT_EQ(asked, (std::vector<json>{{{"method", "mcpServerStatus/list"}, {"params", status_params}},
                                      {{"method", "mcpServerStatus/list"}, {"params", status_params}},
                                      {{"method", "mcpServerStatus/list"}, {"params", status_params}},
                                      {{"method", "config/mcpServer/reload"},
                                       {"params", json::object()}}}));
}

TEST_F(SessionMcp, ACodexPutStoresTheSetForTheNextStartAndAnEmptySetAsNull) {
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex",
      codex_script::steps({codex_script::open_thread("thread/start", {{"id", "th-1"}}),
                           codex_script::answer("mcpServerStatus/list", {{"data", json::array()}}),
                           json::array({{{"ignore_eof", true}}})}));
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_codex_bin(codex.program());
    AWAIT_INTO(session, open_session(router, engine::Driver::codex));
    // JSON objects compare by content, so the status can be checked against this set whatever key
    // order is kept; the recorded change lists the names as "a,b".
    const json servers = {{"b", {{"url", "http://127.0.0.1:9/mcp"}}},
                          {"a", {{"command", "srv"}, {"args", {"-x"}}}}};
    AWAIT_INTO(put, call(router, "PUT", session + "/mcp", json{{"servers", servers}}.dump()));
    EXPECT_EQ(put.status, 200u) << put.body;
    // A codex PUT only stores the set, and the answer reports that a restart is needed for it to
    // apply.
    EXPECT_EQ(put.body, R"({"restart_required":true})");
    AWAIT_INTO(status, call(router, "GET", session + "/mcp"));
    EXPECT_EQ(status.status, 200u) << status.body;
    EXPECT_EQ(json::parse(status.body, nullptr, false)["session"], servers);

    AWAIT_INTO(cleared, call(router, "PUT", session + "/mcp", R"({"servers":{}})"));
    EXPECT_EQ(cleared.status, 200u) << cleared.body;
    EXPECT_EQ(cleared.body, R"({"restart_required":true})");
    AWAIT_INTO(stored, stored_text(router, session));
    // An empty set is not kept as "{}" text but as NULL.
    EXPECT_EQ(stored, std::nullopt) << "an empty set is stored as NULL";
    AWAIT_INTO(changes, mcp_changes(router, session));
    // Two changes: from no set to a and b, then from a and b back to none.
    EXPECT_EQ(changes, (std::vector<std::string>{"->a,b", "a,b>-"}));
  });
  // The codex that runs was not told: it was asked for its status only.
  const auto runs = codex.runs();
  ASSERT_EQ(runs.size(), 1u);
  // No config method reached the running codex, so the stored set waits for the next start.
  for (const auto& line : runs[0].stdin_values()) {
    EXPECT_FALSE(line.value("method", "").starts_with("config/")) << line.dump();
  }
}

TEST_F(SessionMcp, TheInProcessServerCannotBeReplacedForEitherDriver) {
  // Claude answers exactly one set request; the codex script only opens its thread.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude",
      json::array({{{"read", 1}}, kNextClaudeRequest,
                   claude_script::reply({{"added", {"a"}}, {"removed", json::array()}}),
                   {{"ignore_eof", true}}}));
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex",
      codex_script::steps({codex_script::open_thread("thread/start", {{"id", "th-1"}}),
                           json::array({{{"ignore_eof", true}}})}));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& eng = *router.state().engine;
    eng.with_claude_bin(claude.program());
    eng.with_codex_bin(codex.program());
    // Each pass opens a session for one driver and repeats the same two PUTs against it.
    for (auto driver : {engine::Driver::claude, engine::Driver::codex}) {
      const char* name = driver == engine::Driver::claude ? "claude" : "codex";
      AWAIT_INTO(session, open_session(router, driver));
      // The first set has no reserved name and is accepted.
      AWAIT_INTO(put, call(router, "PUT", session + "/mcp", R"({"servers":{"a":{"command":"x"}}})"));
      EXPECT_EQ(put.status, 200u) << name << ": " << put.body;
      // A set naming fernhollow is refused as a whole, so server b is not stored either.
      AWAIT_INTO(refused, call(router, "PUT", session + "/mcp",
                               R"({"servers":{"b":{"command":"y"},"fernhollow":{"command":"z"}}})"));
      EXPECT_EQ(refused.status, 400u) << name;
      EXPECT_EQ(refused.body, "fernhollow is fernhollow's own MCP server and cannot be replaced")
          << name;
      AWAIT_INTO(stored, stored_text(router, session));
      // The column still holds the first set exactly as stored.
      EXPECT_EQ(stored, R"({"a":{"command":"x"}})") << name << ": the former set stays";
    }
  });
  // Claude was asked once: the refused set never reached it.
  const auto runs = claude.runs();
  ASSERT_EQ(runs.size(), 1u);
  int set_requests = 0;
  for (const auto& line : runs[0].stdin_values()) {
    if (line.value("type", "") == "control_request" &&
        line["request"].value("subtype", "") == "mcp_set_servers") {
      ++set_requests;
      // The in-process server goes with the client's set, so claude keeps it.
      EXPECT_EQ(line["request"]["servers"],
                (json{{"a", {{"command", "x"}}},
                      {"fernhollow", {{"type", "sdk"}, {"name", "fernhollow"}}}}));
    }
  }
  // One set request for the single accepted PUT; the claude session of this test is the only
  // claude run.
  EXPECT_EQ(set_requests, 1);
}

// A stored value that is no JSON object: the status and a codex PUT answer
// 500 and leave it alone; a claude PUT that claude accepts replaces it.
TEST_F(SessionMcp, ACorruptStoredSetFailsTheStatusAndACodexPutButAClaudePutReplacesIt) {
  // Claude answers its status with an empty list, then answers the set with {"added":["a"]}; codex
  // answers two status requests with empty lists.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude",
      json::array({{{"read", 1}}, kNextClaudeRequest,
                   claude_script::reply({{"mcpServers", json::array()}}), kNextClaudeRequest,
                   claude_script::reply({{"added", {"a"}}}), {{"ignore_eof", true}}}));
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex",
      codex_script::steps({codex_script::open_thread("thread/start", {{"id", "th-1"}}),
                           codex_script::answer("mcpServerStatus/list", {{"data", json::array()}}),
                           codex_script::answer("mcpServerStatus/list", {{"data", json::array()}}),
                           json::array({{{"ignore_eof", true}}})}));
  // Valid JSON, but an array where an object of servers is expected.
  const std::string corrupt = "[1,2]";
  const std::string corrupt_text = "corrupt MCP servers: expected a JSON object of servers";
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& eng = *router.state().engine;
    eng.with_claude_bin(claude.program());
    eng.with_codex_bin(codex.program());
    AWAIT_INTO(codex_session, open_session(router, engine::Driver::codex));
    AWAIT_INTO(claude_session, open_session(router, engine::Driver::claude));
    // Both agents run before the value goes bad: a start reads the set too.
    for (const auto& session : {codex_session, claude_session}) {
      AWAIT_INTO(status, call(router, "GET", session + "/mcp"));
      EXPECT_EQ(status.status, 200u) << status.body;
    }
    // Spoils both sessions' stored sets at once, because store_text updates every row.
    co_await store_text(router, corrupt);

    AWAIT_INTO(status, call(router, "GET", codex_session + "/mcp"));
    // The codex status needs the stored set for its "session" field, so it fails with a 500 naming
    // the corruption.
    EXPECT_EQ(status.status, 500u);
    EXPECT_EQ(status.body, corrupt_text);
    AWAIT_INTO(codex_put, call(router, "PUT", codex_session + "/mcp",
                               R"({"servers":{"a":{"command":"x"}}})"));
    EXPECT_EQ(codex_put.status, 500u);
    EXPECT_EQ(codex_put.body, corrupt_text);
    AWAIT_INTO(codex_stored, stored_text(router, codex_session));
    // The failed codex PUT left the corrupt text in place.
    EXPECT_EQ(codex_stored, corrupt);

    AWAIT_INTO(claude_put, call(router, "PUT", claude_session + "/mcp",
                                R"({"servers":{"a":{"command":"x"}}})"));
    EXPECT_EQ(claude_put.status, 200u) << claude_put.body;
    // A claude PUT answers with claude's own reply as is.
    EXPECT_EQ(claude_put.body, R"({"added":["a"]})");
    AWAIT_INTO(claude_stored, stored_text(router, claude_session));
    EXPECT_EQ(claude_stored, R"({"a":{"command":"x"}})");
    AWAIT_INTO(changes, mcp_changes(router, claude_session));
    // The corrupt former value is recorded as an absent side, giving "->a".
    EXPECT_EQ(changes, std::vector<std::string>{"->a"});
    AWAIT_INTO(codex_changes, mcp_changes(router, codex_session));
    // No change was recorded for the codex session, since its PUT failed.
    EXPECT_TRUE(codex_changes.empty());
  });
}

// A claude session's answers are claude's own: the status passes its
// `mcpServers` on (null when it gives none), a toggle and a reconnect send
// their requests, and a refusal is the client's to fix.
TEST_F(SessionMcp, AClaudeSessionPassesClaudesAnswersOn) {
  // Passed back unchanged, fields such as scope and config included.
  const json servers = json::array(
      {{{"name", "a"}, {"status", "pending"}, {"scope", "dynamic"}, {"config", {{"x", 1}}}}});
  // The replies are consumed in order: status, toggle, reconnect of a, the refusal for b, then a
  // status answer without mcpServers.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude",
      json::array({{{"read", 1}}, kNextClaudeRequest, claude_script::reply({{"mcpServers", servers}}),
                   kNextClaudeRequest, claude_script::reply(json::object()), kNextClaudeRequest,
                   claude_script::reply(json::object()), kNextClaudeRequest,
                   claude_script::refuse("Server not found: b"),
                   kNextClaudeRequest, claude_script::reply({{"other", 1}}), {{"ignore_eof", true}}}));
  run_router([&](api::Router& router) -> awaitable<void> {
    router.state().engine->with_claude_bin(claude.program());
    AWAIT_INTO(session, open_session(router, engine::Driver::claude));
    struct Step {
      const char* name;
      const char* method;
      std::string rest;
      std::optional<std::string> body;
      unsigned status;
      std::string text;
    };
    // A 204 step expects an empty body; a missing mcpServers becomes "servers":null rather than an
    // empty list.
    const std::vector<Step> steps = {
        {"status", "GET", "/mcp", std::nullopt, 200,
         json{{"servers", servers}, {"session", json::object()}}.dump()},
        {"toggle", "POST", "/mcp/a/toggle", R"({"enabled":false})", 204, ""},
        {"reconnect", "POST", "/mcp/a/reconnect", std::nullopt, 204, ""},
        {"reconnect refused", "POST", "/mcp/b/reconnect", std::nullopt, 400,
         "Server not found: b"},
        {"status without mcpServers", "GET", "/mcp", std::nullopt, 200,
         R"({"servers":null,"session":{}})"},
    };
    for (const auto& s : steps) {
      AWAIT_INTO(answer, call(router, s.method, session + s.rest, s.body));
      EXPECT_EQ(answer.status, s.status) << s.name << ": " << answer.body;
      EXPECT_EQ(answer.body, s.text) << s.name;
    }
  });
  const auto runs = claude.runs();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<json> requests;
  for (const auto& line : runs[0].stdin_values()) {
    if (line.value("type", "") != "control_request") continue;
    // The initialize handshake is dropped so only the five MCP requests are compared.
    json request = line["request"];
    if (request.value("subtype", "") != "initialize") requests.push_back(request);
  }
  EXPECT_EQ(requests,
            (std::vector<json>{{{"subtype", "mcp_status"}},
                               {{"subtype", "mcp_toggle"}, {"serverName", "a"}, {"enabled", false}},
                               {{"subtype", "mcp_reconnect"}, {"serverName", "a"}},
                               {{"subtype", "mcp_reconnect"}, {"serverName", "b"}},
                               {{"subtype", "mcp_status"}}}));
}

}  // namespace
}  // namespace api_test
