/*
 * Wraps each route call in an idempotency check backed by the catalog. guard lets safe methods and
 * keyless requests through and validates the key. Then, on the blocking pool, it either claims the
 * key or reads what is stored under it. A stored answer is replayed and an unanswered one gets
 * 409. A fresh claim runs the route, buffers the body and records status, content type and bytes
 * under the claim. release gives back a claim whose answer should not be kept, and the sweep
 * deletes answers older than kAnswerLifetime on a timer.
 */
#include "darezazivuv/api/idempotency.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <span>
#include <vector>

#include "darezazivuv/api/responses.hpp"
#include "session-log/catalog/idempotency.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"

namespace darezazivuv::api {

namespace {

constinit support::log::Logger kGuardLog("darezazivuv::idempotency");

bool header_value_bytes(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and 0x20 to 0x7E pass, so a key may contain spaces; any control byte or non-ASCII byte
    // fails.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool valid_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxIdempotencyKey && header_value_bytes(key);
}

// What a repeat finds for its key.
struct Found {
  std::optional<std::string> claim;                      // ours: the stamp of our claim
  std::optional<session_log::IdempotencyAnswer> stored;  // someone else's, answered or not
};

// The body's bytes, whole; an error when a frame fails.
boost::asio::awaitable<support::Result<std::string>> read_all(tunnel::ResponseBody& body) {
  std::string bytes;
  for (;;) {
    auto pulling = body.next();
    auto frame = co_await std::move(pulling);
    if (!frame) co_return support::failure(std::move(frame).error());
    // An empty frame result marks the end of the body, and frames that are not data frames add
    // nothing to the bytes.
    if (!frame.value()) co_return bytes;
    if (auto* data = std::get_if<tunnel::DataFrame>(&*frame.value())) bytes += data->bytes;
  }
}

}  // namespace

IdempotencyGuard::IdempotencyGuard(std::shared_ptr<session_log::Catalog> catalog,
                                   const support::Clock& clock)
    : catalog_(std::move(catalog)), clock_(clock) {}

boost::asio::awaitable<http::Response> IdempotencyGuard::guard(const http::RequestHead& head,
                                                               Next next) {
  if (head.method == "GET" || head.method == "HEAD" || head.method == "OPTIONS") {
    auto running = next();
    co_return co_await std::move(running);
  }
  const auto header = http::find_header(head.headers, "idempotency-key");
  if (!header) {
    auto running = next();
    co_return co_await std::move(running);
  }
  if (!valid_key(*header)) {
    co_return plain_text(400, "idempotency-key must be 1..=" + std::to_string(kMaxIdempotencyKey) +
                                  " ASCII characters");
  }
  const std::string key(*header);

  // Everything is captured by value, including the catalog pointer, because the lambda runs on the
  // blocking pool. A single `now` stamps the claim and sets the takeover cutoff, so a claim
  // stamped before now minus 300 s can be taken over.
  auto find = [catalog = catalog_, key, now = clock_.now_system()]() -> support::Result<Found> {
    TRY(auto claim,
        session_log::catalog::claim_idempotency_key(*catalog, key, now, now - kClaimTakeover));
    // A returned claim means this request owns the key. Only when the claim is refused is the
    // stored row read; that row may be an answer or another request's unanswered claim.
    if (claim) return Found{std::move(claim), std::nullopt};
    TRY(auto stored, session_log::catalog::idempotency_answer(*catalog, key));
    return Found{std::nullopt, std::move(stored)};
  };
  auto found = co_await support::blocking(std::move(find));
  // If the catalog fails in either the claim or the read, the route runs with nothing claimed and
  // nothing recorded afterwards.
  if (!found) {
    kGuardLog.warn("idempotency unavailable, proceeding without it",
                   {{"err", found.error()}, {"key", key}});
    auto running = next();
    co_return co_await std::move(running);
  }
  if (found.value().stored) {
    const session_log::IdempotencyAnswer& stored = *found.value().stored;
    // A stored row without a status is a claim whose request has not answered yet.
    if (!stored.status_code) {
      kGuardLog.debug("a request already holds this key", {{"key", key}});
      co_return plain_text(409, "a request with this idempotency key is still in flight");
    }
    // A status no HTTP answer can have is read as a failure of the server.
    const std::int64_t status =
        *stored.status_code >= 0 && *stored.status_code <= 65535 ? *stored.status_code : 500;
    // status is now in 0..65535, so 70000 or -3 became 500. A value such as 42 passes that test,
    // and replay_response turns it into 500.
    kGuardLog.debug("replaying an answered command", {{"key", key}, {"status_code", status}});
    std::string body(reinterpret_cast<const char*>(stored.body.data()), stored.body.size());
    co_return replay_response(status, stored.content_type, std::move(body));
  }
  const std::string claim = *found.value().claim;

  auto running = next();
  http::Response response = co_await std::move(running);
  // Any 5xx releases the claim, so a repeat runs the route again instead of replaying a server
  // failure.
  if (response.head.status >= 500 && response.head.status <= 599) {
    co_await release(key, claim);
    co_return response;
  }
  std::string bytes;
  if (response.body) {
    // Reading consumes the route's body, so below it is replaced with a full body over the same
    // bytes the catalog will store.
    auto reading = read_all(*response.body);
    auto read = co_await std::move(reading);
    if (!read) {
      kGuardLog.warn("response body failed while being recorded",
                     {{"err", read.error()}, {"key", key}});
      co_await release(key, claim);
      co_return plain_text(500, "response body failed");
    }
    bytes = std::move(read).value();
    response.body = tunnel::full_body(bytes);
  }
  // A body over 262,144 bytes is still sent, since it is already buffered, but its key is released
  // so that repeats run the route again.
  if (bytes.size() > kMaxRecordedBody) {
    kGuardLog.warn("response too large to replay", {{"key", key}, {"bytes", bytes.size()}});
    co_await release(key, claim);
    co_return response;
  }
  std::optional<std::string> content_type;
  // A content type with bytes outside tab and visible ASCII is left out of the record, so its
  // replay carries no content type.
  if (auto type = http::find_header(response.head.headers, "content-type");
      type && header_value_bytes(*type)) {
    content_type = std::string(*type);
  }
  auto record = [catalog = catalog_, key, claim, status = response.head.status,
                 content_type = std::move(content_type), bytes = std::move(bytes),
                 now = clock_.now_system()] {
    return session_log::catalog::record_idempotent_response(
        *catalog, key, claim, status, content_type,
        std::as_bytes(std::span(bytes.data(), bytes.size())), now);
  };
  auto recorded = co_await support::blocking(std::move(record));
  // No path after a failed record releases the claim, and the response goes out either way.
  if (!recorded) {
    kGuardLog.warn("failed to record an idempotent response",
                   {{"err", recorded.error()}, {"key", key}});
  } else if (!recorded.value()) {
    // The claim outlived the takeover age and a repeat holds the key now;
    // its answer, not this one, is the one to keep.
    kGuardLog.debug("idempotency key taken over before its answer was recorded", {{"key", key}});
  }
  co_return response;
}

boost::asio::awaitable<void> IdempotencyGuard::release(std::string key, std::string claim) {
  auto releasing = [catalog = catalog_, key, claim] {
    return session_log::catalog::release_idempotency_key(*catalog, key, claim);
  };
  auto released = co_await support::blocking(std::move(releasing));
  if (!released) {
    kGuardLog.warn("failed to release an idempotency key",
                   {{"err", released.error()}, {"key", key}});
  }
}

http::Response replay_response(std::int64_t status, const std::optional<std::string>& content_type,
                               std::string body) {
  http::Response response;
  // Statuses outside 100..999 become 500. The header list starts empty, so only the content type
  // and the replay marker are sent.
  response.head.status = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
  if (content_type && header_value_bytes(*content_type)) {
    response.head.headers.push_back({"content-type", *content_type});
  }
  response.head.headers.push_back({"idempotency-replayed", "true"});
  response.body = tunnel::full_body(std::move(body));
  return response;
}

boost::asio::awaitable<support::Result<std::int64_t>> sweep_idempotency_once(
    session_log::Catalog& catalog, const support::Clock& clock) {
  // The cutoff of now minus 86,400 s is taken once, before the closure moves to the blocking pool.
  // The catalog is captured by reference and is used only while this coroutine awaits the result.
  auto sweeping = [&catalog, cutoff = clock.now_system() - kAnswerLifetime] {
    return session_log::catalog::sweep_idempotency(catalog, cutoff);
  };
  co_return co_await support::blocking(std::move(sweeping));
}

boost::asio::awaitable<void> sweep_idempotency(std::shared_ptr<session_log::Catalog> catalog,
                                               const support::Clock& clock) {
  // A single timer is reused each round, and the first sweep runs before any wait. A failed sweep
  // is only logged, so the loop never ends by itself.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto sweeping = sweep_idempotency_once(*catalog, clock);
    auto swept = co_await std::move(sweeping);
    if (!swept) {
      kGuardLog.warn("failed to sweep idempotency answers", {{"err", swept.error()}});
    } else if (swept.value() > 0) {
      kGuardLog.debug("swept idempotency answers", {{"swept", swept.value()}});
    }
    timer.expires_after(kSweepPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace darezazivuv::api
