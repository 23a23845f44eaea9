/*
 * Drives an api::Router in process through the RouterFixture helpers and checks its behaviour from
 * outside. The tests cover method and path matching with their 405, 404 and 400 answers, HEAD
 * answered like GET without a body, and the shape of api::route_table(). They also check that the
 * route table's remaining operations are reachable, the limit on buffered JSON bodies, and which
 * routes compress their answers. Each test passes run_router a coroutine that sends requests and
 * awaits the answers one after another. Rows of a case table run in order against the same router.
 */
#include "darezazivuv/api/router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "darezazivuv/api/body_decode.hpp"
#include "darezazivuv/api/compression.hpp"
#include "darezazivuv/api/route_table.hpp"
#include "darezazivuv/api/tests/decompress.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;

// Adds nothing to RouterFixture; it only gives this file's tests their own suite name.
class RouterTest : public RouterFixture {};

// A session path whose id parses as a UUID but names no session, so handlers under it run and
// answer 404 "unknown session".
const std::string kSessionPath = std::string("/api/v1/sessions/") + kUnknownSession;

// Every row is sent on its own. A 405 answer carries `allow` listing the path's methods, with HEAD
// right after GET. A 404 or 400 answer carries no `allow` header.
TEST_F(RouterTest, MethodsAndPaths) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    unsigned status;
    std::optional<std::string> allow;  // expected `allow`
    std::optional<std::string> body;   // expected body, when it matters
  };
  // Matching is exact on segments: "/health/" and an extra segment are 404, and an empty capture
  // is 404 rather than a parse failure. A query string does not take part in matching. "%7B…%7D"
  // decodes to a braced UUID that still parses, so the answer is 404 naming the plain hyphenated
  // form. "%FF" and "%C3" decode to bytes that are not UTF-8, so they are refused as 400 before
  // any UUID parsing.
  const Case cases[] = {
      {"DELETE on the session list", "DELETE", "/api/v1/sessions", 405, "GET,HEAD,POST", ""},
      {"POST on a GET route", "POST", "/health", 405, "GET,HEAD", ""},
      {"PUT on a path of three methods", "PUT", kSessionPath + "/claude-login", 405,
       "GET,HEAD,POST,DELETE", ""},
      {"OPTIONS is no method of the API", "OPTIONS", "/api/v1/me/defaults", 405, "GET,HEAD,PUT",
       ""},
      {"unknown path", "GET", "/api/v2/sessions", 404, std::nullopt, ""},
      {"unknown path, POST", "POST", "/nowhere", 404, std::nullopt, ""},
      {"trailing slash", "GET", "/health/", 404, std::nullopt, ""},
      {"empty capture", "GET", "/api/v1/sessions//history", 404, std::nullopt, ""},
      {"extra segment", "GET", kSessionPath + "/history/more", 404, std::nullopt, ""},
      {"health", "GET", "/health", 200, std::nullopt, R"({"status":"ok"})"},
      {"health with a query", "GET", "/health?x=1", 200, std::nullopt, R"({"status":"ok"})"},
      {"HEAD of a GET route", "HEAD", "/health", 200, std::nullopt, ""},
      {"bad session id", "GET", "/api/v1/sessions/not-a-uuid/history", 400, std::nullopt,
       "Invalid URL: Cannot parse `id` with value `not-a-uuid`: UUID parsing failed: invalid "
       "character: found `n` at 1"},
      {"bad project id", "DELETE", "/api/v1/projects/1234", 400, std::nullopt,
       "Invalid URL: Cannot parse `id` with value `1234`: UUID parsing failed: invalid length: "
       "found 4"},
      {"id percent-decoded before it is read", "GET",
       "/api/v1/sessions/%7B0192e4a1-7b3c-7def-8a12-3456789abcde%7D/models", 404, std::nullopt,
       "unknown session 0192e4a1-7b3c-7def-8a12-3456789abcde"},
      {"id that is not UTF-8 once decoded", "GET", "/api/v1/sessions/%FF/models", 400, std::nullopt,
       "Invalid URL: Invalid UTF-8 in `id`"},
      {"a name that is not UTF-8", "GET", "/api/v1/blobs/%C3", 400, std::nullopt,
       "Invalid URL: Invalid UTF-8 in `name`"},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    for (const auto& c : cases) {
      AWAIT_INTO(answer, send_text(router, request(c.method, c.target)));
      EXPECT_EQ(answer.status, c.status) << c.name;
      EXPECT_EQ(answer.header("allow"), c.allow) << c.name;
      // Every row here gives a body, so every row is checked; "" demands an empty body.
      if (c.body) {
        EXPECT_EQ(answer.body, *c.body) << c.name;
      }
    }
  });
}

