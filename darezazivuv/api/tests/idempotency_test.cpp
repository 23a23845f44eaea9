/*
 * Tests api::IdempotencyGuard against a real catalog database in a temporary directory, driven by
 * a manual clock. The Guard fixture wraps a FakeRoute in the guard's Next callback and counts its
 * runs; the route can be held on a timer or made to fail partway through its body. Requests carry
 * idempotency-key headers, and the tests check which requests reach the route and which answers
 * are stored and replayed. They also cover how claims are released, taken over and swept. Some
 * tests seed the catalog directly with claim_idempotency_key and record_idempotent_response.
 * RouterIdempotency repeats the key checks through the full router.
 */
#include "darezazivuv/api/idempotency.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <string>
#include <vector>

#include "darezazivuv/api/responses.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/idempotency.hpp"
#include "support/db/connection.hpp"
#include "support/tests/run_bounded.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// What the route behind the guard answers, and how often it ran.
struct FakeRoute {
  unsigned status = 200;
  // x-extra is there to show that a replay drops every header except the content type.
  http::HeaderFields headers = {{"content-type", "application/json"}, {"x-extra", "1"}};
  std::string body = "first";
  bool fail_body = false;                     // the body fails after its first frame
  // Errors from the wait are ignored, so cancelling the timer simply lets the route go on.
  boost::asio::steady_timer* gate = nullptr;  // held until the timer is cancelled
  // Incremented before the gate wait, so tests can poll it to learn that the guard has passed the
  // request on.
  int ran = 0;
};

// A body whose second frame fails.
class FailingBody final : public tunnel::ResponseBody {
 public:
  awaitable<support::Result<std::optional<tunnel::BodyFrame>>> next() override {
    // The first call yields a single data frame; every later call returns a failure.
    if (sent_++ == 0) co_return tunnel::BodyFrame(tunnel::DataFrame{"part"});
    co_return support::failure("connection to the agent lost");
  }

 private:
  int sent_ = 0;
};

class Guard : public ::testing::Test {
 protected:
  static std::shared_ptr<session_log::Catalog> open_catalog(const std::filesystem::path& path,
                                                            const support::Clock& clock) {
    // The fixture's member initializers cannot use ASSERT macros, so an open failure is reported
    // by the EXPECT and then aborts.
    auto opened = session_log::Catalog::open(path, clock);
    EXPECT_TRUE(opened) << opened.error().full();
    if (!opened) std::abort();
    return std::make_shared<session_log::Catalog>(std::move(opened).value());
  }

  // Runs `body` on an io_context of one thread.
  void run(std::function<awaitable<void>()> body) {
    support::testing::spawn_checked(ioc_, body());
    support::testing::run_bounded(ioc_, 1);
    // Resets the stopped context so that a later run call can use it again.
    ioc_.restart();
  }

