// The sign-in status endpoints and `about` with the real agent programs,
// offline: claude's `auth status --json` and codex's "account/read" read in
// homes of their own, and the versions the programs themselves print.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/direct_requests.hpp"
#include "darezazivuv/api/about.hpp"
#include "darezazivuv/api/claude_login.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/peer/peer_http.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "support/tests/run_bounded.hpp"
#include "support/uuid.hpp"
#include "support/watch.hpp"

namespace sign_in_peer_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
namespace http = darezazivuv::http;
using session_engine::testing::ScopedEnv;

using peer_http::PeerHome;

// The answer to GET `target` from a router over an engine running the given
// programs; for "{session}" in `target`, a new session of `driver`.
struct Answered {
  unsigned status = 0;
  json body;
};
Answered ask(const PeerHome& home, const std::filesystem::path& claude,
             const std::filesystem::path& codex, engine::Driver driver, std::string target) {
  boost::asio::io_context io;
  Answered answered;
  auto body = [&]() -> awaitable<void> {
    auto opening = engine::Engine::open(io.get_executor(), home.path() / "store");
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    std::shared_ptr<engine::Engine> eng = std::move(opened).value();
    eng->with_claude_bin(claude).with_codex_bin(codex);
    const auto id = support::new_uuid_v7();
    if (auto at = target.find("{session}"); at != std::string::npos) {
      std::filesystem::create_directories(home.path() / "work");
      auto creating = eng->open_session(id, home.path() / "work", {}, std::nullopt, driver);
      auto created = co_await std::move(creating);
      CO_ASSERT_TRUE(created.has_value());
      target.replace(at, 9, id.to_string());
    }
    support::WatchSender<bool> shutdown(false);
    {
      darezazivuv::api::Router router(eng, shutdown.subscribe());
      auto getting = peer_http::get_in_process(router, target);
      auto got = co_await std::move(getting);
      answered.status = got.status;
      answered.body = json::parse(got.body, nullptr, false);
      if (answered.body.is_discarded()) answered.body = got.body;
    }
    co_await eng->shutdown();
  };
  support::testing::spawn_checked(io, body());
  support::testing::run_bounded(io, 2, 90s);
  return answered;
}

class SignInPeer : public ::testing::Test {
 protected:
  void SetUp() override { job::ignore_sigpipe(); }
  job_test::PeerLookup claude_ =
      job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
  job_test::PeerLookup codex_ =
      job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "codex");
};

TEST_F(SignInPeer, TheRealClaudeAnswersTheClaudeStatus) {
  DZ_STOP_WITHOUT_PEER(claude_);
  struct Case {
    const char* name;
    bool web_login;                      // a claude.ai login stored in the config folder
    std::optional<std::string> api_key;  // ANTHROPIC_API_KEY
    json answer;
  };
  const Case cases[] = {
      {"signed out", false, std::nullopt,
       {{"auth_method", "none"}, {"can_sign_in", true}, {"logged_in", false}}},
      // The web-account method is what claude calls this login.
      {"a stored claude.ai login", true, std::nullopt,
       {{"auth_method", darezazivuv::api::kClaudeWebAccountMethod},
        {"can_sign_in", true},
        {"logged_in", true}}},
      {"an API key", false, "sk-fake",
       {{"auth_method", "api_key"}, {"can_sign_in", false}, {"logged_in", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHome home;
    ScopedEnv key_var("ANTHROPIC_API_KEY", c.api_key);
    ScopedEnv token_var("ANTHROPIC_AUTH_TOKEN", std::nullopt);
    ScopedEnv base_var("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    if (c.web_login) {
      // The shape claude keeps a browser sign-in in; the tokens are never used.
      std::ofstream(home.config() / ".credentials.json")
          << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-fake","refreshToken":"sk-ant-ort01-fake",)"
             R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"pro"}})";
      std::filesystem::permissions(home.config() / ".credentials.json",
                                   std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write);
    }
    const Answered answered = ask(home, claude_.program, "codex", engine::Driver::claude,
                                  "/api/v1/sessions/{session}/claude-login");
    EXPECT_EQ(answered.status, 200u) << answered.body.dump();
    EXPECT_EQ(answered.body, c.answer);
  }
}

TEST_F(SignInPeer, TheRealCodexAnswersTheCodexStatus) {
  DZ_STOP_WITHOUT_PEER(codex_);
  const std::string offline = "[features]\nplugins = false\nremote_plugin = false\napps = false\n"
                              "\n[analytics]\nenabled = false\n";
  struct Case {
    const char* name;
    std::string config;     // config.toml
    std::string auth_json;  // auth.json, when not empty
    json answer;
  };
  const json idle = {{"account", nullptr}, {"can_sign_in", true}, {"error", nullptr},
                     {"logged_in", false}, {"sign_in", nullptr}};
  const Case cases[] = {
      {"signed out, on OpenAI", "check_for_update_on_startup = false\n" + offline, "", idle},
      {"an API key", "check_for_update_on_startup = false\n" + offline,
       R"({"OPENAI_API_KEY":"sk-fake"})",
       {{"account", "apiKey"}, {"can_sign_in", false}, {"error", nullptr},
        {"logged_in", true}, {"sign_in", nullptr}}},
      {"configured onto a provider that wants no OpenAI login",
       "model = \"gpt-fake\"\nmodel_provider = \"fake\"\ncheck_for_update_on_startup = false\n"
       "\n[model_providers.fake]\nname = \"Fake\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
       "env_key = \"FAKE_OPENAI_API_KEY\"\nwire_api = \"responses\"\n\n" + offline,
       "",
       {{"account", nullptr}, {"can_sign_in", false}, {"error", nullptr},
        {"logged_in", false}, {"sign_in", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHome home;
    std::ofstream(home.codex() / "config.toml") << c.config;
    if (!c.auth_json.empty()) std::ofstream(home.codex() / "auth.json") << c.auth_json;
    const Answered answered = ask(home, "claude", codex_.program, engine::Driver::codex,
                                  "/api/v1/sessions/{session}/codex-login");
    EXPECT_EQ(answered.status, 200u) << answered.body.dump();
    EXPECT_EQ(answered.body, c.answer);
  }
}

TEST_F(SignInPeer, AboutShowsTheRealProgramsVersions) {
  DZ_STOP_WITHOUT_PEER(claude_);
  DZ_STOP_WITHOUT_PEER(codex_);
  PeerHome home;
  const Answered answered =
      ask(home, claude_.program, codex_.program, engine::Driver::claude, "/api/v1/about");
  ASSERT_EQ(answered.status, 200u);
  const json& agents = answered.body["agents"];
  const json& harnesses = answered.body["harnesses"];
  ASSERT_TRUE(agents.contains("claude") && agents.contains("codex")) << answered.body.dump();
  for (const char* name : {"claude", "codex"}) {
    SCOPED_TRACE(name);
    const std::string text = agents[name].get<std::string>();
    const auto word = darezazivuv::api::version_word(text);
    ASSERT_TRUE(word) << "no version word in " << text;
    EXPECT_EQ(harnesses[name], *word);
    EXPECT_NE(text.find(*word), std::string::npos);
  }
  // The pinned programs' own texts, so a new pin shows here first.
  EXPECT_EQ(agents["claude"], "2.1.346 (Claude Code)");
  EXPECT_EQ(agents["codex"], "codex-cli 0.171.0");
}

}  // namespace
}  // namespace sign_in_peer_test
