// Where a session's selectable models come from, beyond the models its
// provider configures: a claude provider's live endpoint listing, the running
// claude when that listing fails, the claude program's catalogue met with the
// endpoint of the agent's own login (or alone when it fails), and a codex
// app-server's own listing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/json/writer.hpp"
#include "support/tests/http_test_server.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Checks where a session's GET /models gets its list. A claude provider's list comes from its
// endpoint's /v1/models, or from the running claude when that fails. Without a provider, the
// listing from the ANTHROPIC_* endpoint is merged with the catalogue cached in the catalog, or the
// catalogue alone is used when the endpoint fails. A codex session uses its app-server's
// model/list. Each case runs its own router, while the test servers and scripted agents record
// what was asked, so a test can tell which source answered.
class SessionModels : public RouterFixture {
 protected:
  static awaitable<Answer> get(api::Router& router, std::string target) {
    auto sending = send_text(router, request("GET", std::move(target)));
    co_return co_await std::move(sending);
  }

  // The "value" of each entry of a models answer, in order.
  static std::vector<std::string> values_of(const std::string& body) {
    std::vector<std::string> out;
    const json entries = json::parse(body, nullptr, false);
    // A non-array answer becomes one marker value carrying the body, so a failing comparison shows
    // what came back.
    if (!entries.is_array()) return {"<not an array: " + body + ">"};
    for (const auto& entry : entries) out.push_back(entry.value("value", "<none>"));
    return out;
  }
};

