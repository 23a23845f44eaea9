#include "fernhollow-tunnel/control_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "fernhollow-tunnel/tests/link_fixture.hpp"
#include "support/tests/log_capture.hpp"

namespace tunnel::testing {
namespace {

using namespace std::chrono_literals;

TEST(ControlChannel, ServerNameFallsBackToTheHostPart) {
  struct Case {
    std::string address;
    std::string name;
  };
  const Case cases[] = {
      {"hub.example:4433", "hub.example"},
      {"[::1]:4433", "::1"},
      {"10.0.0.7:1", "10.0.0.7"},
      {"hub.example", "hub.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel::default_server_name(c.address), c.name) << c.address;
}

TEST(ControlChannel, ResolvingNamesItsFailures) {
  asio::io_context io;
  struct Case {
    std::string address;
    std::string message;  // empty: resolves
  };
  const Case cases[] = {
      {"127.0.0.1:4433", ""},
      {"[::1]:4433", ""},
      {"127.0.0.1", "failed to resolve 127.0.0.1"},
      {"127.0.0.1:notaport", "failed to resolve 127.0.0.1:notaport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<support::Result<std::vector<asio::ip::udp::endpoint>>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { result.emplace(co_await channel::resolve_hub(c.address)); },
        asio::detached);
    io.restart();
    io.run_for(60s);
    ASSERT_TRUE(result);
    if (c.message.empty()) {
      ASSERT_TRUE(*result) << result->error().full();
      ASSERT_EQ(result->value().size(), 1u);
      EXPECT_EQ(result->value()[0].port(), 4433);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message(), c.message);
    }
  }
}

// The channel against the test hub, with waits that move a manual clock on
// and yield for a moment instead of sleeping for real.
class ChannelTest : public LinkTest {
 protected:
  ChannelTest() : clock(support::Clock::SystemTime(std::chrono::hours(24 * 365 * 50))) {}

  channel::ChannelInputs inputs(const tls::ClientConfig& config) {
    channel::ChannelInputs in{.address = "127.0.0.1:" + std::to_string(hub->endpoint().port()),
                              .server_name = "hub.test",
                              .config = config,
                              .router = router,
                              .set_hub_connected =
                                  [this](bool up) {
                                    statuses.push_back(up);
                                    if (on_status) on_status(up);
                                  },
                              .shutdown = shutdown.subscribe()};
    in.clock = &clock;
    in.sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      if (on_sleep) on_sleep();
      slept += d;
      clock.advance(d);
      co_await sleep_for(1ms);
    };
    in.connect_timeout = 300ms;
    return in;
  }

  tls::ClientConfig config() { return tls::client_config(key, {ca.issue_device(key)}, ca.certificate()).value(); }

  // Starts the channel as a task; `ended` turns true when it returns.
  void start(channel::ChannelInputs in) {
    asio::co_spawn(
        daemon_strand,
        [this, in = std::move(in)]() mutable -> asio::awaitable<void> {
          co_await channel::run_control_channel(std::move(in));
          ended = true;
        },
        asio::detached);
  }

  asio::awaitable<void> until(std::function<bool()> condition) {
    while (!condition()) co_await sleep_for(2ms);
  }

  support::ManualClock clock;
  support::WatchSender<bool> shutdown{false};
  std::vector<bool> statuses;
  std::chrono::nanoseconds slept{0};  // total of every wait, on the manual clock
  std::function<void()> on_sleep;     // runs at the start of every slice of a wait
  std::function<void(bool)> on_status;  // runs as the hub's state is recorded
  bool ended = false;
};

TEST_F(ChannelTest, ShutdownAlreadySetMeansNoAttemptAndNoLines) {
  support::testing::LogCapture log("debug");
  hub = TestHub::start(hub_strand, hub_options());
  shutdown.send(true);
  start(inputs(config()));
  run([&]() -> asio::awaitable<void> { co_await until([&] { return ended; }); });
  EXPECT_EQ(hub->connections_seen(), 0u);
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(log.matching("darezazivuv::hub").empty());
}

// The hub goes away and comes back on the same address: the channel notices
// the close, backs off, fails while the hub is gone, and serves again once it
// is back. Shutdown while up closes the connection and ends the task.
TEST_F(ChannelTest, ReconnectsWhenTheHubComesBackAndEndsOnShutdown) {
  support::testing::LogCapture log("debug");
  hub = TestHub::start(hub_strand, hub_options());
  const auto port = hub->endpoint().port();
  start(inputs(config()));
  run([&]() -> asio::awaitable<void> {
    auto link = co_await hub->accepted();
    HubRequest hello;
    hello.path = "/hello";
    auto first = co_await link->fetch(hello);
    EXPECT_EQ(first->body, "hello");
    EXPECT_EQ(statuses, std::vector<bool>({true}));

    link->close();
    hub->stop();
    // The clean close is followed by 1 s; the attempt that finds no hub
    // fails, and the hub is back during the 2 s that follow.
    bool back = false;
    on_sleep = [&] {
      if (back || log.matching("control channel down").empty()) return;
      back = true;
      EXPECT_EQ(slept, 1s);
      HubOptions options = hub_options();
      options.port = port;
      hub = TestHub::start(hub_strand, options);
    };
    co_await until([&] { return back; });
    link = co_await hub->accepted();
    EXPECT_EQ(slept, 3s);
    auto second = co_await link->fetch(hello);
    EXPECT_EQ(second->body, "hello");

    shutdown.send(true);
    co_await until([&] { return ended; });
    auto end = co_await link->ended();
    EXPECT_EQ(end.reason, "closed by the peer with application error 0 (shutting down)");
  });
  EXPECT_EQ(statuses.front(), true);
  EXPECT_EQ(statuses.back(), false);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), true), 2);
  const auto down = log.matching("control channel down");
  ASSERT_GE(down.size(), 1u);
  EXPECT_NE(down[0].find("timed out connecting to 127.0.0.1:" + std::to_string(port)), std::string::npos) << down[0];
  EXPECT_NE(down[0].find("backoff=2s"), std::string::npos) << down[0];
  EXPECT_EQ(log.matching("shutting down, closing the control channel").size(), 1u);
  EXPECT_EQ(log.matching("control channel up").size(), 2u);
}

