/*
 * Tests the HTTP client against local HttpTestServer instances, which record each request they see
 * and reply through a handler, or not at all when the handler returns nullopt. http_send_blocking
 * is checked for what it sends, for returning redirects unfollowed, for how failures are worded,
 * for the schemes it allows and for which hosts skip a configured proxy. The awaitable http_send
 * and HttpClient::send run on a one-thread io_context. These tests show that a pending transfer
 * leaves that thread free, that time queued for a worker counts against the request's bound, and
 * that shutdown ends transfers in flight and refuses later ones.
 */
#include "support/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "http_test_server.hpp"
#include "run_bounded.hpp"
#include "support/tests/loopback_listener.hpp"
#include "support/version.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpRequest;
using support::HttpResponse;
using support_test::http_reply;
using support_test::HttpTestServer;
using support_test::SeenRequest;
using Clock = std::chrono::steady_clock;

// Builds a handler that gives the same reply to every request; the lambda holds copies, so the
// handler outlives the arguments.
HttpTestServer::Handler answer(int status, std::string body, std::vector<std::string> headers = {}) {
  return [=](const SeenRequest&) { return http_reply(status, body, headers); };
}

// A nullopt reply means the server never answers, which lets tests exercise timeouts.
HttpTestServer::Handler never_answer() {
  return [](const SeenRequest&) { return std::nullopt; };
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves the prior value, or its absence, before overwriting, so the destructor can restore it.
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Restores in reverse order, so a name changed twice ends with the value it had before the
    // first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A port with nothing listening on it.
std::uint16_t dead_port() {
  // The server is destroyed on return, after its port is read, leaving that port without a
  // listener.
  HttpTestServer gone(never_answer());
  return gone.port();
}

TEST(HttpClient, SendsTheRequestAsGivenWithTheUserAgent) {
  HttpTestServer server(answer(201, "made", {"X-Reply: yes", "Set-Cookie: a=1"}));
  struct Case {
    const char* name;
    HttpRequest request;
    std::string target;
    std::optional<std::string> content_type;
  };
  // One server answers every case; each case checks only the single request it adds to the
  // server's record.
  const Case cases[] = {
      {"a GET with headers",
       {.url = server.base_url() + "/v1/models?limit=5",
        .headers = {{"anthropic-version", "2023-06-01"}, {"x-api-key", "k1"}}},
       "/v1/models?limit=5",
       std::nullopt},
      {"a POST with a JSON body",
       {.method = "POST",
        .url = server.base_url() + "/enrol",
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"a":1})"},
       "/enrol",
       "application/json"},
      {"a body without a content type gets none",
       {.method = "PUT", .url = server.base_url() + "/x", .body = "raw"},
       "/x",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.seen().size();
    auto response = support::http_send_blocking(c.request);
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response.value().status, 201);
    EXPECT_EQ(response.value().body, "made");
    // Response header lookup ignores case: "X-REPLY" and "x-reply" both find the server's
    // "X-Reply".
    ASSERT_NE(response.value().header("X-REPLY"), nullptr);
    EXPECT_EQ(*response.value().header("x-reply"), "yes");

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, c.request.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.request.body);
    EXPECT_EQ(got.header("user-agent"), support::user_agent());
    // A Content-Type header is sent only when one is given; a body alone adds none.
    EXPECT_EQ(got.header("content-type"), c.content_type);
    for (const auto& [name, value] : c.request.headers) {
      std::string lower = name;
      // The seen request's header lookup is given lowercase names, so each request header name is
      // lowered before comparing.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(got.header(lower), value) << name;
    }
  }
}

