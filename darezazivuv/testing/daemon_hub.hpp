#pragma once
// What the tests of the real program through a hub share: the test hub on a
// thread of its own with an enrolment endpoint that sends a daemon to it,
// requests sent to a daemon through the tunnel, whole or read as they come,
// and a fixture that enrols the program by its own `enroll` command.
// The including test program links fernhollow_tunnel_testing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fernhollow-tunnel/testing/test_ca.hpp"
#include "fernhollow-tunnel/testing/test_enrollment.hpp"
#include "fernhollow-tunnel/testing/test_hub.hpp"

namespace darezazivuv::testing {

// The hub's own loop: a thread serving the test hub's strand.
class HubThread {
 public:
  HubThread() : thread_([this] { io_.run(); }) {}
  ~HubThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `body` on the hub's strand and waits for its result, at most `limit`.
  template <typename T>
  std::optional<T> run(std::function<boost::asio::awaitable<T>()> body,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(strand, std::move(body), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  boost::asio::any_io_executor strand = boost::asio::make_strand(io_);

 private:
  std::thread thread_;
};

// A whole response as the hub received it.
struct HubAnswer {
  unsigned status = 0;
  std::string body;
  tunnel::HeaderFields headers;
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

// A test hub on 127.0.0.1 and its enrolment endpoint, which accepts the code
// `kCode` and sends the enrolled daemon to the hub.
class DaemonHub {
 public:
  static constexpr const char* kCode = "e2e-code";

  DaemonHub()
      : certificate_(ca_.issue_server({"hub.test"}, {"127.0.0.1"})),
        hub_(thread_
                 .run<std::shared_ptr<tunnel::testing::TestHub>>(
                     [this]() -> boost::asio::awaitable<std::shared_ptr<tunnel::testing::TestHub>> {
                       co_return tunnel::testing::TestHub::start(
                           thread_.strand,
                           {certificate_.certificate, certificate_.private_key, ca_.certificate()});
                     })
                 .value()),
        enrollment_(ca_, {.code = kCode,
                          .tunnel_endpoint = "127.0.0.1:" + std::to_string(hub_->endpoint().port()),
                          .tunnel_name = "hub.test"}) {}
  ~DaemonHub() {
    auto hub = hub_;
    thread_.run<bool>([hub]() -> boost::asio::awaitable<bool> {
      hub->stop();
      co_return true;
    });
  }
  DaemonHub(const DaemonHub&) = delete;
  DaemonHub& operator=(const DaemonHub&) = delete;

  // The base URL to give `enroll --hub`.
  std::string enrollment_url() const { return enrollment_.base_url(); }

  // The next daemon connection the hub accepted, none within 20 s.
  std::shared_ptr<tunnel::testing::HubSide> accepted() {
    auto hub = hub_;
    return thread_
        .run<std::shared_ptr<tunnel::testing::HubSide>>(
            [hub]() -> boost::asio::awaitable<std::shared_ptr<tunnel::testing::HubSide>> {
              co_return co_await hub->accepted();
            })
        .value_or(nullptr);
  }

  // Sends `request` through `side` and waits for the whole response, at most `limit`.
  std::optional<HubAnswer> ask(const std::shared_ptr<tunnel::testing::HubSide>& side,
                               tunnel::testing::HubRequest request,
                               std::chrono::seconds limit = std::chrono::seconds(20)) {
    return thread_.run<HubAnswer>(
        [side, request]() -> boost::asio::awaitable<HubAnswer> {
          auto exchange = co_await side->fetch(request);
          co_return HubAnswer{exchange->status, exchange->body, exchange->headers};
        },
        limit);
  }

  // Sends `request` through `side` without waiting: its response fills the
  // exchange as it comes, to be read with `next_chunk`.
  std::shared_ptr<tunnel::testing::HubExchange> open(const std::shared_ptr<tunnel::testing::HubSide>& side,
                                                     tunnel::testing::HubRequest request) {
    return thread_
        .run<std::shared_ptr<tunnel::testing::HubExchange>>(
            [side, request]() -> boost::asio::awaitable<std::shared_ptr<tunnel::testing::HubExchange>> {
              co_return side->send(request);
            })
        .value_or(nullptr);
  }

  // The next piece of `exchange`'s body as it arrived; nullopt once the
  // response is over or when nothing came within `limit`.
  std::optional<std::string> next_chunk(const std::shared_ptr<tunnel::testing::HubExchange>& exchange,
                                        std::chrono::seconds limit) {
    auto got = thread_.run<std::optional<std::string>>(
        [exchange]() -> boost::asio::awaitable<std::optional<std::string>> {
          co_return co_await exchange->next_chunk();
        },
        limit);
    return got ? *got : std::nullopt;
  }

  // How `side`'s connection ended, none within 20 s.
  std::optional<tunnel::quic::ConnectionEnd> ended(const std::shared_ptr<tunnel::testing::HubSide>& side) {
    return thread_.run<tunnel::quic::ConnectionEnd>(
        [side]() -> boost::asio::awaitable<tunnel::quic::ConnectionEnd> { co_return co_await side->ended(); });
  }

 private:
  HubThread thread_;
  tunnel::testing::TestCa ca_{"e2e hub ca"};
  tunnel::testing::IssuedServer certificate_;
  std::shared_ptr<tunnel::testing::TestHub> hub_;
  tunnel::testing::TestEnrollment enrollment_;
};

// A fixture of real programs (`Base`, as RealDaemon) with a test hub that
// enrols them.
template <class Base>
class WithDaemonHub : public Base {
 protected:
  // Enrols the state directory with the hub by the program's own command.
  void enroll() {
    auto enroll = this->start({"enroll", "--hub", hub_.enrollment_url(), DaemonHub::kCode}, "enroll");
    ASSERT_EQ(this->wait_exit(enroll.pid), 0) << this->text(enroll.err);
    EXPECT_NE(this->text(enroll.out).find("\nenrolled as laptop ("), std::string::npos) << this->text(enroll.out);
    EXPECT_EQ(this->text(enroll.err), "");
  }

  DaemonHub hub_;
};

}  // namespace darezazivuv::testing
