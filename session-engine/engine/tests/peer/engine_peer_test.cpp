// The engine with a live real claude and a live real codex, offline against
// fake model servers: a clean shutdown leaves no agent process behind and
// both session logs intact, and an engine opened again on the same store
// resumes both sessions with what they had.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "codex-agent-sdk/tests/helpers.hpp"
#include "codex-agent-sdk/tests/peer/codex_home.hpp"
#include "fake_responses.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/helpers.hpp"
#include "job/tests/peer_program.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-log/catalog.hpp"
#include "session-log/catalog_sessions.hpp"
#include "session-log/session_db.hpp"
#include "support/db/connection.hpp"
#include "support/deadline.hpp"
#include "support/tests/run_bounded.hpp"

namespace engine_peer_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
using engine::Driver;

// Sets a variable of the test process for the children it starts, and puts
// the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The processes whose working directory is `dir` (an agent and its children).
std::set<int> processes_in(const std::filesystem::path& dir) {
  std::set<int> out;
  std::error_code error;
  const auto wanted = std::filesystem::canonical(dir, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_error);
    if (!link_error && cwd == wanted) out.insert(std::stoi(name));
  }
  return out;
}

std::string integrity(const std::filesystem::path& db) {
  auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(db));
  if (!connection) return connection.error().full();
  auto statement = connection.value().query("PRAGMA integrity_check");
  if (!statement) return statement.error().full();
  auto row = statement.value().step();
  if (!row || !row.value()) return "no answer";
  return std::string(statement.value().text(0));
}

class EnginePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude =
        job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    const auto codex = codex_peer::find_codex(DZ_BUILD_DIR);
    DZ_STOP_WITHOUT_PEER(codex);
    claude_ = claude.program;
    codex_ = codex.program;
    // codex refuses to make its helper programs under /tmp.
    home_.emplace("/var/tmp");
    codex_peer::write_fake_config(home_->path(), responses_.port());
    for (const char* dir : {"claude-home", "claude-config", "claude-work", "codex-work"}) {
      std::filesystem::create_directories(home_->path() / dir);
    }
    // The codex child inherits the daemon's environment.
    variables_.emplace_back("HOME", home_->path().string());
    variables_.emplace_back("CODEX_HOME", (home_->path() / "codex").string());
    variables_.emplace_back("FAKE_OPENAI_API_KEY", "sk-fake");
    variables_.emplace_back("RUST_LOG", "warn");
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    server_io_.stop();
    if (server_thread_.joinable()) server_thread_.join();
  }

  // Runs one turn on a new thread with a codex of the test's own, as a
  // previous daemon would have; gives the thread's id.
  std::string run_turn_elsewhere() {
    boost::asio::io_context io;
    auto server = codex_peer::spawn_in_home(io, codex_, home_->path());
    auto ask = [&](std::string method, json params) {
      auto reply = codex_test::run(
          io,
          [&] {
            return codex_test::bounded_request(server.client, method, params,
                                               codex_peer::kCodexPatience);
          },
          codex_peer::kCodexPatience + 5s);
      if (!reply) throw std::runtime_error(method + " was not answered");
      if (!*reply) throw std::runtime_error(method + ": " + reply->error().full());
      return std::move(*reply).value();
    };
    ask("initialize", {{"clientInfo", {{"name", "test"}, {"version", "0"}}},
                       {"capabilities", {{"experimentalApi", true}}}});
    auto thread = ask("thread/start", {{"cwd", codex_work().string()}});
    const std::string thread_id = thread.at("thread").at("id").get<std::string>();
    json input =
        json::array({{{"type", "text"}, {"text", "Say hello."}, {"text_elements", json::array()}}});
    ask("turn/start", {{"threadId", thread_id}, {"input", input}});
    auto completed = codex_test::run(
        io,
        [&]() -> boost::asio::awaitable<bool> {
          for (;;) {
            auto message =
                co_await support::within(codex_peer::kCodexPatience, server.incoming.next());
            if (!message || !*message) co_return false;
            auto* note = std::get_if<codex::ServerNotification>(&**message);
            if (note != nullptr && note->method == "turn/completed") co_return true;
          }
        },
        codex_peer::kCodexPatience + 5s);
    EXPECT_TRUE(completed) << "the turn never completed";
    return thread_id;
  }

  std::filesystem::path claude_work() const { return home_->path() / "claude-work"; }
  std::filesystem::path codex_work() const { return home_->path() / "codex-work"; }
  std::filesystem::path store() const { return home_->path() / "store"; }

  // The claude child's own home, so that it reads nothing of the machine's.
  claude::ClaudeOptions claude_options() const {
    claude::ClaudeOptions options;
    options.env = {{"HOME", (home_->path() / "claude-home").string()},
                   {"CLAUDE_CONFIG_DIR", (home_->path() / "claude-config").string()},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    return options;
  }

  // Runs `body` beside an engine on the test's store; shuts it down after.
  void run_engine(std::function<awaitable<void>(engine::Engine&)> body) {
    auto task = [&]() -> awaitable<void> {
      auto opening = engine::Engine::open(io_.get_executor(), store());
      auto opened = co_await std::move(opening);
      CO_ASSERT_TRUE(opened.has_value());
      auto engine = std::move(opened).value();
      auto registry = session_engine::provider::parse(
          R"({"version":2,"providers":{"fake":{"driver":"claude","base_url":")" +
          anthropic_.base_url() + R"(","api_key":"sk-fake"}}})");
      CO_ASSERT_TRUE(registry.has_value());
      engine->with_providers(std::move(registry).value())
          .with_claude_bin(claude_)
          .with_codex_bin(codex_)
          .with_private_dir(home_->path() / "private");
      co_await body(*engine);
      co_await engine->shutdown();
    };
    support::testing::spawn_checked(io_, task());
    support::testing::run_bounded(io_, 2);
    io_.restart();
  }

  std::filesystem::path claude_;
  std::filesystem::path codex_;
  std::optional<codex_test::TempDir> home_;
  std::list<ScopedVariable> variables_;
  boost::asio::io_context io_;
  boost::asio::io_context server_io_;
  claude_test::FakeAnthropic anthropic_{server_io_};
  codex_peer::FakeResponsesServer responses_{
      {codex_peer::model_answer("resp_1", {codex_peer::assistant_message("msg_1", "Hello.")})}};
  std::thread server_thread_;
};