TEST(HttpClient, ARedirectIsTheAnswerAndNeverFollowed) {
  HttpTestServer elsewhere(answer(200, "stolen"));
  // The first server redirects to the second. Following the redirect would carry the x-api-key
  // header to another host, which the last check rules out.
  HttpTestServer first(answer(302, "", {"Location: " + elsewhere.base_url() + "/v1/models"}));
  auto response = support::http_send_blocking(
      {.url = first.base_url() + "/v1/models", .headers = {{"x-api-key", "secret"}}});
  ASSERT_TRUE(response) << response.error().full();
  // The 302 comes back as the response itself, and success() is false for it.
  EXPECT_EQ(response.value().status, 302);
  EXPECT_FALSE(response.value().success());
  EXPECT_EQ(first.seen().size(), 1u);
  EXPECT_TRUE(elsewhere.seen().empty()) << "the key went to the redirect's host";
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection to it never completes.
class Unconnectable {
 public:
  Unconnectable() {
    // Given port 0, the listener reports the port actually bound in listener.port.
    const auto listener = support::testing::listen_on_loopback(0);
    listener_ = listener.fd;
    port_ = listener.port;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const socklen_t length = sizeof address;
    // Each socket is nonblocking, so connect returns at once even when the connection cannot
    // complete; the sockets stay open so they keep occupying the listener.
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(fd);
    }
    // Gives the filler connections time to reach the listener before a test connects.
    std::this_thread::sleep_for(50ms);
  }
  ~Unconnectable() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, FailuresSayWhatWasAskedAndWhy) {
  HttpTestServer silent(never_answer());
  HttpTestServer big(answer(200, std::string(100, 'x')));
  // The head promises ten bytes, the body stops after three.
  HttpTestServer cut_off([](const SeenRequest&) {
    // Content-Length promises 10 bytes but only 3 follow before the close, so 7 remain, matching
    // the expected message.
    return std::optional<std::string>("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
  });
  // A proxy that opens the tunnel and then hangs up: its 200 is no answer
  // from the host asked.
  HttpTestServer tunnel_then_nothing(answer(200, ""));
  ScopedEnv env;
  // Only https requests use this proxy; clearing both spellings of no_proxy leaves no host exempt.
  env.set("https_proxy", tunnel_then_nothing.base_url());
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  Unconnectable unconnectable;
  const std::string nobody = "127.0.0.1:" + std::to_string(dead_port());
  struct Case {
    const char* name;
    HttpRequest request;
    std::string full;
    std::chrono::milliseconds at_most;
    bool answer_body_failed = false;  // the status had come
  };
  // Expected texts are prefixes. The URL in each message drops user info, query and fragment, so
  // "/slow?token=secret" appears as "/slow"; the last two cases are checked only up to the reason.
  const Case cases[] = {
      {"the connection never completes",
       {.url = unconnectable.url(), .connect_timeout = 200ms, .total_timeout = 5s},
       "GET " + unconnectable.url() + " failed: could not connect within 200 ms",
       2s},
      {"the answer never comes",
       {.url = silent.base_url() + "/slow?token=secret", .total_timeout = 300ms},
       "GET " + silent.base_url() + "/slow failed: no complete answer within 300 ms",
       2s},
      {"the body is too large",
       {.url = big.base_url() + "/", .max_body = 10},
       "GET " + big.base_url() + "/ failed: answer body exceeds 10 bytes",
       2s,
       true},
      {"the body breaks off",
       {.url = cut_off.base_url() + "/"},
       "GET " + cut_off.base_url() + "/ failed: transfer closed with 7 bytes remaining to read",
       2s,
       true},
      {"nobody listens",
       {.method = "POST", .url = "http://user:pw@" + nobody + "/a?code=c1#f"},
       "POST http://" + nobody + "/a failed: ",
       2s},
      {"the proxy's tunnel ends before any answer",
       {.url = "https://hub.invalid/x"},
       "GET https://hub.invalid/x failed: ",
       2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto response = support::http_send_blocking(c.request);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().full().substr(0, c.full.size()), c.full);
    // Each failure must arrive within at_most, which bounds how long the timeouts and refusals
    // take.
    EXPECT_LT(took, c.at_most);
    // answer_body_failed holds only for failures after a status arrived: the oversized body and
    // the cut-off body.
    EXPECT_EQ(support::answer_body_failed(response.error()), c.answer_body_failed);
  }
  const auto tunnels = tunnel_then_nothing.seen();
  ASSERT_EQ(tunnels.size(), 1u);
  // The https request reached the proxy only as a CONNECT for its tunnel.
  EXPECT_EQ(tunnels[0].method, "CONNECT");
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  // Each non-HTTP scheme must fail.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    auto response = support::http_send_blocking({.url = url});
    ASSERT_FALSE(response);
  }
}

