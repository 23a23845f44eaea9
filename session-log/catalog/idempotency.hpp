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

// Claims `key` for this request: a new key, or an unanswered claim made
// before `stale_before`, which counts as abandoned. Whether the claim is ours.
support::Result<bool> claim_idempotency_key(Catalog& catalog, std::string_view key,
                                            support::Clock::SystemTime stale_before);
// The stored answer of `key`; an error when the row is gone.
support::Result<IdempotencyAnswer> idempotency_answer(Catalog& catalog, std::string_view key);
// Stores the answer given to the request that holds `key`.
support::Result<void> record_idempotent_response(Catalog& catalog, std::string_view key,
                                                 std::int64_t status_code,
                                                 const std::optional<std::string>& content_type,
                                                 std::span<const std::byte> body);
// Gives up an unanswered claim, so that a retry can run the command.
support::Result<void> release_idempotency_key(Catalog& catalog, std::string_view key);
// Removes the answers stored before `cutoff`; how many.
support::Result<std::int64_t> sweep_idempotency(Catalog& catalog,
                                                support::Clock::SystemTime cutoff);

}  // namespace catalog
}  // namespace session_log
