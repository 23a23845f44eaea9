// The providers endpoint through the router, against a fake Anthropic
// endpoint on 127.0.0.1 and a fake claude: where each provider's models come
// from, what is remembered and for how long, and when a claude child starts.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/model_listing.hpp"
#include "session-engine/engine/tests/fake_claude.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/tests/http_test_server.hpp"

namespace api_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
using session_engine::testing::ScopedEnv;
namespace engine = session_engine::engine;

// The catalogue the fake claude answers, and what the daemon makes of it.
const json kProvidersRawCatalogue =
    json::array({{{"value", "default"}}, {{"value", "m-1"}, {"displayName", "One"}}});
// What the test expects the daemon to make of the raw catalogue: the "default" entry dropped,
// "m-1" given an alias equal to its value, keys in byte order.
const json kProvidersCatalogue =
    json::array({{{"alias", "m-1"}, {"displayName", "One"}, {"value", "m-1"}}});
// A catalogue stored earlier by claude 2.0.0.
const json kStoredCatalogue = json::array({{{"alias", "m-1"}, {"value", "m-1"}},
                                           {{"alias", "gone"}, {"value", "gone"}}});
// The argument line the fake claude records for its catalogue run; each refresh check expects it
// first, followed by "--version".
const std::string kFakeClaudeArguments =
    "-p --input-format=stream-json --output-format=stream-json --verbose "
    "--include-partial-messages";

class ProviderRoutes : public RouterFixture {
 protected:
  // Runs `body` with the registry `providers`, claude played by the fake and
  // the router's listing memo on the test's clock.
  void run_providers(const std::string& providers, std::function<awaitable<void>(api::Router&)> body) {
    // The registry, the claude binary and the memo are all set before `body` runs, so its first
    // request already uses them.
    run_router([&](api::Router& router) -> awaitable<void> {
      auto& engine = *router.state().engine;
      engine.with_providers(registry(providers));
      engine.with_claude_bin(claude_.program());
      // The router gets a raw pointer while the fixture keeps ownership; replacing `memo_` between
      // runs gives each run an empty memo.
      router.state().listing_memo = memo_.get();
      co_await body(router);
    });
  }
  static awaitable<json> list(api::Router& router) {
    AWAIT_INTO(answer, send_text(router, request("GET", "/api/v1/providers")));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    co_return json::parse(answer.body, nullptr, false);
  }
  // Stores `models` as claude 2.0.0's catalogue, written at `fetched_at`.
  static void store_catalogue(api::Router& router, const std::string& fetched_at) {
    auto& catalog = *router.state().engine->catalog();
    // Every row of provider_models gets its fetched_at overwritten, so the listing's age is set by
    // the test rather than by the time of the write.
    ASSERT_TRUE(session_log::catalog::cache_provider_models(catalog, engine::kClaudeHarnessKey,
                                                            "2.0.0", kStoredCatalogue));
    auto db = catalog.pool().acquire();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value()->execute("UPDATE provider_models SET fetched_at = ?1", fetched_at));
  }
  // The stored listing of `provider`.
  static std::optional<session_log::CachedModelListing> stored(api::Router& router,
                                                               std::string_view provider) {
    auto row = session_log::catalog::provider_models(*router.state().engine->catalog(), provider);
    EXPECT_TRUE(row) << row.error().full();
    // nullopt both when the lookup failed (recorded above) and when `provider` has no stored
    // listing.
    return row ? row.value() : std::nullopt;
  }

  // The endpoint lists two models while `up`, and fails otherwise.
  std::atomic<bool> up_{true};
  support_test::HttpTestServer endpoint_{[this](const support_test::SeenRequest& seen) {
    // Any other target, and any request while `up_` is cleared, gets a 500 with an empty object.
    if (seen.target != "/v1/models" || !up_) return support_test::http_reply(500, "{}");
    // "m-3" has no display name; the live listing then shows its id as its displayName.
    json data = json::array({{{"id", "m-1"}, {"display_name", "Model One"}}, {{"id", "m-3"}}});
    return support_test::http_reply(200, json{{"data", data}}.dump());
  }};
  session_engine::testing::TempDir claude_dir_;
  // The fake reports "2.1.0 (Claude Code)" for its version and answers `kProvidersRawCatalogue` to
  // its catalogue run.
  engine_test::FakeClaude claude_{claude_dir_.path(), "echo '2.1.0 (Claude Code)'; exit 0",
                                  engine_test::answer_with(kProvidersRawCatalogue)};
  // The memo runs on the fixture's manual clock, so `clock_.advance` alone decides when a
  // remembered listing expires.
  std::unique_ptr<engine::ListingMemo> memo_ = std::make_unique<engine::ListingMemo>(clock_);
  // The daemon's own endpoint values are the test's to set.
  ScopedEnv base_url_{"ANTHROPIC_BASE_URL", std::nullopt};
  ScopedEnv auth_token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  ScopedEnv api_key_{"ANTHROPIC_API_KEY", std::nullopt};
};

