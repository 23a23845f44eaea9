#pragma once
// A router over an engine on a store of its own (its claude played by the
// scripted agent), requests handed to it in process with a body the test
// controls, and the answers read back whole.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "darezazivuv/api/router.hpp"
#include "darezazivuv/http/service.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"
#include "support/clock.hpp"
#include "support/watch.hpp"

namespace api_test {

namespace api = darezazivuv::api;
namespace http = darezazivuv::http;

// A request body handed over chunk by chunk, counting what the router pulled.
class ScriptedBody final : public http::RequestBody {
 public:
  ScriptedBody() = default;
  // `chunks` in order; `declared` as a content-length would give it.
  explicit ScriptedBody(std::vector<std::string> chunks,
                        std::optional<std::uint64_t> declared = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), declared_(declared) {}
  // The whole of `text`, its length declared.
  static ScriptedBody whole(std::string text) {
    const auto size = text.size();
    return ScriptedBody({std::move(text)}, size);
  }
  // Fails with `message` once the chunks are used up.
  void fail_after_chunks(std::string message) { failure_ = std::move(message); }

  boost::asio::awaitable<support::Result<std::optional<std::string>>> next() override {
    if (chunks_.empty()) {
      if (failure_) co_return support::failure(*failure_);
      co_return std::nullopt;
    }
    ++pulled_;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    co_return chunk;
  }
  std::optional<std::uint64_t> declared_length() const override { return declared_; }

  // How many chunks the router took.
  int pulled() const { return pulled_; }

 private:
  std::deque<std::string> chunks_;
  std::optional<std::uint64_t> declared_;
  std::optional<std::string> failure_;
  int pulled_ = 0;
};

// An answer read whole.
struct Answer {
  unsigned status = 0;
  http::HeaderFields headers;
  std::string body;
  bool had_body = false;  // the response carried a body object at all

  std::optional<std::string> header(std::string_view name) const {
    auto found = http::find_header(headers, name);
    if (!found) return std::nullopt;
    return std::string(*found);
  }
};

inline boost::asio::awaitable<Answer> read_answer(http::Response response) {
  Answer answer{response.head.status, response.head.headers, {}, false};
  if (!response.body) co_return answer;
  answer.had_body = true;
  for (;;) {
    auto pulling = response.body->next();
    auto frame = co_await std::move(pulling);
    if (!frame) {
      ADD_FAILURE() << "body failed: " << frame.error().full();
      co_return answer;
    }
    if (!frame.value()) co_return answer;
    if (auto* data = std::get_if<tunnel::DataFrame>(&*frame.value())) answer.body += data->bytes;
  }
}

inline http::RequestHead request(std::string method, std::string target,
                                 http::HeaderFields headers = {}) {
  return {std::move(method), std::move(target), "HTTP/1.1", std::move(headers)};
}

// The JSON content type, before `more`.
inline http::HeaderFields json_headers(http::HeaderFields more = {}) {
  more.insert(more.begin(), {"content-type", "application/json"});
  return more;
}

// Sends `method` `target` to `router` with `body`, as JSON, or with no body
// and no content type when none is given; the answer read whole.
inline boost::asio::awaitable<Answer> call(api::Router& router, std::string method,
                                           std::string target,
                                           std::optional<std::string> body = std::nullopt) {
  http::HeaderFields headers;
  if (body) headers = json_headers();
  ScriptedBody whole = ScriptedBody::whole(body.value_or(""));
  auto handling = router.handle(request(std::move(method), std::move(target), headers), whole);
  auto response = co_await std::move(handling);
  auto reading = read_answer(std::move(response));
  co_return co_await std::move(reading);
}

class RouterFixture : public engine_test::EngineFixture {
 protected:
  // Runs `body` with a router over a fresh engine (configured by
  // `configure`, as `run_engine` does).
  void run_router(std::function<boost::asio::awaitable<void>(api::Router&)> body,
                  std::function<void(session_engine::engine::Engine&)> configure = {},
                  int threads = 1) {
    run_engine(
        [&](session_engine::engine::Engine& engine) -> boost::asio::awaitable<void> {
          // The engine outlives the router, which shares it without owning it.
          std::shared_ptr<session_engine::engine::Engine> shared(&engine, [](auto*) {});
          api::Router router(shared, shutdown_.subscribe(), clock_);
          co_await body(router);
        },
        std::move(configure), threads);
  }