// HEAD must repeat GET's status and its header fields exactly, whatever length header GET sends,
// while sending no body.
TEST_F(RouterTest, HeadAnswersTheGetHeadersAndReleasesTheBody) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(get, send_text(router, request("GET", "/health")));
    AWAIT_INTO(head, send_text(router, request("HEAD", "/health")));
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_FALSE(head.had_body);
    EXPECT_TRUE(get.had_body);
  });
}

TEST_F(RouterTest, TheTableHoldsFiftyOperationsOnThirtySevenPathsAndTheReferencePage) {
  std::set<std::string_view> paths;
  std::set<std::string_view> operations;
  std::set<std::pair<std::string_view, std::string_view>> method_paths;
  std::vector<std::string_view> compressed;
  // Each (method, path) pair may appear once; a second route on the same pair would make the
  // emplace fail.
  for (const auto& route : api::route_table()) {
    EXPECT_TRUE(method_paths.emplace(route.method, route.path).second) << route.path;
    // An operation carries its entry in the API reference; the page and its
    // viewer script are no operations.
    EXPECT_EQ(route.openapi != nullptr, !route.operation_id.empty()) << route.path;
    // This runs before the empty-id check, so a docs route marked compressed would add an empty id
    // and break the comparison on the compressed list.
    if (route.compressed) compressed.push_back(route.operation_id);
    if (route.operation_id.empty()) {
      EXPECT_TRUE(route.path == "/docs" || route.path == "/docs/api-reference.js") << route.path;
      continue;
    }
    EXPECT_TRUE(operations.insert(route.operation_id).second) << route.operation_id;
    paths.insert(route.path);
  }
  // Fifty operations share thirty-seven distinct paths, because several methods sit on one path.
  // The two docs routes are counted in neither set.
  EXPECT_EQ(operations.size(), 50u);
  EXPECT_EQ(paths.size(), 37u);
  EXPECT_EQ(compressed, (std::vector<std::string_view>{"history", "transcript"}));
}

