#pragma once
// A small service for the server's tests, and a fixture that serves it on
// 127.0.0.1 from an io_context run by two threads.
//
// Paths (any method; HEAD answers as GET would, body and all, for the server
// to drop):
//   /health    200 "ok"
//   /echo      the whole request body back, with the number of chunks it
//              was read in as x-chunks; header x-declared-length when
//              the client declared one; a body read failure answers 408 with
//              the failure's text, also kept in `body_failure()`
//   /limited   413 as soon as the body is known to exceed kUploadLimit
//              (declared, or counted while reading), else 200 with its size
//   /stream    chunked "frame 1\n", then "frame 2\n" and "frame 3\n", each
//              after one pass of `gate`
//   /events    text/event-stream: "data: 1\n\n", then "data: 2\n\n" after a
//              pass of `gate`
//   /events-page  an HTML page whose EventSource on /events puts each
//              event's data in the document's title, as "got {data}"
//   /trailer   frames "a" and "b", then the trailer x-checksum: ab
//   /declared?length=N&body=TEXT  content-length N as the service's own
//              header, with TEXT as a body held in memory, or no body at all
//              without `body=`
//   /fail      one frame "partial", then a failure
//   /flood     1 MiB frames without end (at most 1 GiB)
// Every call counts in `calls` and leaves its method and target in
// `requests()`; every response body it made and the server
// released counts in `released`.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/service.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "support/watch.hpp"

namespace darezazivuv::http::testing {

inline constexpr std::size_t kUploadLimit = 4096;

// Lets a producer go one step at a time, from any thread.
class Gate {
 public:
  void open() { passes_.send_modify([](int& n) { ++n; }); }
  // Waits until at least `count` passes were opened in all.
  boost::asio::awaitable<void> reached(int count);

 private:
  support::WatchSender<int> passes_{0};
};

class TestService final : public Service {
 public:
  std::atomic<int> calls = 0;
  std::atomic<int> released = 0;
  Gate gate;

  // "METHOD target" of every call so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The text of the last body read that failed.
  std::string body_failure() const {
    std::lock_guard lock(mutex_);
    return body_failure_;
  }

  boost::asio::awaitable<Response> handle(RequestHead head, RequestBody& body) override;

 private:
  mutable std::mutex mutex_;
  std::string body_failure_;
  std::vector<std::string> requests_;
};

// Whether `state` holds within `limit`, looking again every few milliseconds.
bool holds_within(const std::function<bool()>& state, std::chrono::milliseconds limit = kClientPatience);

class ServerTest : public ::testing::Test {
 protected:
  ServerTest();
  ~ServerTest() override;

  // Serves `service` on 127.0.0.1 port 0 with `limits`.
  void start(ServerLimits limits = {});
  std::uint16_t port() const { return server->local_endpoint().port(); }
  // Whether `server->finished()` completes within `timeout`.
  bool finishes_within(std::chrono::milliseconds timeout = kClientPatience);

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::shared_ptr<Server> server;

 private:
  std::vector<std::thread> threads_;
};

}  // namespace darezazivuv::http::testing
