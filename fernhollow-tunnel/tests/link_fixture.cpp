#include "fernhollow-tunnel/tests/link_fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace tunnel::testing {

namespace {

class EventsBody final : public ResponseBody {
 public:
  explicit EventsBody(Gate& gate) : gate_(gate) {}
  asio::awaitable<support::Result<std::optional<BodyFrame>>> next() override {
    if (sent_ == 3) co_return std::optional<BodyFrame>();
    if (sent_ > 0) co_await gate_.pass();
    ++sent_;
    co_return std::optional<BodyFrame>(DataFrame{"data: " + std::to_string(sent_) + "\n\n"});
  }

 private:
  Gate& gate_;
  int sent_ = 0;
};

class EchoBody final : public ResponseBody {
 public:
  explicit EchoBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<support::Result<std::optional<BodyFrame>>> next() override {
    constexpr std::size_t kFrame = 1 << 20;
    if (at_ < bytes_.size()) {
      std::string frame = bytes_.substr(at_, kFrame);
      at_ += frame.size();
      co_return std::optional<BodyFrame>(DataFrame{std::move(frame)});
    }
    if (!trailer_sent_) {
      trailer_sent_ = true;
      co_return std::optional<BodyFrame>(TrailerFrame{{{"x-trailer", "dropped"}}});
    }
    co_return std::optional<BodyFrame>();
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  bool trailer_sent_ = false;
};

class BrokenBody final : public ResponseBody {
 public:
  asio::awaitable<support::Result<std::optional<BodyFrame>>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<BodyFrame>(DataFrame{"partial"});
    }
    co_return support::failure("the session went away");
  }

 private:
  bool sent_ = false;
};

// 1 MiB frames, 256 of them, more than the hub's flow-control windows hold.
class FloodBody final : public ResponseBody {
 public:
  explicit FloodBody(bool& released) : released_(released) {}
  ~FloodBody() override { released_ = true; }
  asio::awaitable<support::Result<std::optional<BodyFrame>>> next() override {
    if (sent_ == 256) co_return std::optional<BodyFrame>();
    ++sent_;
    co_return std::optional<BodyFrame>(DataFrame{std::string(1 << 20, 'f')});
  }

 private:
  bool& released_;
  int sent_ = 0;
};

}  // namespace

asio::awaitable<Response> TestRouter::handle(Request request) {
  ++calls;
  Response response;
  const std::string path = request.path.substr(0, request.path.find('?'));
  if (path == "/hello") {
    response.head = {200, {{"x-answer", "42"}, {"content-type", "text/plain"}}};
    response.body = full_body("hello");
  } else if (path == "/echo") {
    response.head = {200, {}};
    response.body = std::make_unique<EchoBody>(std::move(request.body));
  } else if (path == "/size") {
    response.head = {200, {}};
    response.body = full_body(std::to_string(request.body.size()));
  } else if (path == "/events") {
    response.head = {200, {{"content-type", "text/event-stream"}}};
    response.body = std::make_unique<EventsBody>(gate);
  } else if (path == "/broken-body") {
    response.head = {200, {}};
    response.body = std::make_unique<BrokenBody>();
  } else if (path == "/flood") {
    response.head = {200, {}};
    response.body = std::make_unique<FloodBody>(flood_released);
  } else if (path == "/hold") {
    while (!holds_released) co_await sleep_for(std::chrono::milliseconds(10));
    response.head = {200, {}};
    response.body = full_body(std::to_string(request.body.size()));
  } else if (path == "/throw") {
    throw std::runtime_error("handler blew up");
  } else {
    response.head = {404, {}};
    response.body = full_body("not found: " + request.method + " " + request.path + " " + request.version);
  }
  co_return response;
}

LinkTest::LinkTest()
    : key(identity::generate_device_key().value()),
      hub_certificate(ca.issue_server({"hub.test"}, {"127.0.0.1"})) {}

LinkTest::~LinkTest() {
  if (daemon_connection) asio::post(daemon_strand, [c = daemon_connection] { c->drop(); });
  if (hub) asio::post(hub_strand, [h = hub] { h->stop(); });
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
}

HubOptions LinkTest::hub_options() const {
  return {hub_certificate.certificate, hub_certificate.private_key, ca.certificate()};
}

void LinkTest::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(daemon_strand, body(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "the test body did not finish within " << limit.count() << " s";
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::shared_ptr<HubSide>> LinkTest::link_up() {
  if (!hub) hub = TestHub::start(hub_strand, hub_options());
  auto config = tls::client_config(key, {ca.issue_device(key)}, ca.certificate());
  if (!config) throw std::runtime_error(config.error().full());
  auto connection = quic::Connection::dial(daemon_strand, config.value(), hub->endpoint(), "hub.test");
  if (!connection) throw std::runtime_error(connection.error().full());
  daemon_connection = connection.value();
  auto connected = co_await device::connect(daemon_connection, hub->endpoint());
  if (!connected) throw std::runtime_error(connected.error().full());
  asio::co_spawn(
      daemon_strand,
      [this, connection = daemon_connection]() -> asio::awaitable<void> {
        serve_result = co_await device::serve(connection, router, limits);
      },
      asio::detached);
  co_return co_await hub->accepted();
}

bool udp_port_taken(const asio::ip::udp::endpoint& at) {
  asio::io_context scratch;
  asio::ip::udp::socket probe(scratch);
  boost::system::error_code ec;
  probe.open(at.protocol(), ec);
  if (!ec) probe.bind(at, ec);
  return ec == asio::error::address_in_use;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tunnel::testing
