// A session of the real claude over real HTTP on 127.0.0.1, offline against
// the fake model server: an uploaded PNG and Markdown file named in a
// message (the PNG inlined for the model, both listed by path), and the turn
// followed on the event stream from the attach to its turn_completed, its
// live deltas included.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>

#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "fake_responses.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/api/tests/peer/peer_http.hpp"
#include "darezazivuv/http/server.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/tests/run_bounded.hpp"
#include "support/watch.hpp"

namespace stream_peer_test {
namespace {

using nlohmann::json;
namespace http = darezazivuv::http;
namespace engine = session_engine::engine;

using peer_http::exchange;
using peer_http::kPng;

class StreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    claude_ = claude.program;
    for (const char* dir : {"claude-home", "claude-config", "work"}) {
      std::filesystem::create_directories(home_.path() / dir);
    }
    // The claude child inherits the daemon's environment.
    variables_.emplace_back("HOME", (home_.path() / "claude-home").string());
    variables_.emplace_back("CLAUDE_CONFIG_DIR", (home_.path() / "claude-config").string());
    variables_.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::filesystem::path claude_;
  session_engine::testing::TempDir home_;
  std::list<session_engine::testing::ScopedEnv> variables_;
  boost::asio::io_context io_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic anthropic_{server_io_};
  std::thread server_thread_;
};

TEST_F(StreamPeer, AClaudeTurnWithUploadsArrivesOnTheEventStream) {
  std::string stream;
  std::string message_answer;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto opening = engine::Engine::open(io_.get_executor(), home_.path() / "store");
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    auto eng = std::shared_ptr<engine::Engine>(std::move(opened).value());
    auto registry = session_engine::provider::parse(
        R"({"version":2,"providers":{"fake":{"driver":"claude","base_url":")" + anthropic_.base_url() +
        R"(","api_key":"sk-fake"}}})");
    CO_ASSERT_TRUE(registry.has_value());
    eng->with_providers(std::move(registry).value()).with_claude_bin(claude_);
    support::WatchSender<bool> shutdown(false);
    {
      auto router = std::make_shared<darezazivuv::api::Router>(eng, shutdown.subscribe());
      auto started = http::Server::start(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, router);
      CO_ASSERT_TRUE(started.has_value());
      auto server = std::move(started).value();
      const auto port = server->local_endpoint().port();
      const std::string work = (home_.path() / "work").string();
      auto client = [&, port, work] {
        const json create{{"cwd", work}, {"provider", "fake"}, {"driver", "claude"}};
        auto created = exchange(port, "POST", "/api/v1/sessions", "application/json", create.dump());
        EXPECT_EQ(created.status, 200u) << created.body;
        const std::string base =
            "/api/v1/sessions/" + json::parse(created.body, nullptr, false).value("session_id", "");
        auto png = exchange(port, "POST", base + "/uploads?filename=dot.png", "application/octet-stream", kPng);
        auto md = exchange(port, "POST", base + "/uploads?filename=notes.md", "application/octet-stream",
                           "# Notes\n");
        EXPECT_EQ(png.status, 200u) << png.body;
        EXPECT_EQ(md.status, 200u) << md.body;

        http::testing::RawClient follower(port);
        follower.send(http::testing::get_request(base + "/events?from_seq=1"));
        EXPECT_TRUE(follower.read_until_text("event: turn", std::chrono::seconds(30)));
        const json message{{"text", "Look at these"},
                           {"uploads",
                            {json::parse(png.body, nullptr, false).value("blob", ""),
                             json::parse(md.body, nullptr, false).value("blob", "")}}};
        message_answer = exchange(port, "POST", base + "/messages", "application/json", message.dump()).body;
        EXPECT_TRUE(follower.read_until_text(R"("type":"turn_completed")", std::chrono::seconds(120)))
            << follower.received();
        stream = follower.received();
        return 0;
      };
      auto running = support::blocking(std::move(client));
      co_await std::move(running);
      server->close_all();
      co_await server->finished();
    }
    co_await eng->shutdown();
  };
  support::testing::spawn_checked(io_, task());
  support::testing::run_bounded(io_, 2, std::chrono::seconds(240));

  EXPECT_TRUE(message_answer.starts_with(R"({"seq":)")) << message_answer;
  // The user's message as logged: the PNG inlined, both files listed by path.
  EXPECT_NE(stream.find(R"("media_type":"image/png")"), std::string::npos) << stream;
  EXPECT_NE(stream.find("dot.png (image/png, 67 bytes)"), std::string::npos) << stream;
  EXPECT_NE(stream.find("notes.md (text/markdown; charset=utf-8, 8 bytes)"), std::string::npos);
  // The answer arrived live, as deltas and as its logged message.
  EXPECT_NE(stream.find("event: delta"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("type":"assistant_message")"), std::string::npos) << stream;
  // The model was shown the image.
  bool image_sent = false;
  for (const auto& exchange : anthropic_.exchanges()) {
    image_sent = image_sent || exchange.body.dump().find(R"("media_type":"image/png")") != std::string::npos;
  }
  EXPECT_TRUE(image_sent) << "no request to the model carried the PNG";
}

// The same with the real codex app-server: a pasted base64 PNG is stored as
// an upload of the session and, with a named Markdown upload, offered to the
// model by path; the turn arrives on the event stream.
class CodexStreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto codex = codex_peer::find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    codex_ = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home_.emplace("/var/tmp");
    codex_peer::write_fake_config(home_->path(), responses_.port());
    std::filesystem::create_directories(home_->path() / "work");
    variables_.emplace_back("HOME", home_->path().string());
    variables_.emplace_back("CODEX_HOME", (home_->path() / "codex").string());
    variables_.emplace_back("FAKE_OPENAI_API_KEY", "sk-fake");
    variables_.emplace_back("RUST_LOG", "warn");
  }

  std::filesystem::path codex_;
  std::optional<codex_test::TempDir> home_;
  std::list<session_engine::testing::ScopedEnv> variables_;
  boost::asio::io_context io_;
  codex_peer::FakeResponsesServer responses_{{
      codex_peer::model_answer("resp_1", {codex_peer::assistant_message("msg_1", "Seen both.")}),
  }};
};

