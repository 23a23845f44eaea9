// Throughput of the hub link on loopback, beside the same handler served over
// plain TCP HTTP/1.1: small requests one after another and sixteen at a time
// (requests per second), and 8 MiB bodies up and down (MB/s).
//
// Both ends run in this process, each side on its own thread; the link's
// client is the test hub, the TCP client a keep-alive HTTP/1.1 connection.
//   cmake --build build --target link_bench && build/fernhollow-tunnel/link_bench

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "fernhollow-tunnel/device.hpp"
#include "fernhollow-tunnel/testing/test_ca.hpp"
#include "fernhollow-tunnel/testing/test_hub.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace tunnel;
using namespace tunnel::testing;

// 8 << 20 is 8,388,608 bytes, the size of both the upload and the download body.
constexpr std::size_t kBigBody = 8 << 20;

// The handler both servers use.
class BenchRouter final : public Router {
 public:
  // /small answers 100 bytes and /download answers 8 MiB; any other path, /upload included,
  // answers the request body's length as decimal text, so an upload's response stays tiny.
  asio::awaitable<Response> handle(Request request) override {
    Response response;
    response.head = {200, {{"content-type", "application/octet-stream"}}};
    if (request.path == "/small") {
      response.body = full_body(std::string(100, 'x'));
    } else if (request.path == "/download") {
      response.body = full_body(std::string(kBigBody, 'd'));
    } else {
      response.body = full_body(std::to_string(request.body.size()));
    }
    co_return response;
  }
};