  // One request through the guard to `route`.
  awaitable<Answer> guarded(std::string method, http::HeaderFields headers, FakeRoute& route) {
    // The route is captured by reference and read at call time, so tests can change its body or
    // flags between requests. It must outlive the awaited call.
    api::IdempotencyGuard::Next next = [&route]() -> awaitable<http::Response> {
      ++route.ran;
      if (route.gate != nullptr) {
        boost::system::error_code ignored;
        co_await route.gate->async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
      http::Response response;
      response.head.status = route.status;
      response.head.headers = route.headers;
      if (route.fail_body) {
        response.body = std::make_unique<FailingBody>();
      } else {
        response.body = tunnel::full_body(route.body);
      }
      co_return response;
    };
    // The guard reads the head while it runs: it must outlive the call.
    const http::RequestHead head = request(std::move(method), "/api/v1/x", std::move(headers));
    auto guarding = guard_.guard(head, std::move(next));
    auto response = co_await std::move(guarding);
    auto reading = read_answer(std::move(response));
    co_return co_await std::move(reading);
  }
  awaitable<Answer> post_with_key(std::string key, FakeRoute& route) {
    auto sending = guarded("POST", {{"idempotency-key", std::move(key)}}, route);
    co_return co_await std::move(sending);
  }

  session_engine::testing::TempDir dir_;
  // The manual clock moves only when a test advances it, so the ages of claims and answers are
  // exact.
  support::ManualClock clock_{support::Clock::SystemTime(std::chrono::seconds(1772366400))};
  // Declared after dir_ and clock_ and before guard_, because each member's initializer uses the
  // earlier ones.
  std::shared_ptr<session_log::Catalog> catalog_ = open_catalog(dir_.path() / "catalog.db", clock_);
  api::IdempotencyGuard guard_{catalog_, clock_};
  boost::asio::io_context ioc_;
};

const char* const kBadKey = "idempotency-key must be 1..=200 ASCII characters";

TEST_F(Guard, KeysOfEveryLengthAndByte) {
  struct Case {
    const char* name;
    const char* method;
    std::string key;
    bool runs;
  };
  // Keys of 1 to 200 bytes pass, and so do space and tab. Empty keys, other control bytes, 0x7F
  // and 0x80 and above get 400 without running the route. GET, HEAD and OPTIONS skip the check and
  // are served whatever their key.
  const Case cases[] = {
      {"empty", "POST", "", false},
      {"200 bytes", "POST", std::string(200, 'k'), true},
      {"201 bytes", "POST", std::string(201, 'k'), false},
      {"a space", "POST", "a b", true},
      {"a tab", "DELETE", "a\tb", true},
      {"0x01", "PUT", "a\x01", false},
      {"0x7F", "PATCH", "a\x7F", false},
      {"0x80", "POST", "a\x80", false},
      {"a GET with a bad key is served", "GET", "", true},
      {"a HEAD with a bad key is served", "HEAD", std::string(201, 'k'), true},
      {"an OPTIONS with a bad key is served", "OPTIONS", "\x01", true},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      FakeRoute route;
      AWAIT_INTO(answer, guarded(c.method, {{"idempotency-key", c.key}}, route));
      EXPECT_EQ(route.ran, c.runs ? 1 : 0) << c.name;
      if (c.runs) {
        EXPECT_EQ(answer.status, 200u) << c.name;
      } else {
        EXPECT_EQ(answer.status, 400u) << c.name;
        EXPECT_EQ(answer.body, kBadKey) << c.name;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
      }
    }
  });
}

// A first answer, then a repeat with the same key: which answers are kept.
TEST_F(Guard, WhatIsRecordedAndReplayed) {
  struct Case {
    const char* name;
    unsigned status;
    std::size_t body_size;
    bool replayed;  // else the repeat runs again
  };
  // Each case uses its name as its key. 4xx answers are kept and 5xx answers release the key.
  // 262,144 bytes (256 × 1,024) is the largest body that is kept; one byte more is still delivered
  // whole but is not recorded.
  const Case cases[] = {
      {"200", 200, 5, true},
      {"404 is recorded", 404, 5, true},
      {"422 is recorded", 422, 5, true},
      {"405 is recorded", 405, 0, true},
      {"503 releases the key", 503, 5, false},
      {"500 releases the key", 500, 5, false},
      {"a body of 262,144 bytes is recorded", 200, 262'144, true},
      {"a body of 262,145 bytes is not", 200, 262'145, false},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      FakeRoute route;
      route.status = c.status;
      route.body = std::string(c.body_size, 'b');
      AWAIT_INTO(first, post_with_key(c.name, route));
      EXPECT_EQ(first.status, c.status) << c.name;
      EXPECT_EQ(first.body.size(), c.body_size) << c.name << ": delivered whole";
      EXPECT_EQ(first.header("x-extra"), "1") << c.name << ": the first answer keeps its headers";
      EXPECT_FALSE(first.header("idempotency-replayed")) << c.name;
      // A rerun now answers "second", while a replay still carries the first body.
      route.body = "second";
      AWAIT_INTO(repeat, post_with_key(c.name, route));
      EXPECT_EQ(route.ran, c.replayed ? 1 : 2) << c.name;
      if (c.replayed) {
        EXPECT_EQ(repeat.status, c.status) << c.name;
        EXPECT_EQ(repeat.body, std::string(c.body_size, 'b')) << c.name;
        // A replay carries only the stored content type plus the replay marker; x-extra is gone.
        EXPECT_EQ(repeat.headers, (http::HeaderFields{{"content-type", "application/json"},
                                                      {"idempotency-replayed", "true"}}))
            << c.name << ": only the content type is replayed";
      } else {
        EXPECT_EQ(repeat.body, "second") << c.name;
      }
    }
  });
}

