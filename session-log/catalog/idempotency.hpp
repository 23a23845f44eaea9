#pragma once
// The answers already given to requests that carried an idempotency key. The
// daemon is the authority on whether a command ran: a command delivered
// through the hub and never marked done there comes back when its lease
// expires, and only this table knows that it ran. A row without a status is
// a request still in flight.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/catalog/catalog.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace session_log {

// What is stored for a key.
struct IdempotencyAnswer {
  std::optional<std::int64_t> status_code;  // absent while the request is in flight
  std::optional<std::string> content_type;
  std::vector<std::byte> body;

  friend bool operator==(const IdempotencyAnswer&, const IdempotencyAnswer&) = default;
};

namespace catalog {

// Claims `key` at `now` for this request: a new key, or an unanswered claim
// made before `stale_before`, which counts as abandoned and is taken over.
// The stamp written as the claim's time when the claim is ours; none when
// another request holds the key or it is answered.
//
// The stamp names the claim: a request that outlived its claim (taken over
// by a repeat after the stale age) must neither overwrite the answer nor
// release the claim of the request that took the key over, so recording and
// releasing act only on a row that still holds that stamp and no answer. A
// takeover is always at least the stale age later than the claim it ends, so
// two claims of one key never share a stamp.
support::Result<std::optional<std::string>> claim_idempotency_key(
    Catalog& catalog, std::string_view key, support::Clock::SystemTime now,
    support::Clock::SystemTime stale_before);
// The stored answer of `key`; an error when the row is gone.
support::Result<IdempotencyAnswer> idempotency_answer(Catalog& catalog, std::string_view key);
// Stores at `now` the answer given to the request whose claim of `key` is
// `claim`; whether the claim still held, and so the answer was stored.
support::Result<bool> record_idempotent_response(Catalog& catalog, std::string_view key,
                                                 std::string_view claim, std::int64_t status_code,
                                                 const std::optional<std::string>& content_type,
                                                 std::span<const std::byte> body,
                                                 support::Clock::SystemTime now);
// Gives up the unanswered claim `claim` of `key`, so that a retry can run the
// command; whether the claim still held.
support::Result<bool> release_idempotency_key(Catalog& catalog, std::string_view key,
                                              std::string_view claim);
// Removes the answers stored before `cutoff`; how many.
support::Result<std::int64_t> sweep_idempotency(Catalog& catalog,
                                                support::Clock::SystemTime cutoff);

}  // namespace catalog
}  // namespace session_log
