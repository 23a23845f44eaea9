// Load figures for the local HTTP/1.1 server, run by hand (not a test):
// requests per second and the p50/p99 latency of a small GET over keep-alive
// connections, and the server's memory per idle keep-alive connection.
//
// Everything runs in this process on 127.0.0.1 and is bounded in count and
// time. The clients are plain blocking sockets whose user-space memory is a
// few bytes each, so the growth of the resident set while idle connections
// are held is the server's own (kernel socket buffers are not counted).
//
//   http_load [--server-threads N] [--connections N] [--requests N]
//             [--seconds S] [--idle N]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "darezazivuv/http/bench/load_tools.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/loopback_socket.hpp"

namespace {

namespace http = darezazivuv::http;
namespace bench = darezazivuv::http::bench;
namespace testing = darezazivuv::http::testing;
using Clock = std::chrono::steady_clock;

class HealthService final : public http::Service {
 public:
  boost::asio::awaitable<http::Response> handle(http::RequestHead, http::RequestBody&) override {
    http::Response response;
    response.head.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    response.body = tunnel::full_body("ok");
    co_return response;
  }
};

constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Sends one request and reads its whole response (content-length framed).
bool round_trip(int fd, std::string& buffer) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  buffer.clear();
  char chunk[4096];
  for (;;) {
    if (bench::whole_response(buffer)) return true;
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Options {
  int server_threads = 2;
  int connections = 16;
  long requests = 200'000;
  double seconds = 10;
  int idle = 2000;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--server-threads") options.server_threads = std::atoi(value);
    else if (name == "--connections") options.connections = std::atoi(value);
    else if (name == "--requests") options.requests = std::atol(value);
    else if (name == "--seconds") options.seconds = std::atof(value);
    else if (name == "--idle") options.idle = std::atoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  // Bounded whatever is asked.
  options.requests = std::clamp(options.requests, 1L, 5'000'000L);
  options.seconds = std::clamp(options.seconds, 0.1, 60.0);
  options.connections = std::clamp(options.connections, 1, 256);
  options.idle = std::clamp(options.idle, 0, 20'000);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const auto open_files = bench::raise_open_file_limit();
  const int idle = static_cast<int>(std::min<unsigned long>(options.idle, open_files > 200 ? (open_files - 100) / 2 : 0));

  boost::asio::io_context io;
  auto started = http::Server::start(io.get_executor(), {boost::asio::ip::address_v4::loopback(), 0},
                                     std::make_shared<HealthService>());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().full().c_str());
    return 1;
  }
  auto server = started.value();
  const auto port = server->local_endpoint().port();
  std::vector<std::thread> server_threads;
  for (int i = 0; i < options.server_threads; ++i) server_threads.emplace_back([&io] { io.run(); });

  // Requests per second and latency over keep-alive connections.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::atomic<long> issued = 0;
  std::atomic<long> failures = 0;
  std::vector<std::vector<double>> latencies(options.connections);
  std::vector<std::thread> clients;
  const auto begin = Clock::now();
  for (int c = 0; c < options.connections; ++c) {
    clients.emplace_back([&, c] {
      const int fd = testing::connect_loopback(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buffer;
      auto& mine = latencies[c];
      mine.reserve(options.requests / options.connections + 1);
      while (issued.fetch_add(1) < options.requests && Clock::now() < deadline) {
        const auto start = Clock::now();
        if (!round_trip(fd, buffer)) {
          ++failures;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      ::close(fd);
    });
  }
  for (auto& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf("small GET over %d keep-alive connections, %d server threads:\n", options.connections,
              options.server_threads);
  std::printf("  %zu requests in %.2f s: %.0f requests/s, p50 %.1f us, p99 %.1f us, %ld failures\n", all.size(),
              elapsed, all.size() / elapsed, percentile(0.50), percentile(0.99), failures.load());

  // Memory per idle keep-alive connection: each makes one request, then
  // stays open and quiet, as a browser tab's connection does.
  if (idle > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = bench::resident_kib();
    std::vector<int> held;
    held.reserve(idle);
    std::string buffer;
    for (int i = 0; i < idle; ++i) {
      const int fd = testing::connect_loopback(port);
      if (fd < 0 || !round_trip(fd, buffer)) break;
      held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = bench::resident_kib();
    std::printf("  %zu idle keep-alive connections (server reports %zu open): resident set %ld -> %ld KiB, "
                "%.1f KiB per connection\n",
                held.size(), server->open_connections(), before, after,
                held.empty() ? 0.0 : static_cast<double>(after - before) / held.size());
    for (int fd : held) ::close(fd);
  }

  server->close_all();
  io.stop();
  for (auto& thread : server_threads) thread.join();
  return failures.load() == 0 ? 0 : 1;
}