TEST_F(Guard, ARepeatWhileTheFirstRunsIsToldToComeBack) {
  run([&]() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // A timer set to the maximum time point never fires on its own, so the first request stays in
    // the route until cancel.
    boost::asio::steady_timer gate(executor, std::chrono::steady_clock::time_point::max());
    FakeRoute slow;
    slow.gate = &gate;
    std::optional<Answer> first;
    boost::asio::co_spawn(
        executor,
        [&]() -> awaitable<void> {
          AWAIT_INTO(answer, post_with_key("k", slow));
          first = std::move(answer);
        },
        boost::asio::detached);
    boost::asio::steady_timer tick(executor);
    // Waits until the route has started, so the first request holds its claim before the repeat
    // arrives.
    while (slow.ran == 0) {
      tick.expires_after(1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    FakeRoute other;
    AWAIT_INTO(repeat, post_with_key("k", other));
    EXPECT_EQ(repeat.status, 409u);
    EXPECT_EQ(repeat.body, "a request with this idempotency key is still in flight");
    EXPECT_EQ(other.ran, 0);

    gate.cancel();
    while (!first) {
      tick.expires_after(1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    AWAIT_INTO(after, post_with_key("k", other));
    // `other` would also answer "first", so the replay header is what shows the stored answer was
    // used.
    EXPECT_EQ(after.header("idempotency-replayed"), "true");
    EXPECT_EQ(after.body, "first");
  });
}

TEST_F(Guard, AnAbandonedClaimIsTakenOverAfterFiveMinutes) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool runs;
  };
  // The clock advances across cases, but each key is claimed at the current time, so the age is
  // relative. A claim exactly 300 s old still gives 409, and only an older one is taken over.
  const Case cases[] = {
      {"299 s old", 299s, false},
      {"300 s old", 300s, false},
      {"301 s old", 301s, true},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      CO_ASSERT_TRUE(session_log::catalog::claim_idempotency_key(
                         *catalog_, c.name, clock_.now_system(), clock_.now_system())
                         .value());
      clock_.advance(c.age);
      FakeRoute route;
      AWAIT_INTO(answer, post_with_key(c.name, route));
      EXPECT_EQ(route.ran, c.runs ? 1 : 0) << c.name;
      EXPECT_EQ(answer.status, c.runs ? 200u : 409u) << c.name;
    }
  });
}