TEST(HttpClient, LoopbackHostsAreReachedWithoutTheProxy) {
  HttpTestServer target(answer(200, "direct"));
  HttpTestServer proxy(answer(200, "proxied"));
  ScopedEnv env;
  env.set("http_proxy", proxy.base_url());
  // Both proxy variables point at the recording proxy and no_proxy is cleared, so only the
  // client's own loopback rule keeps a request off the proxy.
  env.set("all_proxy", proxy.base_url());
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  const std::string port = std::to_string(target.port());
  struct Case {
    std::string url;
    bool via_proxy;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/a", false},
      {"http://localhost:" + port + "/a", false},
      {"http://LocalHost:" + port + "/a", false},
      {"http://127.9.9.9:" + port + "/a", false},
      {"http://[::1]:" + port + "/a", false},
      {"http://models.invalid/v1/models", true},
      {"http://128.0.0.1:" + port + "/a", true},
      {"http://localhost.example:" + port + "/a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = proxy.seen().size();
    auto response = support::http_send_blocking({.url = c.url, .total_timeout = 2s});
    // The proxy must see exactly one request for a proxied case and none otherwise; direct
    // responses are not checked here.
    EXPECT_EQ(proxy.seen().size() - before, c.via_proxy ? 1u : 0u);
    if (c.via_proxy) {
      ASSERT_TRUE(response) << response.error().full();
      EXPECT_EQ(response.value().body, "proxied");
      // A proxied plain-http request carries the full URL as its request target.
      EXPECT_EQ(proxy.seen().back().target, c.url);
    }
  }
  // One that answers shows the request went straight to its host.
  auto direct = support::http_send_blocking({.url = "http://127.0.0.1:" + port + "/b"});
  ASSERT_TRUE(direct) << direct.error().full();
  EXPECT_EQ(direct.value().body, "direct");
}

// The coroutines below are lambdas kept in variables for the whole run: a
// coroutine lambda's captures live in the lambda object, not in its frame.

TEST(HttpClient, AWaitingRequestLeavesTheIoThreadFree) {
  HttpTestServer silent(never_answer());
  boost::asio::io_context io;
  std::optional<bool> request_over_at_tick;
  std::optional<support::Result<HttpResponse>> outcome;
  auto request = [&]() -> boost::asio::awaitable<void> {
    auto sending = support::http_send({.url = silent.base_url(), .total_timeout = 3s});
    outcome = co_await std::move(sending);
  };
  // A request holding the only I/O thread would let the timer run only after
  // it gave up; judged by which came first, not by the clock, which a loaded
  // machine stretches.
  auto tick = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io, 50ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Records whether the request had already ended when the timer fired; false shows the timer
    // ran while the request was still waiting.
    request_over_at_tick = outcome.has_value();
  };
  support::testing::spawn_checked(io, request());
  support::testing::spawn_checked(io, tick());
  support::testing::run_bounded(io, 1);
  ASSERT_TRUE(request_over_at_tick);
  EXPECT_FALSE(*request_over_at_tick) << "the request held the only I/O thread";
  ASSERT_TRUE(outcome);
  // The silent server never answers, so the request ends in a failure once its 3 s bound passes.
  EXPECT_FALSE(*outcome);
}

TEST(HttpClient, TimeSpentWaitingForAWorkerCountsAgainstTheBound) {
  HttpTestServer silent(never_answer());
  HttpTestServer quick(answer(200, "late"));
  boost::asio::io_context io;
  std::optional<support::Result<HttpResponse>> last;
  auto stalled = [&]() -> boost::asio::awaitable<void> {
    auto sending = support::http_send({.url = silent.base_url(), .total_timeout = 2s});
    (void)co_await std::move(sending);
  };
  auto queued = [&]() -> boost::asio::awaitable<void> {
    // Queued behind the stalled ones, which started first on this one
    // thread and handed their transfers to the workers before this one
    // could: their end comes long after this one's bound.
    auto sending = support::http_send({.url = quick.base_url(), .total_timeout = 300ms});
    last = co_await std::move(sending);
  };
  // One stalled request per worker, so every worker is held by a transfer that lasts its full 2 s.
  for (std::size_t i = 0; i < support::kHttpWorkers; ++i) {
    support::testing::spawn_checked(io, stalled());
  }
  support::testing::spawn_checked(io, queued());
  support::testing::run_bounded(io, 1);
  ASSERT_TRUE(last);
  // The quick request's 300 ms bound passes while it waits for a worker, so it fails without ever
  // reaching its server.
  ASSERT_FALSE(*last) << "answered after its bound had passed";
  EXPECT_EQ(last->error().full(),
            "GET " + quick.base_url() + " failed: no complete answer within 300 ms");
  EXPECT_TRUE(quick.seen().empty());
}

TEST(HttpClient, ShutdownCutsATransferShortAndRefusesLaterOnes) {
  HttpTestServer silent(never_answer());
  HttpTestServer quick(answer(200, "late"));
  // A separate client constructed with 1; shutdown below is called on this client alone.
  support::HttpClient client(1);
  boost::asio::io_context io;
  std::optional<support::Result<HttpResponse>> cut, refused;
  auto waiting = [&]() -> boost::asio::awaitable<void> {
    auto sending = client.send({.url = silent.base_url(), .total_timeout = 30s});
    cut = co_await std::move(sending);
  };
  support::testing::spawn_checked(io, waiting());
  const auto start = Clock::now();
  // The io_context runs on its own thread, so this thread can call shutdown while the transfer is
  // pending.
  std::thread runner([&] { support::testing::run_bounded(io, 1); });
  while (silent.seen().empty()) std::this_thread::sleep_for(5ms);
  client.shutdown();
  runner.join();
  // Well under the 30 s bound, so the end came from shutdown and not from the timeout.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_EQ(cut->error().full(), "GET " + silent.base_url() + " failed: the HTTP client is shut down");

  auto later = [&]() -> boost::asio::awaitable<void> {
    auto sending = client.send({.url = quick.base_url()});
    refused = co_await std::move(sending);
  };
  // run returned once its work ran out, so the context must be restarted before it can run again.
  io.restart();
  support::testing::spawn_checked(io, later());
  support::testing::run_bounded(io, 1);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().full(),
            "GET " + quick.base_url() + " failed: the HTTP client is shut down");
  // The refused request never reaches the server.
  EXPECT_TRUE(quick.seen().empty());
}

}  // namespace
