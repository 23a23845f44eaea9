#pragma once
// GET /api/v1/sessions/{id}/events: a session followed live as server-sent
// events. The attach chooses the backlog (after `last-event-id`, from
// `from_seq`, the newest transcript page of `window`, or the last `tail`
// turns), subscribes to every live source before reading it so nothing falls
// between, asks the session's actor for its in-flight state, and answers 200
// with the stream of event_stream.hpp; every failure is answered before the
// first frame.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/query_records.hpp"

namespace darezazivuv::api {

boost::asio::awaitable<http::Response> events(Call& call, EventsQuery query);

// The seq a `last-event-id` value resumes at: N + 1 for a signed 64-bit
// decimal N (an optional sign, digits, nothing else; every byte a tab or
// visible ASCII), the largest value resuming at itself; none for anything
// else, which is never an error.
std::optional<std::int64_t> resume_seq(std::optional<std::string_view> last_event_id);

// The row count of a `window` value, "items:" and an unsigned decimal count
// with an optional "+", clamped to 1..500; or the 400 that names the value.
std::variant<std::uint64_t, ErrorAnswer> window_items(std::string_view window);

}  // namespace darezazivuv::api