TEST_F(ProviderRoutes, AnEndpointsListingIsLiveThenRememberedForAMinuteThenServedFromTheCatalog) {
  // "ep" points at the fake endpoint, with a trailing slash; "cfg" has configured models; "cx" is
  // a codex provider and the codex default.
  const std::string providers = R"({"version":2,"builtin":false,"default":{"codex":"cx"},"providers":{
      "ep":{"driver":"claude","base_url":")" + endpoint_.base_url() + R"(/","auth_token":"t"},
      "cfg":{"driver":"claude","name":"Configured","models":{"opus":{}}},
      "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a",
            "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})";
  const json live_models = json::array({{{"displayName", "Model One"}, {"value", "m-1"}},
                                        {{"displayName", "m-3"}, {"value", "m-3"}}});
  run_providers(providers, [&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(raw, send_text(router, request("GET", "/api/v1/providers")));
    // Every object's keys come in byte order.
    auto ordered = nlohmann::ordered_json::parse(raw.body);
    std::vector<std::string> keys;
    for (auto& [key, value] : ordered.items()) keys.push_back(key);
    // The keys of the top-level object and of providers[2] ("ep", third in name order) are both in
    // byte order.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "default", "defaults", "native", "providers"}));
    keys.clear();
    for (auto& [key, value] : ordered["providers"][2].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"displayName", "driver", "models", "modelsFrom", "name"}));

    auto first = json::parse(raw.body);
    EXPECT_EQ(first["agent"], nullptr);
    EXPECT_EQ(first["default"], nullptr);
    // `defaults` gives a default for each driver: null for claude, which the registry names none
    // for, and "cx" for codex.
    EXPECT_EQ(first["defaults"], (json{{"claude", nullptr}, {"codex", "cx"}}));
    EXPECT_EQ(first["native"], nullptr) << "no login of the agent's own";
    const auto& listed = first["providers"];
    // CO_ASSERT ends the coroutine before the indexing below could run past the array.
    CO_ASSERT_TRUE(listed.size() == 3u);
    EXPECT_EQ(listed[0]["name"], "cfg") << "in name order";
    EXPECT_EQ(listed[0]["displayName"], "Configured");
    EXPECT_FALSE(listed[0].contains("modelsFrom")) << "configured models are shown as they are";
    EXPECT_EQ(listed[1]["driver"], "codex");
    EXPECT_FALSE(listed[1].contains("modelsFrom"));
    EXPECT_EQ(listed[2]["name"], "ep");
    EXPECT_EQ(listed[2]["models"], live_models);
    EXPECT_EQ(listed[2]["modelsFrom"], "live");
    EXPECT_FALSE(listed[2].contains("modelsFetchedAt"));
    EXPECT_EQ(endpoint_.seen().size(), 1u);
    const auto row = stored(router, "ep");
    CO_ASSERT_TRUE(row.has_value());
    // The stored row keeps the endpoint text exactly as configured, trailing slash included.
    EXPECT_EQ(row->endpoint, endpoint_.base_url() + "/") << "the endpoint as configured";

    // Within the minute the memo answers, even with the endpoint down.
    up_ = false;
    // At 59 s the memo still answers: the answer is identical and the endpoint count stays at one.
    clock_.advance(59s);
    AWAIT_INTO(remembered, list(router));
    EXPECT_EQ(remembered, first);
    EXPECT_EQ(endpoint_.seen().size(), 1u);

    // At the minute the endpoint is asked again and, failing, the stored listing shows.
    clock_.advance(1s);
    // At 60 s the memo has expired, so the endpoint is asked a second time. It answers 500, and
    // the stored listing appears with "cache" and its fetched_at.
    AWAIT_INTO(cached, list(router));
    EXPECT_EQ(endpoint_.seen().size(), 2u);
    EXPECT_EQ(cached["providers"][2]["models"], live_models);
    EXPECT_EQ(cached["providers"][2]["modelsFrom"], "cache");
    EXPECT_EQ(cached["providers"][2]["modelsFetchedAt"], row->fetched_at);
  });
  // Checked after the run ends, so no child started at any point during the run.
  EXPECT_TRUE(claude_.calls().empty()) << "no claude child without the agent's own login";
}

