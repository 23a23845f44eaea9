#pragma once
// An engine on a store of its own, its claude played by the scripted agent,
// and a way to run a test body as a coroutine beside the sessions' actors.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "claude-agent-sdk/process.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-engine/harness/tests/scripted_agent.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/tests/run_bounded.hpp"

// Awaits what `...` makes after making it in a statement of its own: GCC 12
// mishandles temporaries made inside a co_await expression.
#define AWAIT_INTO(name, ...)          \
  auto name##_awaitable = __VA_ARGS__; \
  auto name = co_await std::move(name##_awaitable)

namespace engine_test {

namespace engine = session_engine::engine;
using engine::Driver;
using HandlePtr = std::shared_ptr<engine::SessionHandle>;

class EngineFixture : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir_.path() / "store"; }

  // Runs `body` with a freshly opened engine (configured by `configure`) on
  // `threads` threads; the engine is shut down after the body. A body that
  // uses SCOPED_TRACE across an await must run on one thread: the trace
  // belongs to the thread that made it.
  void run_engine(std::function<boost::asio::awaitable<void>(engine::Engine&)> body,
                  std::function<void(engine::Engine&)> configure = {}, int threads = 1) {
    auto task = [&]() -> boost::asio::awaitable<void> {
      AWAIT_INTO(opened, engine::Engine::open(ioc_.get_executor(), store()));
      CO_ASSERT_TRUE(opened.has_value());
      auto engine = std::move(opened).value();
      engine->with_claude_bin(agent_.program());
      if (configure) configure(*engine);
      co_await body(*engine);
      co_await engine->shutdown();
    };
    support::testing::spawn_checked(ioc_, task());
    support::testing::run_bounded(ioc_, threads);
    ioc_.restart();
  }

  static session_engine::provider::ProviderRegistry registry(const std::string& text) {
    auto parsed = session_engine::provider::parse(text);
    EXPECT_TRUE(parsed) << parsed.error().full();
    return std::move(parsed).value();
  }

  // The catalog row of `id`, read directly.
  std::optional<session_log::SessionRow> row(engine::Engine& engine, const support::Uuid& id) {
    auto found = session_log::catalog::session(*engine.catalog(), id);
    EXPECT_TRUE(found) << found.error().full();
    return found ? found.value() : std::nullopt;
  }

  std::filesystem::path work_dir() const {
    std::filesystem::create_directories(dir_.path() / "work");
    return dir_.path() / "work";
  }

  boost::asio::io_context ioc_;
  session_engine::testing::TempDir dir_;
  // An agent that starts and then only reads, until it is killed.
  harness_test::ScriptedAgent agent_{dir_.path(), "claude",
                                     nlohmann::json::array({{{"ignore_eof", true}}})};
};

}  // namespace engine_test
