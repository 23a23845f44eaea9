/*
 * Provides a service that answers each request according to its path: a health check, an echo that
 * reports its chunk count and declared length, an upload capped at kUploadLimit, scripted
 * streaming bodies, an event-stream page and a response with a chosen Content-Length. A scripted
 * body makes its frames one call at a time, and some of them wait on the service's Gate, which
 * tests open to release frames. Every scripted body counts its destruction in `released`. The
 * ServerTest fixture runs io on two threads, starts a Server on loopback with this service, and on
 * teardown closes every connection and waits for finished() before stopping io.
 */
#include "darezazivuv/http/tests/test_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>

namespace darezazivuv::http::testing {

namespace asio = boost::asio;
using tunnel::BodyFrame;
using tunnel::DataFrame;
using tunnel::TrailerFrame;

// Suspends until the value held in passes_ is at least count, so reached(2) returns only once that
// value has reached 2.
asio::awaitable<void> Gate::reached(int count) {
  auto receiver = passes_.subscribe();
  const auto enough = [count](const int& n) { return n >= count; };
  co_await receiver.wait_for(enough);
}

namespace {

// A body made of a script of steps; counts its release in `released`.
class ScriptedBody final : public tunnel::ResponseBody {
 public:
  enum class Kind { stream, events, trailer, fail, flood };
  ScriptedBody(Kind kind, TestService& service) : kind_(kind), service_(service) {}
  // Counts the release whether the body was read to its end, skipped for a HEAD request or dropped
  // when its connection closed.
  ~ScriptedBody() override { ++service_.released; }

  asio::awaitable<support::Result<std::optional<BodyFrame>>> next() override {
    // Post-increment, so the first call sees step 0.
    const int step = step_++;
    switch (kind_) {
      // Steps 0, 1 and 2 make frames 1, 2 and 3. Frame 1 is made at once, frame 2 waits for
      // reached(1) and frame 3 for reached(2), and step 3 ends the body.
      case Kind::stream:
        if (step == 3) co_return std::optional<BodyFrame>();
        if (step > 0) co_await service_.gate.reached(step);
        co_return std::optional<BodyFrame>(DataFrame{"frame " + std::to_string(step + 1) + "\n"});
      // Makes "data: 1" at once and "data: 2" after the first gate pass, then ends.
      case Kind::events:
        if (step == 2) co_return std::optional<BodyFrame>();
        if (step == 1) co_await service_.gate.reached(1);
        co_return std::optional<BodyFrame>(DataFrame{"data: " + std::to_string(step + 1) + "\n\n"});
      // Makes "a", then "b", then the x-checksum trailer, then the end.
      case Kind::trailer:
        if (step < 2) co_return std::optional<BodyFrame>(DataFrame{step == 0 ? "a" : "b"});
        if (step == 2) co_return std::optional<BodyFrame>(TrailerFrame{{{"x-checksum", "ab"}}});
        co_return std::optional<BodyFrame>();
      // Makes "partial", then fails on every later call.
      case Kind::fail:
        if (step == 0) co_return std::optional<BodyFrame>(DataFrame{"partial"});
        co_return support::failure("the producer broke");
      case Kind::flood:
        // Makes 1024 frames of 1 MiB each, 1 GiB in all, before ending.
        if (step == 1024) co_return std::optional<BodyFrame>();
        co_return std::optional<BodyFrame>(DataFrame{std::string(1 << 20, 'x')});
    }
    co_return std::optional<BodyFrame>();
  }