TEST_F(SessionModels, AClaudeSessionsModelsComeFromItsEndpointElseFromTheRunningClaude) {
  support_test::HttpTestServer live([](const support_test::SeenRequest& seen)
                                        -> std::optional<std::string> {
    // Only the listing path answers; any other path gets 404.
    if (seen.target != "/v1/models") return support_test::http_reply(404, "");
    return support_test::http_reply(
        200, R"({"data":[{"id":"m-live","display_name":"Live"},{"id":"m-other"}],"has_more":false})",
        {"Content-Type: application/json"});
  });
  // Answers 500 to everything, so a provider on it must fall back.
  support_test::HttpTestServer dead([](const support_test::SeenRequest&) -> std::optional<std::string> {
    return support_test::http_reply(500, "down");
  });
  // builtin off: no catalogue of the claude program's own is asked for.
  const std::string providers =
      R"({"version":2,"builtin":false,"providers":{
          "models-live":{"driver":"claude","base_url":")" + live.base_url() +
      R"(","auth_token":"t","default_model":"m-live"},
          "models-dead":{"driver":"claude","base_url":")" + dead.base_url() +
      R"(","auth_token":"t","default_model":"m-dead"}}})";
  const json agent_models = json::array({{{"value", "from-claude"}, {"displayName", "Claude's"}}});
  // The script reads one line, then answers the first control request with agent_models.
  harness_test::ScriptedAgent claude(
      dir_.path(), "claude-models",
      json::array({{{"read", 1}},
                   {{"read_until", {{"type", "control_request"}}}},
                   {{"write",
                     {{"type", "control_response"},
                      {"response",
                       {{"subtype", "success"},
                        {"request_id", "$request_id"},
                        {"response", {{"models", agent_models}}}}}}}},
                   {{"ignore_eof", true}}}));
  struct Case {
    const char* name;
    const char* provider;
    std::vector<std::string> values;
    bool claude_asked;
  };
  // Each case names a provider, the values expected in order, and whether a new claude run must
  // appear.
  const Case cases[] = {
      {"the provider's endpoint lists them", "models-live", {"m-live", "m-other"}, false},
      {"a failing endpoint with nothing cached falls to the running claude", "models-dead",
       {"from-claude"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_router([&](api::Router& router) -> awaitable<void> {
      auto& engine = *router.state().engine;
      engine.with_providers(registry(providers));
      engine.with_claude_bin(claude.program());
      // The same scripted agent records runs across both routers, so each case compares against
      // the count taken before it.
      const auto runs_before = claude.runs().size();
      AWAIT_INTO(id, create_session(router, json{{"provider", c.provider}}));
      CO_ASSERT_TRUE(!id.empty());
      AWAIT_INTO(models, get(router, "/api/v1/sessions/" + id + "/models"));
      EXPECT_EQ(models.status, 200u) << models.body;
      EXPECT_EQ(values_of(models.body), c.values) << models.body;
      EXPECT_EQ(claude.runs().size() > runs_before, c.claude_asked);
    });
  }
  EXPECT_FALSE(live.seen().empty());
  // The dead endpoint was tried before the fallback to the running claude.
  EXPECT_FALSE(dead.seen().empty()) << "the failing endpoint was asked first";
}

// A claude session without a provider, on the agent's own login, with the
// claude program's catalogue stored: the endpoint's listing meets the
// catalogue when it answers; when it fails the catalogue is the answer as it
// is stored. The running claude is never asked.
TEST_F(SessionModels, AClaudeSessionWithoutAProviderFallsBackToTheCatalogueAlone) {
  support_test::HttpTestServer live([](const support_test::SeenRequest& seen)
                                        -> std::optional<std::string> {
    if (seen.target != "/v1/models") return support_test::http_reply(404, "");
    return support_test::http_reply(
        200,
        R"({"data":[{"id":"m-cat","display_name":"Listed"},{"id":"m-other"}],"has_more":false})",
        {"Content-Type: application/json"});
  });
  support_test::HttpTestServer dead(
      [](const support_test::SeenRequest&) -> std::optional<std::string> {
        return support_test::http_reply(500, "down");
      });
  // m-cat is served by the live endpoint and m-gone is not.
  const json catalogue =
      json::array({{{"alias", "cat"}, {"displayName", "Catalogued"}, {"value", "m-cat"}},
                   {{"alias", "gone"}, {"value", "m-gone"}}});
  struct Case {
    const char* name;
    std::string endpoint;
    std::string body;
  };
  // Live case: m-gone is dropped and m-cat keeps its alias but takes the endpoint's display name
  // "Listed", then m-other follows with its id as display name. Dead case: the stored catalogue is
  // returned byte for byte.
  const Case cases[] = {
      {"the endpoint lists: the catalogue's models it serves, named by it, then its others",
       live.base_url(),
       R"([{"alias":"cat","displayName":"Listed","value":"m-cat"},)"
       R"({"displayName":"m-other","value":"m-other"}])"},
      {"the endpoint fails: the catalogue alone, unchanged", dead.base_url(),
       support::json::to_text(catalogue)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint and token come from the environment for this case only; the API key is removed
    // so only the token is set.
    session_engine::testing::ScopedEnv base_url("ANTHROPIC_BASE_URL", c.endpoint);
    session_engine::testing::ScopedEnv token("ANTHROPIC_AUTH_TOKEN", "t");
    session_engine::testing::ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
    // A new memo is installed in the router state for each case, so nothing listed in one case is
    // seen by the next.
    session_engine::engine::ListingMemo memo;
    run_router([&](api::Router& router) -> awaitable<void> {
      router.state().listing_memo = &memo;
      auto& engine = *router.state().engine;
      // Stores the catalogue under the claude harness key and a version string before the session
      // is created.
      CO_ASSERT_TRUE(session_log::catalog::cache_provider_models(
          *engine.catalog(), session_engine::engine::kClaudeHarnessKey, "2.1.0 (Claude Code)",
          catalogue));
      // Only a model is given, so the session has no provider and runs on the agent's own login.
      AWAIT_INTO(id, create_session(router, json{{"model", "m"}}));
      CO_ASSERT_TRUE(!id.empty());
      AWAIT_INTO(models, get(router, "/api/v1/sessions/" + id + "/models"));
      EXPECT_EQ(models.status, 200u) << models.body;
      EXPECT_EQ(models.body, c.body);
    });
  }
  EXPECT_FALSE(live.seen().empty());
  EXPECT_FALSE(dead.seen().empty()) << "the endpoint was asked before the catalogue was answered";
  // The shared fixture agent never ran, so neither a running claude nor a catalogue process
  // answered.
  EXPECT_TRUE(agent_.runs().empty())
      << "neither the running claude nor a catalogue child was asked";
}

TEST_F(SessionModels, ACodexSessionWithoutConfiguredModelsAnswersItsAppServersListing) {
  namespace script = harness_test::codex_script;
  // The app-server answers one model/list request with two models.
  harness_test::ScriptedAgent codex(
      dir_.path(), "codex-models",
      script::steps({script::open_thread("thread/start", {{"id", "th-1"}}),
                     script::answer("model/list",
                                    {{"data", json::array({{{"model", "gpt-one"},
                                                            {"displayName", "One"}},
                                                           {{"model", "gpt-two"},
                                                            {"displayName", "Two"}}})}}),
                     json::array({{{"ignore_eof", true}}})}));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    engine.with_codex_bin(codex.program());
    AWAIT_INTO(id, create_session(router, json{{"driver", "codex"}}));
    CO_ASSERT_TRUE(!id.empty());
    AWAIT_INTO(models, get(router, "/api/v1/sessions/" + id + "/models"));
    EXPECT_EQ(models.status, 200u) << models.body;
    // Each entry's "model" becomes its "value", in codex's order.
    EXPECT_EQ(values_of(models.body), (std::vector<std::string>{"gpt-one", "gpt-two"}));
    const json entries = json::parse(models.body, nullptr, false);
    EXPECT_EQ(entries[0].value("displayName", ""), "One") << models.body;
    EXPECT_FALSE(entries[0].contains("alias")) << "claude's catalogue form: " << models.body;
    // One codex run served both the session and the listing.
    EXPECT_EQ(codex.runs().size(), 1u);
  });
}

}  // namespace
}  // namespace api_test
