/*
 * Tests shutdown. handle_stop_signals and shutdown_signal turn the next stop signal into a name.
 * serve_until_signal waits for that name, asks the server to stop, waits at most a grace period,
 * then sets the shutdown flag and drains the engine. Each case runs on a fresh io_context or
 * engine, with a log capture to check what was reported.
 */
#include "darezazivuv/shutdown.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"
#include "support/tests/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<void> sleep_for(std::chrono::milliseconds time) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(ShutdownSignal, NamesTheSignalAndRestoresTheDefault) {
  struct Case {
    int number;
    const char* name;
  };
  // Each signal maps to its own name. Once one is received, its disposition is back to the
  // default, so a second such signal would act as if no handler were set.
  const Case cases[] = {{SIGINT, "ctrl-c"}, {SIGQUIT, "ctrl-break"}, {SIGHUP, "console closed"}, {SIGTERM, "terminate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::string got;
    auto wait = [&]() -> awaitable<void> {
      got = co_await darezazivuv::shutdown_signal(darezazivuv::handle_stop_signals(io.get_executor()));
    };
    auto send = [&]() -> awaitable<void> {
      co_await sleep_for(20ms);
      ::raise(c.number);
    };
    // The waiter is spawned before the sender, and the sender sleeps 20 ms first, so the handler
    // is installed before raise.
    support::testing::spawn_checked(io, wait());
    support::testing::spawn_checked(io, send());
    support::testing::run_bounded(io, 1);
    EXPECT_EQ(got, c.name);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

class ServeUntilSignal : public engine_test::EngineFixture {};

awaitable<std::string_view> signal_after(std::chrono::milliseconds time, std::string_view name) {
  co_await sleep_for(time);
  co_return name;
}

TEST_F(ServeUntilSignal, StopsTheServerWithinTheGraceThenDrains) {
  struct Case {
    const char* name;
    bool listener;
    bool honours_stop;    // the server ends when asked
    bool fails_at_once;   // the server ends with an error before any signal
    bool timed_out;       // the warning
    const char* outcome;  // null: success
  };
  // The grace is 100 ms and the signal comes after 10 ms. A server that ignores stop sleeps 6 s,
  // so the wait ends with the grace and logs the timeout warning. A failing server ends before the
  // signal, so no shutdown is logged and its error is returned.
  const Case cases[] = {
      {"no listener", false, false, false, false, nullptr},
      {"server that stops when asked", true, true, false, false, nullptr},
      {"connection left open past the grace", true, false, false, true, nullptr},
      {"server failing", true, false, true, false, "server error: address in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::testing::LogCapture log("info");
    // flag is moved into serve_until_signal. seen shows whether it was set to true, which happens
    // in every case except the failing server.
    support::WatchSender<bool> flag(false);
    auto seen = flag.subscribe();
    // Shared so that the stop callback and the run coroutine reach the same sender.
    auto stop_asked = std::make_shared<support::WatchSender<bool>>(false);
    darezazivuv::Serving serving;
    if (c.listener) {
      serving.stop = [stop_asked] { stop_asked->send(true); };
      // c is copied into the coroutine, so its frame does not depend on the loop variable.
      serving.run = [stop_asked, c]() -> awaitable<support::Result<void>> {
        if (c.fails_at_once) co_return support::failure("address in use");
        auto asked = stop_asked->subscribe();
        co_await asked.wait_for([](bool v) { return v; });
        if (!c.honours_stop) co_await sleep_for(6s);  // a request that never ends
        co_return support::success();
      };
    }
    std::optional<support::Result<void>> result;
    const auto started = std::chrono::steady_clock::now();
    auto returned = started;
    run_engine([&](session_engine::engine::Engine& engine) -> awaitable<void> {
      auto serving_now = darezazivuv::serve_until_signal(serving, signal_after(10ms, "ctrl-c"), std::move(flag),
                                                         engine, 100ms);
      result = co_await std::move(serving_now);
      returned = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.outcome == nullptr);
    if (c.outcome != nullptr && !result->has_value()) {
      EXPECT_EQ(result->error().full(), c.outcome);
    }
    EXPECT_EQ(log.lines_with("shutting down signal=ctrl-c"), c.fails_at_once ? 0u : 1u) << log.text();
    EXPECT_EQ(seen.borrow(), !c.fails_at_once);
    EXPECT_EQ(log.lines_with("graceful shutdown timed out; killing sessions anyway"), c.timed_out ? 1u : 0u);
    // The wait ended with the grace, not with the request; the margin is for
    // a loaded machine.
    EXPECT_LT(returned - started, 4s);
  }
}

}  // namespace