// Serving ends either way below, and each time the attempt is over only once
// the connection is: closed with code 0 and "shutting down" (after the hub's
// own close too) and through its closing period, its socket given up before
// the status says the hub is gone.
TEST_F(ChannelTest, AnAttemptEndsOnlyOnceItsConnectionIsGone) {
  hub = TestHub::start(hub_strand, hub_options());
  std::optional<asio::ip::udp::endpoint> daemon_at;
  std::vector<bool> taken_at_attempt_end;
  on_status = [&](bool up) {
    if (!up && daemon_at) taken_at_attempt_end.push_back(udp_port_taken(*daemon_at));
  };
  start(inputs(config()));
  run([&]() -> asio::awaitable<void> {
    // The hub closes first.
    auto link = co_await hub->accepted();
    daemon_at = link->connection().remote_endpoint();
    EXPECT_TRUE(udp_port_taken(*daemon_at));
    link->close();
    co_await until([&] { return taken_at_attempt_end.size() == 1; });

    // The daemon shuts down while up.
    link = co_await hub->accepted();
    daemon_at = link->connection().remote_endpoint();
    shutdown.send(true);
    auto end = co_await link->ended();
    EXPECT_EQ(end.reason, "closed by the peer with application error 0 (shutting down)");
    co_await until([&] { return ended; });
  });
  EXPECT_EQ(taken_at_attempt_end, std::vector<bool>({false, false}));
}