TEST_F(ProviderRoutes, AStoredCatalogueIsServedAsItIsForSixHoursThenRefreshedBehindTheAnswer) {
  // 2026-01-01T00:00:00+00:00.
  const auto written_at = support::Clock::SystemTime(std::chrono::seconds(1767225600));
  struct Case {
    const char* name;
    std::string fetched_at;
    std::chrono::seconds age;
    bool refreshed;
  };
  // Ages of 21,600 s and 21,601 s bracket the six-hour limit: the exact age is still fresh. A
  // fetched_at that does not parse counts as stale even when it is 1 s old.
  const Case cases[] = {
      {"exactly 21,600 s old", "2026-01-01T00:00:00+00:00", 21'600s, false},
      {"one second more", "2026-01-01T00:00:00+00:00", 21'601s, true},
      {"a time that does not read", "not a time", 1s, true},
  };
  const std::string providers = R"({"version":2,"providers":{"open":{"driver":"claude"}}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh store, a cleared call log for the fake claude, a new memo, and
    // the clock at the stored time plus the case's age.
    std::filesystem::remove_all(store());
    std::filesystem::remove(claude_dir_.path() / "calls");
    memo_ = std::make_unique<engine::ListingMemo>(clock_);
    clock_.set_system(written_at + c.age);
    run_providers(providers, [&](api::Router& router) -> awaitable<void> {
      // In all three cases the answer is the stored catalogue unchanged; a refresh, when one
      // starts, runs after the answer.
      store_catalogue(router, c.fetched_at);
      AWAIT_INTO(answer, list(router));
      EXPECT_EQ(answer["agent"], "2.0.0");
      EXPECT_EQ(answer["native"], kStoredCatalogue) << "the stored catalogue, unchanged";
      const auto& open = answer["providers"][0];
      EXPECT_EQ(open["models"], kStoredCatalogue);
      EXPECT_EQ(open["modelsFrom"], "cache");
      EXPECT_EQ(open["modelsFetchedAt"], c.fetched_at);
    });
    // The run ends once the refresh it started has ended.
    if (c.refreshed) {
      // A refresh runs the catalogue query first, then asks the version.
      EXPECT_EQ(claude_.calls(), (std::vector<std::string>{kFakeClaudeArguments, "--version"}));
    } else {
      EXPECT_TRUE(claude_.calls().empty());
    }
  }
}

TEST_F(ProviderRoutes, WithoutTheAgentsOwnLoginNoChildStartsAndTheStoredVersionStillShows) {
  const std::string providers =
      R"({"version":2,"builtin":false,"providers":{"open":{"driver":"claude"}}})";
  run_providers(providers, [&](api::Router& router) -> awaitable<void> {
    store_catalogue(router, "2020-01-01T00:00:00+00:00");
    AWAIT_INTO(answer, list(router));
    EXPECT_EQ(answer["agent"], "2.0.0");
    EXPECT_EQ(answer["native"], nullptr);
    EXPECT_EQ(answer["providers"][0]["models"], json::array());
    EXPECT_FALSE(answer["providers"][0].contains("modelsFrom"));
  });
  EXPECT_TRUE(claude_.calls().empty());
}

TEST_F(ProviderRoutes, TheAgentsOwnLoginMeetsItsEndpointWithTheCatalogue) {
  // This overrides the fixture's unset value for this test only, pointing the agent's own login at
  // the fake endpoint.
  ScopedEnv base_url("ANTHROPIC_BASE_URL", endpoint_.base_url());
  const std::string providers = R"({"version":2,"default":{"claude":"open"},"providers":{
      "open":{"driver":"claude"}}})";
  run_providers(providers, [&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(answer, list(router));
    EXPECT_EQ(answer["default"], "open");
    // "agent" is the version text the fake claude printed, because the catalogue was fetched
    // during this request.
    EXPECT_EQ(answer["agent"], "2.1.0 (Claude Code)") << "the catalogue was just learned";
    // The catalogue's m-1, named by the endpoint, then the endpoint's other model.
    EXPECT_EQ(answer["native"],
              json::array({{{"alias", "m-1"}, {"displayName", "Model One"}, {"value", "m-1"}},
                           {{"displayName", "m-3"}, {"value", "m-3"}}}));
    // The provider's models are the catalogue as processed, without the endpoint's display names
    // or its extra model.
    EXPECT_EQ(answer["providers"][0]["models"], kProvidersCatalogue);
    EXPECT_EQ(answer["providers"][0]["modelsFrom"], "live");
  });
  // One catalogue run and one version query took place during the listing.
  EXPECT_EQ(claude_.calls(), (std::vector<std::string>{kFakeClaudeArguments, "--version"}));
}

}  // namespace
}  // namespace api_test
