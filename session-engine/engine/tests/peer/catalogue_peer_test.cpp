// The claude model catalogue learned from the real claude, offline: its
// `--version` text, its `list_models` answer made the daemon's, stored, and
// met with an endpoint's live listing.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "claude-agent-sdk/direct_requests.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/tests/http_test_server.hpp"
#include "support/tests/run_bounded.hpp"

namespace catalogue_peer_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
using session_engine::testing::ScopedEnv;

TEST(CataloguePeer, TheRealClaudesCatalogueIsLearnedStoredAndMerged) {
  job::ignore_sigpipe();
  const auto claude =
      job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
  DZ_STOP_WITHOUT_PEER(claude);

  // An endpoint that lists one model (named once the catalogue is known) and
  // refuses everything else, so claude talks to nothing outside.
  std::mutex mutex;
  // Empty until the first catalogue is read. The endpoint lists whatever id this holds when each
  // request arrives, so the later fetch sees the catalogue's first model.
  std::string listed;
  support_test::HttpTestServer endpoint([&](const support_test::SeenRequest& request) {
    std::lock_guard lock(mutex);
    // Anything other than GET /v1/models gets 404, so claude's other requests reach nothing that
    // answers them.
    if (request.method != "GET" || request.target != "/v1/models") {
      return support_test::http_reply(404, "{}");
    }
    json data = json::array({{{"id", listed}, {"display_name", "Listed"}}});
    return support_test::http_reply(200, json{{"data", data}}.dump());
  });

  // The catalogue's child gets the daemon's environment unchanged.
  session_engine::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "config");
  // HOME and CLAUDE_CONFIG_DIR point into the temporary directory, and the base URL points both
  // claude and AnthropicEnv::from_env at the local endpoint. The auth token is given no value,
  // leaving the fake key as the credential.
  ScopedEnv home_var("HOME", home.path().string());
  ScopedEnv config_var("CLAUDE_CONFIG_DIR", (home.path() / "config").string());
  ScopedEnv base_var("ANTHROPIC_BASE_URL", endpoint.base_url());
  ScopedEnv key_var("ANTHROPIC_API_KEY", "sk-fake");
  ScopedEnv token_var("ANTHROPIC_AUTH_TOKEN", std::nullopt);
  ScopedEnv quiet_var("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");

  boost::asio::io_context io;
  std::optional<support::Result<std::string>> version;
  std::optional<std::optional<engine::ModelListing>> first;
  std::optional<std::optional<engine::ModelListing>> second;
  std::optional<session_log::CachedModelListing> row;
  std::optional<json> merged;
  // One memo serves both catalogue look-ups, so the second answer can be compared with the first.
  engine::ListingMemo memo;
  auto body = [&]() -> awaitable<void> {
    // The version is probed on its own, and its text later appears as the stored row's endpoint.
    auto probing = claude::claude_version(io.get_executor(), claude.program.string());
    version = co_await std::move(probing);

    auto opening = engine::Engine::open(io.get_executor(), home.path() / "store");
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    auto engine = std::move(opened).value();
    // Set before either catalogue look-up, so the catalogue asks the program found above.
    engine->with_claude_bin(claude.program);
    auto asking = engine::claude_model_catalogue(*engine, memo);
    first = co_await std::move(asking);
    auto again = engine::claude_model_catalogue(*engine, memo);
    second = co_await std::move(again);
    auto stored = session_log::catalog::provider_models(*engine->catalog(), engine::kClaudeHarnessKey);
    if (stored && stored.value()) row = *stored.value();

    // The merge needs a first model to name, so nothing is merged, and the merged assertion below
    // fails, when the catalogue came back empty or absent.
    if (*first && !(*first)->models.empty()) {
      {
        std::lock_guard lock(mutex);
        listed = (*first)->models[0]["value"].get<std::string>();
      }
      auto fetching = engine::fetch_anthropic_models(claude::AnthropicEnv::from_env());
      auto live = co_await std::move(fetching);
      if (live) merged = engine::catalogue_models((*first)->models, *live);
    }
    co_await engine->shutdown();
  };
  support::testing::spawn_checked(io, body());
  support::testing::run_bounded(io, 2, 60s);

  ASSERT_TRUE(version);
  ASSERT_TRUE(*version) << version->error().full();
  const std::string& text = version->value();
  // Only the shape of the version text is checked: non-empty, a leading digit and at least one
  // dot.
  EXPECT_TRUE(!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) &&
              text.find('.') != std::string::npos)
      << text;

  ASSERT_TRUE(first && *first) << "claude gave no catalogue";
  const engine::ModelListing& listing = **first;
  EXPECT_TRUE(listing.live);
  // A live catalogue has no fetched_at, which only a listing served from a stored row carries.
  EXPECT_FALSE(listing.fetched_at);
  ASSERT_TRUE(listing.models.is_array());
  ASSERT_FALSE(listing.models.empty());
  std::set<std::string> values;
  for (const json& entry : listing.models) {
    SCOPED_TRACE(entry.dump());
    ASSERT_TRUE(entry["value"].is_string());
    ASSERT_TRUE(entry["alias"].is_string());
    EXPECT_NE(entry["alias"], "default");
    if (entry.contains("resolvedModel") && entry["resolvedModel"].is_string()) {
      EXPECT_EQ(entry["value"], entry["resolvedModel"]);
    }
    // insert reports false for a value already seen, which fails the case.
    EXPECT_TRUE(values.insert(entry["value"].get<std::string>()).second) << "a model twice";
  }
  EXPECT_EQ(second, first) << "the second look-up is the memo's";

  ASSERT_TRUE(row);
  // The stored row's endpoint is the claude version text, not a URL.
  EXPECT_EQ(row->endpoint, text);
  EXPECT_EQ(row->models, listing.models);

  // Only the listed model (and variants of it, such as "[1m]") stays, named
  // by the endpoint.
  ASSERT_TRUE(merged);
  ASSERT_FALSE(merged->empty());
  // The first merged entry keeps the catalogue's value and alias but takes its display name,
  // Listed, from the endpoint's item.
  EXPECT_EQ((*merged)[0]["value"], listing.models[0]["value"]);
  EXPECT_EQ((*merged)[0]["displayName"], "Listed");
  EXPECT_EQ((*merged)[0]["alias"], listing.models[0]["alias"]);
  const std::string model = listing.models[0]["value"].get<std::string>();
  for (const json& entry : *merged) {
    EXPECT_EQ(entry["value"].get<std::string>().substr(0, model.size()), model) << entry.dump();
  }
}

}  // namespace
}  // namespace catalogue_peer_test