TEST_F(EnginePeer, ShutdownEndsBothAgentsKeepsBothLogsAndTheSessionsResume) {
  const auto claude_id = support::new_uuid_v7();
  const auto codex_id = support::new_uuid_v7();
  const std::string thread = run_turn_elsewhere();
  std::set<int> running;
  std::optional<std::string> codex_thread;
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const std::optional<std::string> fake = "fake";
    auto opening_claude =
        engine.open_session(claude_id, claude_work(), claude_options(), fake, Driver::claude);
    auto claude_session = co_await std::move(opening_claude);
    CO_ASSERT_TRUE(claude_session.has_value());
    // The codex session was left by an earlier daemon on a thread with a turn.
    session_log::OpenSession earlier{
        .id = codex_id, .cwd = codex_work().string(), .driver = "codex"};
    CO_ASSERT_TRUE(
        session_log::catalog::upsert_open_session(*engine.catalog(), earlier).has_value());
    CO_ASSERT_TRUE(session_log::catalog::set_claude_session_id(*engine.catalog(), codex_id, thread)
                       .has_value());
    auto attaching_codex = engine.attach(codex_id, claude::ClaudeOptions{});
    auto codex_attached = co_await std::move(attaching_codex);
    CO_ASSERT_TRUE(codex_attached.has_value() && codex_attached.value().has_value());
    auto codex_session =
        support::Result<std::shared_ptr<engine::SessionHandle>>(*codex_attached.value());
    for (const auto& handle : {claude_session.value(), codex_session.value()}) {
      auto started = co_await handle->ensure_started();
      EXPECT_TRUE(started.has_value()) << started.error().full();
      EXPECT_TRUE(handle->process_alive());
    }
    for (const auto& dir : {claude_work(), codex_work()}) {
      auto seen = processes_in(dir);
      EXPECT_FALSE(seen.empty()) << "no agent process was seen in " << dir;
      running.insert(seen.begin(), seen.end());
    }
    auto row = session_log::catalog::session(*engine.catalog(), codex_id);
    if (row && row.value()) codex_thread = row.value()->claude_session_id;
  });

  // Every process of both agents has ended (reaped or not) once the engine is down.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    std::set<int> out;
    for (int pid : running) {
      if (job_test::is_running(pid)) out.insert(pid);
    }
    return out;
  };
  while (!left().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  for (int pid : left()) ADD_FAILURE() << "process " << pid << " outlived the shutdown";

  for (const auto& id : {claude_id, codex_id}) {
    EXPECT_EQ(integrity(store() / (id.to_string() + ".db")), "ok") << id;
  }
  EXPECT_EQ(codex_thread, thread) << "the first engine did not resume the stored thread";

  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    auto attaching_claude = engine.attach(claude_id, claude_options());
    auto claude_session = co_await std::move(attaching_claude);
    CO_ASSERT_TRUE(claude_session.has_value() && claude_session.value().has_value());
    EXPECT_EQ((*claude_session.value())->driver(), Driver::claude);
    auto attaching_codex = engine.attach(codex_id, claude::ClaudeOptions{});
    auto codex_session = co_await std::move(attaching_codex);
    CO_ASSERT_TRUE(codex_session.has_value() && codex_session.value().has_value());
    auto codex_handle = *codex_session.value();
    EXPECT_EQ(codex_handle->driver(), Driver::codex);
    // The resumed codex continues the thread it had, with its turn, rather
    // than a new one (codex replaces a thread that has no turn).
    auto started = co_await codex_handle->ensure_started();
    EXPECT_TRUE(started.has_value()) << started.error().full();
    auto row = session_log::catalog::session(*engine.catalog(), codex_id);
    CO_ASSERT_TRUE(row.has_value() && row.value().has_value());
    EXPECT_EQ(row.value()->claude_session_id, codex_thread);
    auto claude_row = session_log::catalog::session(*engine.catalog(), claude_id);
    CO_ASSERT_TRUE(claude_row.has_value() && claude_row.value().has_value());
    EXPECT_EQ(claude_row.value()->provider, "fake");
  });
}

}  // namespace
}  // namespace engine_peer_test
