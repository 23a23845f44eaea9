/*
 * Tests the Anthropic model listing in layers: building the GET request from an AnthropicEnv,
 * turning one listed item into a displayName/value entry, fetching from a local HTTP test server,
 * and the cached look-up that puts a ListingMemo in front of a live fetch and a catalog row. The
 * cached tests drive the memo with a ManualClock so its expiry is stepped exactly. They answer
 * from a SwitchableEndpoint whose reply can change between look-ups and whose request count shows
 * which look-ups reached the network.
 */
#include "session-engine/engine/model_listing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/tests/http_test_server.hpp"

namespace model_listing_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using claude::AnthropicEnv;
using nlohmann::json;
using support_test::http_reply;
using support_test::HttpTestServer;
using support_test::SeenRequest;
namespace engine = session_engine::engine;

AnthropicEnv env_of(std::optional<std::string> base, std::optional<std::string> token,
                    std::optional<std::string> key) {
  AnthropicEnv env;
  env.base_url = std::move(base);
  env.auth_token = std::move(token);
  env.api_key = std::move(key);
  return env;
}

TEST(AnthropicModelsRequest, TrimsTheBaseAndSendsOneCredential) {
  struct Case {
    const char* name;
    AnthropicEnv env;
    std::optional<std::string> url;  // none: no request at all
    std::vector<support::HttpHeader> headers;
  };
  // The cases expect no request when neither a base URL nor a credential is set, and trailing
  // slashes dropped before /v1/models is appended. They also expect a single credential header,
  // the bearer token when both a token and a key are set.
  const Case cases[] = {
      {"nothing set", env_of({}, {}, {}), std::nullopt, {}},
      {"trailing slashes go",
       env_of("http://h:1/base//", {}, "k"),
       "http://h:1/base/v1/models",
       {{"anthropic-version", "2023-06-01"}, {"x-api-key", "k"}}},
      {"the bearer token wins over the key",
       env_of("http://h", "t", "k"),
       "http://h/v1/models",
       {{"anthropic-version", "2023-06-01"}, {"authorization", "Bearer t"}}},
      {"a credential alone asks the public endpoint",
       env_of({}, "t", {}),
       std::string(engine::kDefaultAnthropicBaseUrl) + "/v1/models",
       {{"anthropic-version", "2023-06-01"}, {"authorization", "Bearer t"}}},
      {"a base URL alone goes without a credential",
       env_of("http://h/", {}, {}),
       "http://h/v1/models",
       {{"anthropic-version", "2023-06-01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = engine::anthropic_models_request(c.env);
    ASSERT_EQ(request.has_value(), c.url.has_value());
    if (!request) continue;
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->url, *c.url);
    EXPECT_EQ(request->headers, c.headers);
    EXPECT_EQ(request->total_timeout, std::chrono::milliseconds(10'000));
    // Only the order of the two timeouts is fixed here, while the total is pinned at ten seconds
    // above.
    EXPECT_LE(request->connect_timeout, request->total_timeout);
  }
}

TEST(ParseAnthropicModel, NamesEachModelByWhatItHas) {
  struct Case {
    const char* name;
    json item;
    json entry;
  };
  // The value is the id as it stands, of any type; displayName is a text display_name, else a text
  // id, else null, so id 7 with display_name 8 gives null and 7.
  const Case cases[] = {
      {"both", {{"id", "m1"}, {"display_name", "Model One"}, {"type", "model"}},
       {{"displayName", "Model One"}, {"value", "m1"}}},
      {"no display name", {{"id", "m1"}}, {{"displayName", "m1"}, {"value", "m1"}}},
      {"neither", json::object(), {{"displayName", nullptr}, {"value", nullptr}}},
      {"an id that is not a text is kept as it is",
       {{"id", 7}, {"display_name", 8}},
       {{"displayName", nullptr}, {"value", 7}}},
      {"not an object", "m1", {{"displayName", nullptr}, {"value", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::parse_anthropic_model(c.item), c.entry);
  }
}

// Runs one coroutine to its end on a context of its own.
template <class T>
T run_one(awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  // out is filled only when the task completes inside run_bounded, which the dereference below
  // relies on.
  auto body = [&]() -> awaitable<void> { out.emplace(co_await std::move(task)); };
  support::testing::spawn_checked(io, body());
  support::testing::run_bounded(io, 1);
  return std::move(*out);
}

// has_more is true, yet the expected listing holds just these two models: no further page is
// requested, and each case sees exactly one request.
const std::string kTwoModels =
    R"({"data":[{"id":"m1","display_name":"One"},{"id":"m2"}],"has_more":true})";

TEST(FetchAnthropicModels, OnlyAWholeNonEmptyListingCounts) {
  // Catches any request that follows the redirect case's Location header; it must see none, since
  // the key would go with it.
  HttpTestServer elsewhere([](const SeenRequest&) { return http_reply(200, kTwoModels); });
  struct Case {
    const char* name;
    std::string reply;
    std::optional<json> listing;
  };
  const Case cases[] = {
      {"a listing, one page only", http_reply(200, kTwoModels),
       json::array({{{"displayName", "One"}, {"value", "m1"}}, {{"displayName", "m2"}, {"value", "m2"}}})},
      {"refused", http_reply(401, R"({"data":[{"id":"m1"}]})"), std::nullopt},
      {"a server error", http_reply(500, kTwoModels), std::nullopt},
      {"empty data", http_reply(200, R"({"data":[]})"), std::nullopt},
      {"no data", http_reply(200, R"({"models":[{"id":"m1"}]})"), std::nullopt},
      {"data not an array", http_reply(200, R"({"data":{"id":"m1"}})"), std::nullopt},
      {"not JSON", http_reply(200, "<html>"), std::nullopt},
      {"a redirect elsewhere", http_reply(307, kTwoModels, {"Location: " + elsewhere.base_url() + "/v1/models"}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer endpoint([&](const SeenRequest&) { return c.reply; });
    // The trailing slash on the base is trimmed, so the request target is exactly /v1/models.
    auto listing = run_one(engine::fetch_anthropic_models(env_of(endpoint.base_url() + "/", {}, "k")));
    EXPECT_EQ(listing, c.listing);
    const auto seen = endpoint.seen();
    // One request per case whatever the reply: neither a failure nor the redirect leads to a
    // second one on this server.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/models");
    EXPECT_EQ(seen[0].header("x-api-key"), "k");
    EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  }
  EXPECT_TRUE(elsewhere.seen().empty()) << "the key followed the redirect";
}

TEST(FetchAnthropicModels, AnEndpointThatNeverAnswersEndsAtTheBound) {
  HttpTestServer silent([](const SeenRequest&) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms bound on the fetch, against which the check below allows up to three seconds for the
  // whole call.
  auto listing =
      run_one(engine::fetch_anthropic_models(env_of(silent.base_url(), "t", {}), 300ms));
  EXPECT_FALSE(listing);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_EQ(silent.seen().size(), 1u);
  EXPECT_EQ(silent.seen()[0].header("authorization"), "Bearer t");
  // With only a token set, the request carries the bearer header and no x-api-key.
  EXPECT_EQ(silent.seen()[0].header("x-api-key"), std::nullopt);
}

// An endpoint whose answer the test can change between look-ups.
class SwitchableEndpoint {
 public:
  // server_ is declared after mutex_ and reply_, so both exist before the server can call back and
  // outlive it on destruction; the lock keeps answer() from racing the callback's copy of reply_.
  SwitchableEndpoint()
      : server_([this](const SeenRequest&) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          return reply_;
        }) {}
  void answer(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::size_t asked() const { return server_.seen().size(); }
  std::string base_url() const { return server_.base_url(); }

 private:
  std::mutex mutex_;
  std::string reply_ = http_reply(200, kTwoModels);
  HttpTestServer server_;
};

class ProviderModelsCached : public engine_test::EngineFixture {
 protected:
  // Starts at the real wall-clock time and moves only through advance, so memo_, built on it,
  // expires entries exactly when the test says; clock_ must be declared before memo_.
  support::ManualClock clock_{support::real_clock().now_system()};
  engine::ListingMemo memo_{clock_};
  SwitchableEndpoint endpoint_;

  awaitable<std::optional<engine::ModelListing>> look_up(engine::Engine& engine,
                                                         std::optional<AnthropicEnv> env,
                                                         std::string provider = "p") {
    AWAIT_INTO(listing, engine::provider_models_cached(engine, memo_, provider, std::move(env)));
    co_return listing;
  }
};

const json kLiveModels = json::array(
    {{{"displayName", "One"}, {"value", "m1"}}, {{"displayName", "m2"}, {"value", "m2"}}});

TEST_F(ProviderModelsCached, LiveThenRememberedThenStoredForTheSameEndpointOnly) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const std::string base = endpoint_.base_url() + "/";
    AnthropicEnv env = env_of(base, {}, "k");

    AWAIT_INTO(live, look_up(engine, env));
    CO_ASSERT_TRUE(live.has_value());
    EXPECT_EQ(*live, (engine::ModelListing{std::nullopt, kLiveModels, true}));
    auto row = session_log::catalog::provider_models(*engine.catalog(), "p");
    CO_ASSERT_TRUE(row && row.value());
    EXPECT_EQ(row.value()->endpoint, base) << "the endpoint is kept as configured";
    EXPECT_EQ(row.value()->models, kLiveModels);

    // Within the minute the memo answers, even after the endpoint went down.
    endpoint_.answer(http_reply(503, ""));
    // 59 s keeps the first answer, and the next step of 1 s reaches 60 s, where the memo no longer
    // answers and the endpoint is asked a second time.
    clock_.advance(59s);
    AWAIT_INTO(remembered, look_up(engine, env));
    EXPECT_EQ(remembered, live);
    EXPECT_EQ(endpoint_.asked(), 1u);

    // Then the endpoint is asked again and its failure falls back on the row.
    clock_.advance(1s);
    AWAIT_INTO(stored, look_up(engine, env));
    EXPECT_EQ(endpoint_.asked(), 2u);
    CO_ASSERT_TRUE(stored.has_value());
    // A listing served from the row carries the row's fetched_at and live false, where the live
    // one had no time and live true.
    EXPECT_EQ(*stored, (engine::ModelListing{row.value()->fetched_at, kLiveModels, false}));

    // A provider pointed elsewhere never gets the old endpoint's row, and the
    // absent answer is remembered too.
    clock_.advance(61s);
    // The same server configured without the trailing slash, so its text no longer equals the
    // row's endpoint. The 503 fetch then finds no matching row and gives nothing, which the memo
    // keeps for the next call.
    AnthropicEnv moved = env_of(endpoint_.base_url(), {}, "k");
    AWAIT_INTO(other, look_up(engine, moved));
    EXPECT_FALSE(other.has_value());
    EXPECT_EQ(endpoint_.asked(), 3u);
    AWAIT_INTO(other_again, look_up(engine, moved));
    EXPECT_FALSE(other_again.has_value());
    EXPECT_EQ(endpoint_.asked(), 3u);

    // Without an environment nothing is asked and the row serves whatever
    // its endpoint.
    clock_.advance(61s);
    // A nullopt environment skips the fetch and serves the stored row, even though the row's
    // endpoint ends in a slash and the last configured one did not.
    AWAIT_INTO(unresolved, look_up(engine, std::nullopt));
    EXPECT_EQ(endpoint_.asked(), 3u);
    CO_ASSERT_TRUE(unresolved.has_value());
    EXPECT_FALSE(unresolved->live);
    EXPECT_EQ(unresolved->models, kLiveModels);

    // Once the moved endpoint answers, its listing replaces the row.
    clock_.advance(61s);
    endpoint_.answer(http_reply(200, R"({"data":[{"id":"m3"}]})"));
    // 61 s after the remembered absence the memo has expired, so the 200 reply is fetched live and
    // overwrites the row with the new endpoint and models.
    AWAIT_INTO(relearned, look_up(engine, moved));
    CO_ASSERT_TRUE(relearned.has_value());
    EXPECT_TRUE(relearned->live);
    auto replaced = session_log::catalog::provider_models(*engine.catalog(), "p");
    CO_ASSERT_TRUE(replaced && replaced.value());
    EXPECT_EQ(replaced.value()->endpoint, endpoint_.base_url());
    EXPECT_EQ(replaced.value()->models, json::array({{{"displayName", "m3"}, {"value", "m3"}}}));
  });
}

TEST_F(ProviderModelsCached, AnEnvironmentWithNothingSetServesOnlyThePublicEndpointsRow) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    struct Case {
      const char* name;
      std::string stored_endpoint;
      bool served;
    };
    const Case cases[] = {
        {"stored from the public endpoint", std::string(engine::kDefaultAnthropicBaseUrl), true},
        {"stored from another", "http://elsewhere", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A separate provider per case keeps each stored row and memo entry apart.
      const std::string provider = std::string("q-") + (c.served ? "a" : "b");
      CO_ASSERT_TRUE(session_log::catalog::cache_provider_models(
          *engine.catalog(), provider, c.stored_endpoint, kLiveModels));
      // An empty environment makes no request, so the answer comes only from the row, and only
      // when the row's endpoint is the default public base URL.
      AWAIT_INTO(listing, look_up(engine, AnthropicEnv{}, provider));
      EXPECT_EQ(listing.has_value(), c.served);
      if (listing) {
        EXPECT_FALSE(listing->live);
      }
    }
    EXPECT_EQ(endpoint_.asked(), 0u);
  });
}

}  // namespace
}  // namespace model_listing_test