TEST_F(Guard, ALateFirstRequestLeavesTheTakeoverAlone) {
  run([&]() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer gate(executor, std::chrono::steady_clock::time_point::max());
    FakeRoute late;
    late.gate = &gate;
    late.body = "late";
    bool late_done = false;
    boost::asio::co_spawn(
        executor,
        [&]() -> awaitable<void> {
          AWAIT_INTO(answer, post_with_key("k", late));
          EXPECT_EQ(answer.body, "late") << "its own client still gets its answer";
          late_done = true;
        },
        boost::asio::detached);
    boost::asio::steady_timer tick(executor);
    while (late.ran == 0) {
      tick.expires_after(1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    // Ages the late request's claim past 300 s, so the next request takes the key over while the
    // first is still running.
    clock_.advance(301s);
    FakeRoute takeover;
    takeover.body = "takeover";
    AWAIT_INTO(second, post_with_key("k", takeover));
    EXPECT_EQ(second.body, "takeover");
    gate.cancel();
    while (!late_done) {
      tick.expires_after(1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    FakeRoute third;
    AWAIT_INTO(replayed, post_with_key("k", third));
    EXPECT_EQ(third.ran, 0);
    // The late request finished after the takeover, yet the stored answer is still the takeover's.
    EXPECT_EQ(replayed.body, "takeover");
  });
}

TEST_F(Guard, ABodyThatFailsWhileRecordedReleasesTheKey) {
  run([&]() -> awaitable<void> {
    FakeRoute route;
    route.fail_body = true;
    // The guard reads the body through to record it. The failure on the second frame turns the
    // answer into a 500 and releases the key, so the retry runs the route again.
    AWAIT_INTO(first, post_with_key("k", route));
    EXPECT_EQ(first.status, 500u);
    EXPECT_EQ(first.body, "response body failed");
    route.fail_body = false;
    AWAIT_INTO(retry, post_with_key("k", route));
    EXPECT_EQ(route.ran, 2);
    EXPECT_EQ(retry.status, 200u);
  });
}

TEST_F(Guard, StoredAnswersReplayByTheirOwnRules) {
  struct Case {
    const char* name;
    std::int64_t stored;
    std::optional<std::string> content_type;
    unsigned status;
  };
  // The stored status is replayed as is for 409 and 204. In these cases, 99, 1000, 70,000 and -1
  // all come back as 500, while the stored body and content type are kept. A missing content type
  // gives no header.
  const Case cases[] = {
      {"an ordinary status", 409, "text/plain; charset=utf-8", 409},
      {"no content type", 204, std::nullopt, 204},
      {"above any HTTP status", 1000, "text/plain", 500},
      {"below any HTTP status", 99, "text/plain", 500},
      {"outside 0 to 65,535", 70'000, "text/plain", 500},
      {"negative", -1, "text/plain", 500},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      const auto claim = session_log::catalog::claim_idempotency_key(
          *catalog_, c.name, clock_.now_system(), clock_.now_system());
      // Checks both that the call succeeded and that it granted a claim, which the record call
      // below needs.
      CO_ASSERT_TRUE(claim && claim.value());
      const std::string body = "stored";
      CO_ASSERT_TRUE(session_log::catalog::record_idempotent_response(
                         *catalog_, c.name, *claim.value(), c.stored, c.content_type,
                         std::as_bytes(std::span(body.data(), body.size())), clock_.now_system())
                         .value());
      FakeRoute route;
      AWAIT_INTO(answer, post_with_key(c.name, route));
      EXPECT_EQ(route.ran, 0) << c.name;
      EXPECT_EQ(answer.status, c.status) << c.name;
      EXPECT_EQ(answer.body, body) << c.name;
      EXPECT_EQ(answer.header("content-type"), c.content_type) << c.name;
    }
  });
}

TEST_F(Guard, ACatalogThatCannotBeReachedLetsTheRequestRunUnguarded) {
  {
    // A separate connection drops the table before the run, so every lookup the guard makes fails.
    auto db = support::db::Connection::open(
        support::db::ConnectionOptions::file(dir_.path() / "catalog.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value().execute("DROP TABLE idempotency"));
  }
  run([&]() -> awaitable<void> {
    FakeRoute route;
    AWAIT_INTO(first, post_with_key("k", route));
    AWAIT_INTO(second, post_with_key("k", route));
    EXPECT_EQ(route.ran, 2) << "nothing recorded, nothing replayed";
    EXPECT_EQ(second.status, 200u);
    EXPECT_FALSE(second.header("idempotency-replayed"));
  });
}

TEST_F(Guard, TheSweepKeepsADayOfAnswers) {
  run([&]() -> awaitable<void> {
    // Answered 86,401, 86,400 and 86,399 s before the sweep.
    for (const char* key : {"86,401 s", "86,400 s", "86,399 s"}) {
      FakeRoute route;
      AWAIT_INTO(answer, post_with_key(key, route));
      clock_.advance(1s);
    }
    CO_ASSERT_TRUE(session_log::catalog::claim_idempotency_key(
                       *catalog_, "in flight", clock_.now_system(), clock_.now_system())
                       .value());
    // The answers were recorded at T, T+1 and T+2, the claim at T+3, and now it is T+86,401. That
    // makes ages of 86,401, 86,400 and 86,399 s, and only the one older than a day is swept.
    clock_.advance(86'398s);
    AWAIT_INTO(swept, api::sweep_idempotency_once(*catalog_, clock_));
    CO_ASSERT_TRUE(swept.has_value());
    EXPECT_EQ(swept.value(), 1);
    EXPECT_FALSE(session_log::catalog::idempotency_answer(*catalog_, "86,401 s"));
    EXPECT_TRUE(session_log::catalog::idempotency_answer(*catalog_, "86,400 s"));
    EXPECT_TRUE(session_log::catalog::idempotency_answer(*catalog_, "86,399 s"));
    EXPECT_TRUE(session_log::catalog::idempotency_answer(*catalog_, "in flight"))
        << "a claim in flight is never swept";
  });
}

// Through the router: another path and another body with the same key get
// the first answer.
class RouterIdempotency : public RouterFixture {};

TEST_F(RouterIdempotency, TheKeyAloneIdentifiesTheCommand) {
  const std::string session = std::string("/api/v1/sessions/") + kUnknownSession;
  run_router([&](api::Router& router) -> awaitable<void> {
    // The unknown session gives a 422, which is recorded under k1 and replayed below for a
    // different method, path and body.
    AWAIT_INTO(first, send_text(router,
                                request("POST", session + "/model",
                                        json_headers({{"idempotency-key", "k1"}})),
                                R"({"model":5})"));
    EXPECT_EQ(first.status, 422u);
    AWAIT_INTO(repeat, send_text(router,
                                 request("PUT", "/api/v1/me/defaults",
                                         json_headers({{"idempotency-key", "k1"}})),
                                 R"({"driver":"codex"})"));
    EXPECT_EQ(repeat.status, 422u);
    EXPECT_EQ(repeat.body, first.body);
    EXPECT_EQ(repeat.header("idempotency-replayed"), "true");

    // A path no route matches passes the guard too, and so does its 404.
    AWAIT_INTO(missing,
               send_text(router, request("POST", "/nowhere", {{"idempotency-key", "k2"}})));
    EXPECT_EQ(missing.status, 404u);
    AWAIT_INTO(again, send_text(router, request("POST", "/health", {{"idempotency-key", "k2"}})));
    // The unmatched path's 404 was recorded under k2, so /health never gets to answer.
    EXPECT_EQ(again.status, 404u) << "the stored 404, not this path's 405";
    EXPECT_EQ(again.header("idempotency-replayed"), "true");

    // A server error is not recorded, so the operation runs again: a reimport
    // of a claude session that has no transcript yet fails with 500.
    AWAIT_INTO(created, create_session(router, {{"model", "m"}}));
    // An empty id means the session was not created, and the reimport path below would be
    // meaningless.
    CO_ASSERT_TRUE(!created.empty());
    const std::string fresh = "/api/v1/sessions/" + created;
    AWAIT_INTO(failed, send_text(router, request("POST", fresh + "/reimport",
                                                 {{"idempotency-key", "k3"}})));
    EXPECT_EQ(failed.status, 500u) << failed.body;
    AWAIT_INTO(failed_again, send_text(router, request("POST", fresh + "/reimport",
                                                       {{"idempotency-key", "k3"}})));
    EXPECT_EQ(failed_again.status, 500u);
    EXPECT_FALSE(failed_again.header("idempotency-replayed"));
  });
}

}  // namespace
}  // namespace api_test
