#pragma once
// The idempotency guard in front of every route, and its hourly sweep.
//
// A state-changing request may carry an `idempotency-key`: the first request
// with a key runs and its answer is stored in the catalog; a repeat gets that
// answer again (plus `idempotency-replayed: true`) without running, whatever
// its method, path or body; a repeat while the first still runs is told so
// with 409. The daemon, not the hub, is the authority on whether a command
// ran: a command the hub delivered and never marked done comes back.
//
// GET, HEAD and OPTIONS are never guarded. A key is 1 to 200 bytes of tab or
// 0x20 to 0x7E. A claim still in flight after 300 s counts as abandoned and is
// taken over. A 5xx answer, a body that fails while it is read and one over
// 256 KiB release the key instead of being stored; every other answer, 4xx
// refusals included, is stored. When the catalog cannot be reached the
// request runs unguarded: an outage of the catalog must not stop the API.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "darezazivuv/http/service.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace session_log {
class Catalog;
}

namespace darezazivuv::api {

inline constexpr std::size_t kMaxIdempotencyKey = 200;
inline constexpr std::chrono::seconds kClaimTakeover{300};
inline constexpr std::size_t kMaxRecordedBody = 262'144;
inline constexpr std::chrono::seconds kSweepPeriod{3600};
inline constexpr std::chrono::seconds kAnswerLifetime{86'400};

class IdempotencyGuard {
 public:
  // Stores answers in `catalog`, stamped by `clock`, which must outlive the guard.
  IdempotencyGuard(std::shared_ptr<session_log::Catalog> catalog, const support::Clock& clock);

  using Next = std::function<boost::asio::awaitable<http::Response>()>;

  // Answers `head`'s request: by `next` (the route), from the stored answer,
  // or with a refusal of the key.
  boost::asio::awaitable<http::Response> guard(const http::RequestHead& head, Next next);

 private:
  // Gives up our claim `claim` of `key`; a failure is only logged, and the
  // key stays blocked until a repeat takes it over.
  boost::asio::awaitable<void> release(std::string key, std::string claim);

  std::shared_ptr<session_log::Catalog> catalog_;
  const support::Clock& clock_;
};

// The stored answer as a response: the status if it lies in 100 to 999 (else
// 500), the stored content type, `idempotency-replayed: true` and the body;
// no other header of the first answer.
http::Response replay_response(std::int64_t status, const std::optional<std::string>& content_type,
                               std::string body);

// Deletes the answers stored more than a day before `clock`'s now; how many.
boost::asio::awaitable<support::Result<std::int64_t>> sweep_idempotency_once(
    session_log::Catalog& catalog, const support::Clock& clock);

// Sweeps at once and then every hour, for as long as the daemon runs.
boost::asio::awaitable<void> sweep_idempotency(std::shared_ptr<session_log::Catalog> catalog,
                                               const support::Clock& clock);

}  // namespace darezazivuv::api