 private:
  Kind kind_;
  TestService& service_;
  int step_ = 0;
};

// The body is held in full, so its size is known in advance.
Response with_body(unsigned status, std::string text) {
  Response response;
  response.head.status = status;
  response.head.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  response.body = tunnel::full_body(std::move(text));
  return response;
}

Response scripted(ScriptedBody::Kind kind, TestService& service) {
  Response response;
  response.head.headers.push_back({"content-type", "text/plain"});
  response.body = std::make_unique<ScriptedBody>(kind, service);
  return response;
}

// The part of the target before '?', or the whole target when there is none.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

asio::awaitable<Response> TestService::handle(RequestHead head, RequestBody& body) {
  // Counted before routing, so requests to unknown paths are counted as well. The list of request
  // lines is guarded by mutex_.
  ++calls;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head.method + " " + head.target);
  }
  const std::string path = path_of(head.target);
  if (path == "/health") co_return with_body(200, "ok");
  // Reads until an empty optional. A failed read stores its message in body_failure_ and answers
  // 408 with it.
  if (path == "/echo") {
    std::string all;
    int chunks = 0;
    for (;;) {
      auto chunk = co_await body.next();
      if (!chunk) {
        std::lock_guard lock(mutex_);
        body_failure_ = chunk.error().message();
        co_return with_body(408, body_failure_);
      }
      if (!chunk.value()) break;
      all += *chunk.value();
      ++chunks;
    }
    Response response = with_body(200, std::move(all));
    response.head.headers.push_back({"x-chunks", std::to_string(chunks)});
    // Added only when the body reports a length, so a chunked request gets no such header.
    if (auto declared = body.declared_length()) {
      response.head.headers.push_back({"x-declared-length", std::to_string(*declared)});
    }
    co_return response;
  }
  if (path == "/limited") {
    const std::string refusal = "the body exceeds " + std::to_string(kUploadLimit) + " bytes";
    // Refuses on the declared length before reading any of the body; the continue test relies on
    // this to see no 100 Continue.
    if (body.declared_length() && *body.declared_length() > kUploadLimit) co_return with_body(413, refusal);
    std::size_t size = 0;
    for (;;) {
      auto chunk = co_await body.next();
      if (!chunk) co_return with_body(400, chunk.error().message());
      if (!chunk.value()) break;
      size += chunk.value()->size();
      // Stops reading as soon as the running total passes the limit, without waiting for the rest
      // of the body.
      if (size > kUploadLimit) co_return with_body(413, refusal);
    }
    co_return with_body(200, std::to_string(size));
  }
  if (path == "/stream") co_return scripted(ScriptedBody::Kind::stream, *this);
  if (path == "/events") {
    Response response = scripted(ScriptedBody::Kind::events, *this);
    // Replaces the headers outright instead of appending to them.
    response.head.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    co_return response;
  }
  if (path == "/events-page") {
    Response response = with_body(200,
                                  "<!doctype html><title>waiting</title><script>"
                                  "new EventSource('/events').onmessage = (e) => { document.title = 'got ' + e.data; };"
                                  "</script>");
    response.head.headers = {{"content-type", "text/html; charset=utf-8"}};
    co_return response;
  }
  if (path == "/trailer") co_return scripted(ScriptedBody::Kind::trailer, *this);
  if (path == "/declared") {
    // Parameters in a fixed order: length first, then an optional body.
    const auto query = head.target.substr(path.size());
    const auto body_at = query.find("&body=");
    Response response;
    response.head.headers.push_back({"content-length", query.substr(8, body_at - 8)});
    if (body_at != std::string::npos) response.body = tunnel::full_body(query.substr(body_at + 6));
    co_return response;
  }
  if (path == "/fail") co_return scripted(ScriptedBody::Kind::fail, *this);
  if (path == "/flood") co_return scripted(ScriptedBody::Kind::flood, *this);
  co_return with_body(404, "");
}

// Checks the state at least once, then every 5 ms. It returns true as soon as the state holds, and
// false once the deadline has passed.
bool holds_within(const std::function<bool()>& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ServerTest::ServerTest() {
  // Both threads run io from construction onwards, before any test body starts.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
}

// Connections are closed and finished() is awaited while the io threads still run. Only then is
// `work` reset, io stopped and the threads joined.
ServerTest::~ServerTest() {
  if (server) {
    server->close_all();
    finishes_within();
  }
  work.reset();
  io.stop();
  for (auto& thread : threads_) thread.join();
}

void ServerTest::start(ServerLimits limits) {
  // Port 0 lets the operating system choose a free port on loopback. The ASSERT returns only from
  // start, so the test body keeps running.
  auto started = Server::start(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, service, limits);
  ASSERT_TRUE(started) << started.error().full();
  server = started.value();
}

bool ServerTest::finishes_within(std::chrono::milliseconds timeout) {
  // The spawned wait keeps running on io even when the timeout expires first.
  auto done = asio::co_spawn(io, server->finished(), asio::use_future);
  return done.wait_for(timeout) == std::future_status::ready;
}

}  // namespace darezazivuv::http::testing
