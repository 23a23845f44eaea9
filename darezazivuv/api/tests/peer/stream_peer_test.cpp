// A session of the real codex app-server over real HTTP on 127.0.0.1,
// offline against the fake model server: a pasted PNG and an uploaded
// Markdown file offered to the model by path, and the turn followed on the
// event stream from the attach to its turn_completed. (claude's counterpart
// is in claude_session_peer_test.cpp.)

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>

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

// A pasted base64 PNG is stored as an upload of the session and, with a
// named Markdown upload, offered to the model by path; the turn arrives on
// the event stream.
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
