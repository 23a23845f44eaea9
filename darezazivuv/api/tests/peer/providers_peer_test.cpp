// The providers endpoint with the real claude, offline: the catalogue row it
// shows is the one claude itself answered, stored under its version text.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/direct_requests.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/peer/peer_http.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/tests/http_test_server.hpp"
#include "support/tests/run_bounded.hpp"
#include "support/watch.hpp"

namespace providers_peer_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace http = darezazivuv::http;
using session_engine::testing::ScopedEnv;

TEST(ProvidersPeer, TheRealClaudeAnswersTheCatalogueRow) {
  job::ignore_sigpipe();
  const auto claude =
      job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
  DZ_STOP_WITHOUT_PEER(claude);

  // An endpoint that lists nothing, so the agent's own listing is claude's
  // catalogue alone, and that keeps claude from talking to anything outside.
  support_test::HttpTestServer endpoint(
      [](const support_test::SeenRequest&) { return support_test::http_reply(404, "{}"); });
  peer_http::PeerHome home;
  ScopedEnv base_var("ANTHROPIC_BASE_URL", endpoint.base_url());
  ScopedEnv key_var("ANTHROPIC_API_KEY", "sk-fake");
  ScopedEnv token_var("ANTHROPIC_AUTH_TOKEN", std::nullopt);

  boost::asio::io_context io;
  std::optional<support::Result<std::string>> version;
  std::optional<unsigned> status;
  json answer;
  std::optional<session_log::CachedModelListing> row;
  auto body = [&]() -> awaitable<void> {
    auto probing = claude::claude_version(io.get_executor(), claude.program.string());
    version = co_await std::move(probing);

    auto opening = engine::Engine::open(io.get_executor(), home.path() / "store");
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    std::shared_ptr<engine::Engine> eng = std::move(opened).value();
    eng->with_claude_bin(claude.program);
    auto registry =
        session_engine::provider::parse(R"({"version":2,"providers":{"open":{"driver":"claude"}}})");
    CO_ASSERT_TRUE(registry.has_value());
    eng->with_providers(std::move(registry).value());
    support::WatchSender<bool> shutdown(false);
    {
      darezazivuv::api::Router router(eng, shutdown.subscribe());
      auto getting = peer_http::get_in_process(router, "/api/v1/providers");
      auto got = co_await std::move(getting);
      status = got.status;
      answer = json::parse(got.body, nullptr, false);
    }
    auto stored = session_log::catalog::provider_models(*eng->catalog(), engine::kClaudeHarnessKey);
    if (stored && stored.value()) row = *stored.value();
    co_await eng->shutdown();
  };
  support::testing::spawn_checked(io, body());
  support::testing::run_bounded(io, 2, 60s);

  ASSERT_TRUE(version && *version) << (version ? version->error().full() : "no version");
  ASSERT_EQ(status, 200u);
  ASSERT_TRUE(row) << "claude's catalogue was not stored";
  EXPECT_EQ(row->endpoint, version->value());
  EXPECT_EQ(answer["agent"], version->value()) << answer.dump();
  const json& open = answer["providers"][0];
  EXPECT_EQ(open["modelsFrom"], "live");
  EXPECT_EQ(open["models"], row->models);
  EXPECT_EQ(answer["native"], row->models) << "the endpoint listed nothing to merge";
  ASSERT_TRUE(row->models.is_array());
  ASSERT_FALSE(row->models.empty());
  for (const json& entry : row->models) {
    SCOPED_TRACE(entry.dump());
    EXPECT_TRUE(entry["value"].is_string());
    EXPECT_TRUE(entry["alias"].is_string());
    EXPECT_NE(entry["value"], "default");
  }
}

}  // namespace
}  // namespace providers_peer_test