// HTTP/3 that cannot start on a connection that came up fails the attempt
// after the channel was up, with a text of its own, not as a hub that could
// not be reached. (A hub that lets the daemon open no unidirectional stream
// leaves it no room for HTTP/3's control and QPACK streams.)
TEST_F(ChannelTest, Http3ThatCannotStartFailsTheAttemptOnceTheChannelIsUp) {
  support::testing::LogCapture log("info");
  HubOptions options = hub_options();
  options.uni_streams = 0;
  hub = TestHub::start(hub_strand, options);
  start(inputs(config()));
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return !log.matching("control channel down").empty(); });
    shutdown.send(true);
    co_await until([&] { return ended; });
  });
  const auto down = log.matching("control channel down");
  ASSERT_FALSE(down.empty());
  EXPECT_NE(down[0].find("err=\"failed to start HTTP/3 on the control channel: the peer allows too few "
                         "unidirectional streams\""),
            std::string::npos)
      << down[0];
  EXPECT_FALSE(log.matching("control channel up").empty());
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], true);
  EXPECT_EQ(statuses[1], false);
}

// A hub the daemon must not trust: every attempt fails at the handshake with
// the reason, and the waits grow.
TEST_F(ChannelTest, RefusedHubIsRetriedWithGrowingBackoff) {
  support::testing::LogCapture log("warn");
  TestCa stranger("another ca");
  auto issued = stranger.issue_server({"hub.test"}, {"127.0.0.1"});
  hub = TestHub::start(hub_strand, {issued.certificate, issued.private_key, ca.certificate()});
  start(inputs(config()));
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return log.matching("control channel down").size() >= 3; });
    shutdown.send(true);
    co_await until([&] { return ended; });
  });
  EXPECT_GE(slept, 1s + 2s);
  const auto down = log.matching("control channel down");
  ASSERT_GE(down.size(), 3u);
  EXPECT_NE(down[0].find("the hub's certificate was refused"), std::string::npos) << down[0];
  EXPECT_NE(down[0].find("backoff=1s"), std::string::npos);
  EXPECT_NE(down[1].find("backoff=2s"), std::string::npos);
  EXPECT_NE(down[2].find("backoff=4s"), std::string::npos);
  EXPECT_TRUE(std::find(statuses.begin(), statuses.end(), true) == statuses.end());
}

}  // namespace
}  // namespace tunnel::testing

namespace tunnel::testing {
namespace {

// The wall clock jumps ahead while the channel waits after its third failure:
// it notices within the slice, dials at once, and the next failure waits 1 s.
TEST_F(ChannelTest, SuspendDuringAWaitResetsTheBackoff) {
  support::testing::LogCapture log("debug");
  TestCa stranger("another ca");
  auto issued = stranger.issue_server({"hub.test"}, {"127.0.0.1"});
  hub = TestHub::start(hub_strand, {issued.certificate, issued.private_key, ca.certificate()});
  bool jumped = false;
  std::chrono::nanoseconds slept_at_jump{0}, slept_after_next_failure{-1};
  on_sleep = [&] {
    const std::size_t failures = log.matching("control channel down").size();
    if (!jumped && failures == 3) {
      jumped = true;
      slept_at_jump = slept;
      clock.set_system(clock.now_system() + 11s);
    } else if (jumped && failures == 4 && slept_after_next_failure.count() < 0) {
      slept_after_next_failure = slept;
    }
  };
  start(inputs(config()));
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return log.matching("control channel down").size() >= 4; });
    shutdown.send(true);
    co_await until([&] { return ended; });
  });
  const auto down = log.matching("control channel down");
  EXPECT_NE(down[2].find("backoff=4s"), std::string::npos) << down[2];
  EXPECT_NE(down[3].find("backoff=1s"), std::string::npos) << down[3];
  EXPECT_EQ(log.matching("woke from suspend, reconnecting").size(), 1u);
  // 1 + 2 waited in full; of the 4 s wait only the slice in which the jump
  // happened, then the next attempt at once.
  EXPECT_EQ(slept_at_jump, 3s);
  EXPECT_EQ(slept_after_next_failure, 4s);
}

}  // namespace
}  // namespace tunnel::testing