TEST_F(CodexStreamPeer, APastedImageIsStoredAndOfferedByPathAndTheTurnArrivesOnTheStream) {
  std::string stream;
  std::string message_answer;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto opening = engine::Engine::open(io_.get_executor(), home_->path() / "store");
    auto opened = co_await std::move(opening);
    CO_ASSERT_TRUE(opened.has_value());
    auto eng = std::shared_ptr<engine::Engine>(std::move(opened).value());
    eng->with_codex_bin(codex_);
    support::WatchSender<bool> shutdown(false);
    {
      auto router = std::make_shared<darezazivuv::api::Router>(eng, shutdown.subscribe());
      auto started = http::Server::start(io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, router);
      CO_ASSERT_TRUE(started.has_value());
      auto server = std::move(started).value();
      const auto port = server->local_endpoint().port();
      const std::string work = (home_->path() / "work").string();
      auto client = [&, port, work] {
        const json create{{"cwd", work}, {"driver", "codex"}};
        auto created = exchange(port, "POST", "/api/v1/sessions", "application/json", create.dump());
        EXPECT_EQ(created.status, 200u) << created.body;
        const std::string base =
            "/api/v1/sessions/" + json::parse(created.body, nullptr, false).value("session_id", "");
        auto md = exchange(port, "POST", base + "/uploads?filename=notes.md", "application/octet-stream",
                           "# Notes\n");
        EXPECT_EQ(md.status, 200u) << md.body;

        http::testing::RawClient follower(port);
        follower.send(http::testing::get_request(base + "/events?from_seq=1"));
        EXPECT_TRUE(follower.read_until_text("event: turn", std::chrono::seconds(30)));
        const json pasted{{"type", "image"},
                          {"source",
                           {{"type", "base64"}, {"media_type", "image/png"}, {"data", support::base64_encode(kPng)}}}};
        const json message{{"text", "Look at these"},
                           {"attachments", {pasted}},
                           {"uploads", {json::parse(md.body, nullptr, false).value("blob", "")}}};
        message_answer = exchange(port, "POST", base + "/messages", "application/json", message.dump()).body;
        EXPECT_TRUE(follower.read_until_text(R"("type":"turn_completed")", codex_peer::kCodexPatience))
            << follower.received();
        stream = follower.received();
        return 0;
      };
      auto running = support::blocking(std::move(client));
      co_await std::move(running);
      server->close_all();
      co_await server->finished();
    }
    co_await eng->shutdown();
  };
  support::testing::spawn_checked(io_, task());
  support::testing::run_bounded(io_, 2, 3 * codex_peer::kCodexPatience);

  EXPECT_TRUE(message_answer.starts_with(R"({"seq":)")) << message_answer;
  EXPECT_NE(stream.find("pasted.png (image/png, 67 bytes)"), std::string::npos) << stream;
  EXPECT_NE(stream.find("notes.md (text/markdown; charset=utf-8, 8 bytes)"), std::string::npos);
  EXPECT_NE(stream.find("Seen both."), std::string::npos) << stream;
  bool listed = false;
  for (const auto& request : responses_.requests()) {
    listed = listed || request.dump().find("pasted.png (image/png, 67 bytes)") != std::string::npos;
  }
  EXPECT_TRUE(listed) << "no request to the model listed the pasted file by path";
}

}  // namespace
}  // namespace stream_peer_test
