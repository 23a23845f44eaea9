#pragma once
// The two paging routes of a session's log: history, the log as stored paged
// by seq either way, and transcript, the effective log paged downwards with
// weak entity tags on older pages.
//
// Caching: what can never change again is "private, max-age=31536000,
// immutable", what can still grow "private, no-store", an older transcript
// page "private, no-cache" with its tag, revalidated with 304.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/query_records.hpp"

namespace session_log {
struct EventsPage;
}

namespace darezazivuv::api {

// GET /api/v1/sessions/{id}/history.
boost::asio::awaitable<http::Response> history(Call& call, HistoryQuery query);
// GET /api/v1/sessions/{id}/transcript.
boost::asio::awaitable<http::Response> transcript(Call& call, TranscriptQuery query);

// Appends the page as its JSON object: `events`, `refs`, `later`, `start`,
// `end`, `has_more`, `head`, every key always written.
void write_events_page(std::string& out, const session_log::EventsPage& page);

// The weak tag of an older transcript page: W/"t2-{bound}-{items}-{rollback}-{later}".
std::string transcript_tag(std::int64_t bound, std::uint64_t items, std::int64_t rollback,
                           std::int64_t later);

// Whether the first `if-none-match` value matches `tag`: "*" or any
// comma-separated member equal to it once leading `W/`s are dropped; a
// value with a byte other than a tab or visible ASCII matches nothing.
bool if_none_match(std::optional<std::string_view> header, std::string_view tag);

}  // namespace darezazivuv::api
