#pragma once
// What the tests of the real program with real claude sessions share: the
// fixture of real_daemon.hpp with the pinned claude on PATH and a fake model
// server on 127.0.0.1 in the program's environment, requests to the local
// listener, a session's event stream followed from a raw socket, what the
// model server was asked, and reads of the store's databases.
// The including test program defines DZ_DAEMON_BINARY and DZ_BUILD_DIR, and
// links claude-agent-sdk/tests/peer/fake_anthropic.cpp, daemon_http_testing
// and support_db.

#include <sys/file.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "darezazivuv/testing/real_daemon.hpp"
#include "job/tests/peer_program.hpp"
#include "support/db/connection.hpp"
#include "support/db/statement.hpp"
#include "support/db/tests/integrity.hpp"
#include "support/http_client.hpp"

namespace darezazivuv::testing {

// One row of a session's log as stored.
struct StoredEvent {
  std::int64_t seq = 0;
  std::string type;
  std::string payload;
  bool operator==(const StoredEvent&) const = default;
};

// The events of the session database at `db`, in seq order; fails the test
// when it cannot be read.
inline std::vector<StoredEvent> stored_events(const std::filesystem::path& db) {
  std::vector<StoredEvent> events;
  auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(db));
  EXPECT_TRUE(connection.has_value()) << db << ": " << connection.error().full();
  if (!connection) return events;
  auto statement = connection.value().query("SELECT seq, event_type, payload FROM events ORDER BY seq");
  EXPECT_TRUE(statement.has_value()) << statement.error().full();
  if (!statement) return events;
  while (true) {
    auto row = statement.value().step();
    EXPECT_TRUE(row.has_value()) << row.error().full();
    if (!row || !row.value()) break;
    events.push_back({statement.value().int64(0), std::string(statement.value().text(1)),
                      std::string(statement.value().text(2))});
  }
  return events;
}

using support::db::testing::integrity;

class ClaudeDaemon : public RealDaemon {
 protected:
  void SetUp() override {
    RealDaemon::SetUp();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    std::filesystem::create_directories(root_ / "home" / ".claude");
    extra_env_ = {"PATH=" + claude.program.parent_path().string() + ":/usr/bin:/bin",
                  "ANTHROPIC_BASE_URL=" + anthropic_.base_url(), "ANTHROPIC_API_KEY=sk-fake",
                  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    RealDaemon::TearDown();
  }

  // One request to the listener at `listen`; a failure to get an answer fails
  // the test and gives an empty response.
  static support::HttpResponse call(const std::string& listen, const std::string& method, const std::string& path,
                                    const std::string& body = {}) {
    support::HttpRequest request;
    request.method = method;
    request.url = "http://" + listen + path;
    request.body = body;
    if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
    request.total_timeout = std::chrono::seconds(60);
    auto answer = support::http_send_blocking(request);
    EXPECT_TRUE(answer.has_value()) << method << " " << path << ": " << answer.error().full();
    return answer ? std::move(answer).value() : support::HttpResponse{};
  }

  // Creates a claude session working in `work` (made here); its id, empty
  // when the creation failed (the test has failed then).
  static std::string create_session(const std::string& listen, const std::filesystem::path& work) {
    std::filesystem::create_directories(work);
    const auto created =
        call(listen, "POST", "/api/v1/sessions", nlohmann::json{{"cwd", work.string()}, {"model", "opus"}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    if (created.status != 200) return {};
    return nlohmann::json::parse(created.body).at("session_id").get<std::string>();
  }

  // Sends the user text `text` to session `id`; the seq of the user message
  // the daemon accepted, -1 when it refused.
  static std::int64_t send_text(const std::string& listen, const std::string& id, const std::string& text) {
    const auto sent =
        call(listen, "POST", "/api/v1/sessions/" + id + "/messages", nlohmann::json{{"text", text}}.dump());
    EXPECT_EQ(sent.status, 200) << sent.body;
    if (sent.status != 200) return -1;
    return nlohmann::json::parse(sent.body).value("seq", std::int64_t{-1});
  }

  // Follows session `id`'s event stream from `from_seq` on the listener at
  // 127.0.0.1:`port`.
  static std::unique_ptr<http::testing::RawClient> follow(int port, const std::string& id, std::int64_t from_seq) {
    auto follower = std::make_unique<http::testing::RawClient>(static_cast<std::uint16_t>(port));
    follower->send(
        http::testing::get_request("/api/v1/sessions/" + id + "/events?from_seq=" + std::to_string(from_seq)));
    return follower;
  }

  // Waits until the model server has been asked a turn whose input holds `text`.
  bool model_asked(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& exchange : anthropic_.exchanges()) {
        if (claude_test::turn_input(exchange.body).text.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The conversation (`messages`) of the first request to the model whose
  // turn input holds `text`.
  std::string model_conversation(const std::string& text) {
    for (const auto& exchange : anthropic_.exchanges()) {
      if (claude_test::turn_input(exchange.body).text.find(text) != std::string::npos) {
        return exchange.body.value("messages", nlohmann::json::array()).dump();
      }
    }
    return {};
  }

  // Whether another process could take the instance lock now.
  bool lock_is_free() const {
    const int fd = ::open((state() / "darezazivuv.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // The session database of session `id` and the catalog.
  std::filesystem::path session_db(const std::string& id) const { return state() / "sessions" / (id + ".db"); }
  std::filesystem::path catalog_db() const { return state() / "sessions" / "catalog.db"; }

  boost::asio::io_context server_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(server_io_);
  claude_test::FakeAnthropic anthropic_{server_io_};
  std::thread server_thread_;
};

}  // namespace darezazivuv::testing