  // Sends one request and reads its answer whole.
  static boost::asio::awaitable<Answer> send(api::Router& router, http::RequestHead head,
                                             http::RequestBody& body) {
    auto handling = router.handle(std::move(head), body);
    auto response = co_await std::move(handling);
    auto reading = read_answer(std::move(response));
    co_return co_await std::move(reading);
  }
  static boost::asio::awaitable<Answer> send_text(api::Router& router, http::RequestHead head,
                                                  std::string body = {}) {
    ScriptedBody whole = ScriptedBody::whole(std::move(body));
    auto sending = send(router, std::move(head), whole);
    co_return co_await std::move(sending);
  }
  // One request of a table and the answer it must get.
  struct Exchange {
    const char* name;
    const char* method;
    std::string rest;                 // what follows the base path
    std::optional<std::string> body;  // JSON, when there is a body
    unsigned status;
    std::string text;  // the whole answer body
  };
  // Sends `exchange` to `base` followed by its `rest` and checks the status
  // and the body against it.
  static boost::asio::awaitable<void> expect_answer(api::Router& router, std::string base,
                                                    const Exchange& exchange) {
    auto sending = call(router, exchange.method, base + exchange.rest, exchange.body);
    auto answer = co_await std::move(sending);
    EXPECT_EQ(answer.status, exchange.status) << exchange.name << ": " << answer.body;
    EXPECT_EQ(answer.body, exchange.text) << exchange.name;
  }
  // `expect_answer` for each of `exchanges`, in order.
  static boost::asio::awaitable<void> expect_answers(api::Router& router, std::string base,
                                                     const std::vector<Exchange>& exchanges) {
    for (const auto& exchange : exchanges) {
      auto checking = expect_answer(router, base, exchange);
      co_await std::move(checking);
    }
  }

  // Creates a session through the router with `body`, its `cwd` set to
  // `work_dir()` when it names none, and answers the new session's id; empty,
  // with a failure recorded, when the create is not answered 200.
  boost::asio::awaitable<std::string> create_session(api::Router& router,
                                                     nlohmann::json body = nlohmann::json::object()) {
    if (!body.contains("cwd")) body["cwd"] = work_dir().string();
    auto creating = call(router, "POST", "/api/v1/sessions", body.dump());
    auto created = co_await std::move(creating);
    EXPECT_EQ(created.status, 200u) << created.body;
    if (created.status != 200u) co_return std::string();
    co_return nlohmann::json::parse(created.body, nullptr, false).value("session_id", "");
  }

  // Opens a session of `driver` in `work_dir()` and answers its path.
  boost::asio::awaitable<std::string> open_session(api::Router& router,
                                                   session_engine::engine::Driver driver) {
    AWAIT_INTO(opened, router.state().engine->open_session(support::new_uuid_v7(), work_dir(),
                                                           claude::ClaudeOptions{}, std::nullopt,
                                                           driver));
    EXPECT_TRUE(opened.has_value()) << opened.error().full();
    if (!opened) co_return std::string();
    co_return "/api/v1/sessions/" + opened.value()->id().to_string();
  }

  support::WatchSender<bool> shutdown_{false};
  // 2026-03-01T12:00:00+00:00.
  support::ManualClock clock_{support::Clock::SystemTime(std::chrono::seconds(1772366400))};
};

// A session id no catalog holds.
inline constexpr const char* kUnknownSession = "0192e4a1-7b3c-7def-8a12-3456789abcde";

}  // namespace api_test