// What each operation that reads a body or a query needs to get past its
// decoding; the others take nothing.
const std::map<std::string_view, std::pair<std::string, std::string>> kGoodInputs = {
    // operation id → (query, JSON body)
    {"create_project", {"", R"({"name":"n","path":"/p"})"}},
    {"update_project", {"", R"({"name":"n"})"}},
    {"set_mcp_servers", {"", R"({"servers":{}})"}},
    {"toggle_mcp_server", {"", R"({"enabled":true})"}},
    {"complete_mcp_auth", {"", R"({"callback_url":"http://x"})"}},
    {"finish_claude_login", {"", R"({"code":"c#s"})"}},
    {"send_message", {"", R"({"text":"hi"})"}},
    {"rollback", {"", R"({"message_seq":3})"}},
    {"adopt", {"", R"({"jsonl_path":"/t.jsonl"})"}},
    {"approve", {"", R"({"request_id":"r","behavior":"allow"})"}},
    {"set_model", {"", R"({"model":"m"})"}},
    {"upload", {"filename=a.png", ""}},
};

// Operations whose handlers are built; their own tests cover them.
const std::set<std::string_view> kBuilt = {
    "history",       "transcript",     "upload",         "blob",
    "list_sessions", "create_session", "rename_session", "delete_session", "context_usage",
    "compact",       "interrupt",      "stop_task",      "restart",        "rollback_points",
    "rollback",      "reimport",       "adopt",          "approve",        "list_models",
    "set_model",
    "mcp_status",    "set_mcp_servers", "toggle_mcp_server", "reconnect_mcp_server",
    "start_mcp_auth", "clear_mcp_auth",  "complete_mcp_auth",
    "list_projects", "create_project", "update_project", "delete_project",
    "get_user_defaults", "set_user_defaults", "list_providers",
    "send_message",  "events",
    "about",         "harness_update_status",          "update_harness",
    "claude_login_status", "start_claude_login", "cancel_claude_login", "finish_claude_login",
    "codex_login_status",  "start_codex_login",  "cancel_codex_login",
    "list_mcp_config", "put_mcp_server", "delete_mcp_server"};

// The loop skips the docs routes (empty id) and health, which leaves 49 operations. Those not in
// kBuilt must decode their path, query and body and then answer 501. kBuilt as listed holds 49
// names, so the expected count is 49 − 49 = 0. The loop body then runs for no route, and any
// operation left out of kBuilt would make the count fail.
TEST_F(RouterTest, EveryOperationNotBuiltYetDecodesItsInputsAndAnswers501) {
  run_router([&](api::Router& router) -> awaitable<void> {
    int pending = 0;
    for (const auto& route : api::route_table()) {
      if (route.operation_id.empty() || route.operation_id == "health") continue;
      if (kBuilt.contains(route.operation_id)) continue;
      std::string target(route.path);
      // Only the first occurrence of each placeholder is replaced. For example,
      // "/x/{id}/y/{task_id}" becomes "/x/<kUnknownSession>/y/t".
      for (auto [param, value] : {std::pair{"{id}", kUnknownSession},
                                  {"{name}", "x"},
                                  {"{task_id}", "t"},
                                  {"{agent}", "claude"},
                                  {"{scope}", "global"}}) {
        if (auto at = target.find(param); at != std::string::npos) {
          target.replace(at, std::string_view(param).size(), value);
        }
      }
      // The default "{}" gives operations missing from kGoodInputs a body that decodes. An entry
      // replaces it; upload's entry sends an empty body and its filename in the query.
      std::string body = "{}";
      if (auto inputs = kGoodInputs.find(route.operation_id); inputs != kGoodInputs.end()) {
        if (!inputs->second.first.empty()) target += "?" + inputs->second.first;
        body = inputs->second.second;
      }
      AWAIT_INTO(
          answer,
          send_text(router, request(std::string(route.method), target, json_headers()), body));
      // A 501 answer is plain text whose body names the operation id, so the message shows which
      // operation is still pending.
      EXPECT_EQ(answer.status, 501u) << route.operation_id << ": " << answer.body;
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << route.operation_id;
      EXPECT_NE(answer.body.find(route.operation_id), std::string::npos) << answer.body;
      ++pending;
    }
    EXPECT_EQ(pending, 49 - static_cast<int>(kBuilt.size()));
  });
}

// The body arrives in two scripted chunks. pulled() == 0 shows the id in the path is parsed and
// refused before the router asks for any body bytes.
TEST_F(RouterTest, ABadIdIsRefusedBeforeTheBodyIsRead) {
  run_router([&](api::Router& router) -> awaitable<void> {
    ScriptedBody body({R"({"title":)", R"("t"})"});
    AWAIT_INTO(answer,
               send(router, request("PATCH", "/api/v1/sessions/not-a-uuid", json_headers()), body));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_TRUE(answer.body.starts_with("Invalid URL: ")) << answer.body;
    EXPECT_EQ(body.pulled(), 0);
  });
}

// A SetModel body of exactly `size` bytes: the model, then padding in a
// member the record skips.
std::string set_model_body(std::size_t size) {
  // The prefix is 20 bytes and the closing `"}` is 2, so the padding is size − 22. For example,
  // size 30 gives 8 'x'. The size must be at least 22.
  std::string body = R"({"model":"m","pad":")";
  const std::string end = "\"}";
  body.append(size - body.size() - end.size(), 'x');
  return body + end;
}

TEST_F(RouterTest, JsonBodiesStopAtThirtyTwoMebibytes) {
  const std::string target = kSessionPath + "/model";
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  run_router([&](api::Router& router) -> awaitable<void> {
    {
      SCOPED_TRACE("exactly the limit, declared");
      // whole() declares the body's own length. At exactly the limit the body is buffered and
      // decoded, and the 404 for the unknown session shows the handler ran.
      ScriptedBody body = ScriptedBody::whole(set_model_body(api::kBodyLimit));
      AWAIT_INTO(answer, send(router, request("POST", target, json_headers()), body));
      // Decoded whole: the operation ran and found no session.
      EXPECT_EQ(answer.status, 404u) << answer.body;
    }
    {
      SCOPED_TRACE("one byte more, declared: refused before a byte is read");
      // The second argument declares a length one over the limit. The refusal rests on that
      // declared length alone, so no chunk is pulled.
      ScriptedBody body({set_model_body(api::kBodyLimit + 1)}, api::kBodyLimit + 1);
      AWAIT_INTO(answer, send(router, request("POST", target, json_headers()), body));
      EXPECT_EQ(answer.status, 413u);
      EXPECT_EQ(answer.body, too_long);
      EXPECT_EQ(body.pulled(), 0);
    }
    {
      SCOPED_TRACE("undeclared, growing past the limit: refused while more is coming");
      const std::string whole = set_model_body(api::kBodyLimit + 2);
      // With an even limit the chunks are limit/2, limit/2, 1 and 1 bytes. After the third pull
      // the buffered total is limit + 1, which is over the limit, so the router refuses without
      // pulling the fourth chunk.
      const std::size_t half = api::kBodyLimit / 2;
      ScriptedBody body({whole.substr(0, half), whole.substr(half, half), whole.substr(2 * half, 1),
                         whole.substr(2 * half + 1)});
      AWAIT_INTO(answer, send(router, request("POST", target, json_headers()), body));
      EXPECT_EQ(answer.status, 413u);
      EXPECT_EQ(answer.body, too_long);
      EXPECT_EQ(body.pulled(), 3) << "the fourth chunk was never asked for";
    }
    {
      SCOPED_TRACE("a body that fails while it is read");
      ScriptedBody body({"{\"model\""});
      // The read fails once the scripted chunks run out. A read failure is answered 400, with its
      // message after the same "Failed to buffer the request body: " prefix the 413 answers use.
      body.fail_after_chunks("the client made no progress for 30 s");
      AWAIT_INTO(answer, send(router, request("POST", target, json_headers()), body));
      EXPECT_EQ(answer.status, 400u);
      EXPECT_EQ(answer.body,
                "Failed to buffer the request body: the client made no progress for 30 s");
    }
  });
}

TEST_F(RouterTest, OnlyThePagingRoutesAreCompressed) {
  struct Case {
    const char* name;
    std::string target;
    const char* accept;
    std::optional<std::string> encoding;
  };
  // "gzip;q=0.5, br" picks br because br keeps weight 1. Equal weights are expected to pick gzip.
  // Weight 0 on both, or identity alone, leaves the answer plain. A 400 for "limit=ten" on history
  // is compressed like a success, while events, docs and models are never compressed.
  const Case cases[] = {
      {"history, gzip", kSessionPath + "/history", "gzip", "gzip"},
      {"transcript, Brotli preferred", kSessionPath + "/transcript", "gzip;q=0.5, br", "br"},
      {"history, equal weights", kSessionPath + "/history", "gzip, deflate, br", "gzip"},
      {"history, identity only", kSessionPath + "/history", "identity", std::nullopt},
      {"history, nothing accepted", kSessionPath + "/history", "gzip;q=0, br;q=0", std::nullopt},
      {"history, a refusal compressed too", kSessionPath + "/history?limit=ten", "br", "br"},
      {"events never", kSessionPath + "/events", "gzip, br", std::nullopt},
      {"docs never", "/docs", "gzip, br", std::nullopt},
      {"a session's models never", kSessionPath + "/models", "gzip", std::nullopt},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      AWAIT_INTO(plain, send_text(router, request("GET", c.target)));
      AWAIT_INTO(answer,
                 send_text(router, request("GET", c.target, {{"accept-encoding", c.accept}})));
      // Each row sends the same GET twice, once without accept-encoding, so the plain answer is
      // the reference for status and bytes.
      EXPECT_EQ(answer.status, plain.status);
      EXPECT_EQ(answer.header("content-encoding"), c.encoding);
      // The plain body must be at least kSmallestCompressed bytes. A missing content-encoding
      // therefore comes from the route or the accept header, not from a body too small to
      // compress.
      EXPECT_GE(plain.body.size(), api::kSmallestCompressed);
      if (!c.encoding) {
        EXPECT_EQ(answer.body, plain.body);
      } else if (*c.encoding == "gzip") {
        // The decoded body must equal the plain body byte for byte.
        EXPECT_EQ(gunzip(answer.body), plain.body);
      } else {
        EXPECT_EQ(unbrotli(answer.body), plain.body);
      }
    }
  });
}

}  // namespace
}  // namespace api_test
