// The real program reached only through a hub: enrolled with the test hub's
// enrolment endpoint by its own `enroll` command, started with no listener,
// asked over the QUIC tunnel, and stopped by a signal.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "darezazivuv/testing/real_daemon.hpp"
#include "fernhollow-tunnel/testing/test_ca.hpp"
#include "fernhollow-tunnel/testing/test_enrollment.hpp"
#include "fernhollow-tunnel/testing/test_hub.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using darezazivuv::testing::free_port;
using darezazivuv::testing::RealDaemon;
using tunnel::testing::HubRequest;
using tunnel::testing::HubSide;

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
  std::optional<T> run(std::function<asio::awaitable<T>()> body, std::chrono::seconds limit = 20s) {
    auto future = asio::co_spawn(strand, std::move(body), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::any_io_executor strand = asio::make_strand(io_);

 private:
  std::thread thread_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
  tunnel::HeaderFields headers;
};

class ThroughTheHub : public RealDaemon {
 protected:
  std::optional<Answer> ask(const std::shared_ptr<HubSide>& side, HubRequest request) {
    return hub_thread_.run<Answer>([side, request]() -> asio::awaitable<Answer> {
      auto exchange = co_await side->fetch(request);
      co_return Answer{exchange->status, exchange->body, exchange->headers};
    });
  }

  HubThread hub_thread_;
};

TEST_F(ThroughTheHub, AnEnrolledDaemonServesTheHubAndSaysGoodbyeOnAStop) {
  tunnel::testing::TestCa ca("e2e hub ca");
  const auto hub_certificate = ca.issue_server({"hub.test"}, {"127.0.0.1"});
  auto hub = hub_thread_
                 .run<std::shared_ptr<tunnel::testing::TestHub>>(
                     [&]() -> asio::awaitable<std::shared_ptr<tunnel::testing::TestHub>> {
                       co_return tunnel::testing::TestHub::start(
                           hub_thread_.strand, {hub_certificate.certificate, hub_certificate.private_key,
                                                ca.certificate()});
                     })
                 .value();
  tunnel::testing::TestEnrollment enrollment(
      ca, {.code = "e2e-code",
           .tunnel_endpoint = "127.0.0.1:" + std::to_string(hub->endpoint().port()),
           .tunnel_name = "hub.test"});

  auto enroll = start({"enroll", "--hub", enrollment.base_url(), "e2e-code"}, "enroll");
  ASSERT_EQ(wait_exit(enroll.pid), 0) << text(enroll.err);
  EXPECT_NE(text(enroll.out).find("\nenrolled as laptop ("), std::string::npos) << text(enroll.out);
  EXPECT_EQ(text(enroll.err), "");

  auto daemon = start({}, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv running, reachable through the hub only"))
      << text(daemon.out) << text(daemon.err);
  EXPECT_NE(text(daemon.out).find("calling home"), std::string::npos) << text(daemon.out);

  auto side = hub_thread_
                  .run<std::shared_ptr<HubSide>>(
                      [hub]() -> asio::awaitable<std::shared_ptr<HubSide>> { co_return co_await hub->accepted(); })
                  .value_or(nullptr);
  ASSERT_NE(side, nullptr) << text(daemon.out);
  EXPECT_TRUE(wait_for_text(state() / "status.json", "\"connected\": true")) << text(state() / "status.json");

  HubRequest get_health;
  get_health.path = "/health";
  const auto health = ask(side, get_health);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  // A session made through the tunnel is then listed through it, and a
  // replayed creation answers the first one's result.
  HubRequest create{.method = "POST",
                    .path = "/api/v1/sessions",
                    .headers = {{"content-type", "application/json"}, {"idempotency-key", "through-the-hub-1"}},
                    .body = R"({"cwd":"/tmp","model":"opus"})"};
  const auto created = ask(side, create);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200u) << created->body;
  const std::string id = created->body.substr(created->body.find("\":\"") + 3, 36);
  const auto replayed = ask(side, create);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->body, created->body);
  EXPECT_EQ(replayed->header("idempotency-replayed"), "true");
  HubRequest list;
  list.path = "/api/v1/sessions";
  const auto listed = ask(side, list);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200u);
  EXPECT_NE(listed->body.find(id), std::string::npos) << listed->body;

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  const auto end = hub_thread_.run<tunnel::quic::ConnectionEnd>(
      [side]() -> asio::awaitable<tunnel::quic::ConnectionEnd> { co_return co_await side->ended(); });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->reason, "closed by the peer with application error 0 (shutting down)");
  EXPECT_FALSE(fs::exists(state() / "status.json"));
  EXPECT_EQ(text(daemon.err), "");
  hub_thread_.run<bool>([hub]() -> asio::awaitable<bool> {
    hub->stop();
    co_return true;
  });
}

}  // namespace