// Runs an io_context on a thread of its own until destroyed.
struct Loop {
  asio::io_context io;
  // The work guard stops run() from returning while the loop has nothing queued yet.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Members are initialised in declaration order, so the thread starts only after `io` and `work`
  // exist; it must stay the last member.
  std::thread thread{[this] { io.run(); }};
  // Releasing the guard and stopping the context lets run() return, and the join has to follow
  // both or it would block for good.
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Runs the coroutine on `io` and blocks the calling thread until it finishes, rethrowing its
// exception from get(); calling it from the thread that runs `io` would deadlock.
template <class T>
T run_on(asio::io_context& io, std::function<asio::awaitable<T>()> body) {
  std::promise<T> done;
  // Capturing `done` by reference holds only because get() blocks until this handler has run.
  asio::co_spawn(io, body(), [&](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return done.get_future().get();
}

// The link: a test hub and the daemon's side, each on its own thread.
struct LinkSetup {
  Loop daemon;
  Loop hub_loop;
  TestCa ca{"bench ca"};
  identity::DeviceKeyPair key = identity::generate_device_key().value();
  std::shared_ptr<TestHub> hub;
  std::shared_ptr<HubSide> side;
  std::shared_ptr<quic::Connection> connection;

  LinkSetup() {
    auto issued = ca.issue_server({"hub.test"}, {"127.0.0.1"});
    hub = TestHub::start(asio::make_strand(hub_loop.io), {issued.certificate, issued.private_key, ca.certificate()});
    auto config = tls::client_config(key, {ca.issue_device(key)}, ca.certificate()).value();
    auto strand = asio::make_strand(daemon.io);
    connection = quic::Connection::dial(strand, config, hub->endpoint(), "hub.test").value();
    auto router = std::make_shared<BenchRouter>();
    run_on<bool>(daemon.io, [&]() -> asio::awaitable<bool> {
      auto ok = co_await device::connect(connection, hub->endpoint());
      // A failed connect escapes through run_on, so the setup, and with it the benchmark, fails
      // instead of measuring nothing.
      if (!ok) throw std::runtime_error(ok.error().full());
      // The lambda captures the connection and router by value, so serving outlives this
      // constructor's locals.
      asio::co_spawn(strand, [c = connection, router]() -> asio::awaitable<void> { co_await device::serve(c, router); },
                     asio::detached);
      co_return true;
    });
    side = run_on<std::shared_ptr<HubSide>>(hub_loop.io, [&]() { return hub->accepted(); });
  }

  // Sends `count` copies of `request` at once and waits for every answer.
  std::size_t exchange(const HubRequest& request, int count) {
    // Every request is sent before any is awaited, so `count` exchanges are in flight at once; the
    // result is the total size of the response bodies.
    return run_on<std::size_t>(hub_loop.io, [&]() -> asio::awaitable<std::size_t> {
      std::vector<std::shared_ptr<HubExchange>> pending;
      for (int i = 0; i < count; ++i) pending.push_back(side->send(request));
      std::size_t bytes = 0;
      for (auto& e : pending) {
        co_await e->done();
        // An exchange that ended without completing fails the whole batch.
        if (!e->complete) throw std::runtime_error("request failed");
        bytes += e->body.size();
      }
      co_return bytes;
    });
  }
};

// Built on first use and then shared by every link benchmark in the process.
LinkSetup& link() {
  static LinkSetup setup;
  return setup;
}

// The same handler behind a Beast HTTP/1.1 server on 127.0.0.1.
struct TcpSetup {
  Loop server;
  // Port 0 lets the system choose a port; clients find it through local_endpoint.
  asio::ip::tcp::acceptor acceptor{server.io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<BenchRouter> router = std::make_shared<BenchRouter>();

  // Serves one keep-alive connection; the buffer outlives each request because it may already hold
  // bytes of the next one.
  static asio::awaitable<void> session(asio::ip::tcp::socket socket, std::shared_ptr<BenchRouter> router) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raised to 64 MiB so the 8 MiB upload body is accepted.
      parser.body_limit(64 << 20);
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Any read error, the client closing included, ends the session.
      if (ec) co_return;
      auto& in = parser.get();
      // Builds the router's Request with the scheme "http" from the parsed method, target and
      // body.
      Request request{std::string(in.method_string()), "http", "", std::string(in.target()), {}, std::move(in.body())};
      Response answer = co_await router->handle(std::move(request));
      http::response<http::string_body> out{static_cast<http::status>(answer.head.status), 11};
      for (auto& field : answer.head.headers) out.set(field.name, field.value);
      // Collects the whole streamed body into one string, stopping at a failed frame or the end of
      // the body; frames other than data are skipped.
      while (answer.body) {
        auto frame = co_await answer.body->next();
        if (!frame || !frame.value()) break;
        if (auto* data = std::get_if<DataFrame>(&*frame.value())) out.body() += data->bytes;
      }
      // Sets Content-Length from the collected body, so the client knows where the response ends.
      out.prepare_payload();
      co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<BenchRouter> router) {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Turning off Nagle's algorithm keeps small responses from being held back behind
      // acknowledgements.
      socket.set_option(asio::ip::tcp::no_delay(true));
      // Each connection's session runs detached on the server's single loop thread.
      asio::co_spawn(acceptor.get_executor(), session(std::move(socket), router), asio::detached);
    }
  }

  TcpSetup() { asio::co_spawn(server.io, accept_loop(acceptor, router), asio::detached); }
};

TcpSetup& tcp() {
  static TcpSetup setup;
  return setup;
}

// A keep-alive client connection per concurrent request slot.
struct TcpClient {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  beast::flat_buffer buffer;
  TcpClient() {
    // tcp() starts the server on first use, before this client connects to it.
    socket.connect(tcp().acceptor.local_endpoint());
    socket.set_option(asio::ip::tcp::no_delay(true));
  }
  void send(const std::string& method, const std::string& path, const std::string& body) {
    http::request<http::string_body> req{http::string_to_verb(method), path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = body;
    // Sets Content-Length, which is 0 for the empty GET bodies.
    req.prepare_payload();
    http::write(socket, req);
  }
  // Returns the body size, which the benchmarks ignore; reading the whole response is what is
  // timed.
  std::size_t receive() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser);
    return parser.get().body().size();
  }
};

HubRequest hub_request(const char* method, const char* path, std::string body = {}) {
  HubRequest r;
  r.method = method;
  r.path = path;
  r.body = std::move(body);
  return r;
}

void BM_Link_SmallRequests(benchmark::State& state) {
  // range(0) is the concurrency, 1 or 16; each iteration is one batch of that many requests.
  const int concurrency = static_cast<int>(state.range(0));
  const auto request = hub_request("GET", "/small");
  for (auto _ : state) link().exchange(request, concurrency);
  state.SetItemsProcessed(state.iterations() * concurrency);
}
// Real time is measured because the work runs on other threads, which the timing thread's CPU time
// would not include.
BENCHMARK(BM_Link_SmallRequests)->Arg(1)->Arg(16)->UseRealTime();

void BM_Tcp_SmallRequests(benchmark::State& state) {
  const int concurrency = static_cast<int>(state.range(0));
  // One connection per concurrent slot: HTTP/1.1 answers requests on a connection one at a time,
  // so 16 in flight need 16 connections.
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < concurrency; ++i) clients.push_back(std::make_unique<TcpClient>());
  for (auto _ : state) {
    // All requests go out before any answer is read, matching the link's batch of concurrent
    // exchanges.
    for (auto& c : clients) c->send("GET", "/small", "");
    for (auto& c : clients) c->receive();
  }
  state.SetItemsProcessed(state.iterations() * concurrency);
}
BENCHMARK(BM_Tcp_SmallRequests)->Arg(1)->Arg(16)->UseRealTime();

void BM_Link_Upload8MiB(benchmark::State& state) {
  const auto request = hub_request("POST", "/upload", std::string(kBigBody, 'u'));
  for (auto _ : state) link().exchange(request, 1);
  // Counts the 8 MiB request body per iteration; the response is only its length as text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBody));
}
BENCHMARK(BM_Link_Upload8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Tcp_Upload8MiB(benchmark::State& state) {
  TcpClient client;
  const std::string body(kBigBody, 'u');
  for (auto _ : state) {
    client.send("POST", "/upload", body);
    client.receive();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBody));
}
BENCHMARK(BM_Tcp_Upload8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Link_Download8MiB(benchmark::State& state) {
  const auto request = hub_request("GET", "/download");
  for (auto _ : state) link().exchange(request, 1);
  // Counts the 8 MiB response body per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBody));
}
BENCHMARK(BM_Link_Download8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Tcp_Download8MiB(benchmark::State& state) {
  TcpClient client;
  for (auto _ : state) {
    client.send("GET", "/download", "");
    client.receive();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBody));
}
BENCHMARK(BM_Tcp_Download8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Provides main, which runs every registered benchmark.
BENCHMARK_MAIN();
