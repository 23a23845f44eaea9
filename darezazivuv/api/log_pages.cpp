/*
 * Serves two paged reads of a session log as JSON. history returns a run of up to `limit` events
 * before or after a seq, and marks as immutable the pages that cannot grow. transcript builds a
 * page from the engine's effective-range snapshot. The newest page is never cached, while a
 * `before` page carries a weak ETag made from its bound, item count, last rollback seq and newest
 * later seq. A matching If-None-Match gets 304 before the page is built.
 */
#include "darezazivuv/api/log_pages.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/engine/log_reads.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/transcript_page.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

// For a year a client may reuse the answer without asking again, so this value is used only for
// pages settled by history's test.
constexpr std::string_view kImmutable = "private, max-age=31536000, immutable";
constexpr std::string_view kNoStore = "private, no-store";
constexpr std::string_view kNoCache = "private, no-cache";

http::Response cached_json(std::string body, std::string_view cache_control) {
  auto response = json_response(200, std::move(body));
  response.head.headers.push_back({"cache-control", std::string(cache_control)});
  return response;
}

void write_optional(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    out += std::to_string(*value);
  } else {
    out += "null";
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every leading `W/` is removed, which makes the comparison weak: `W/"x"` and `"x"` match.
std::string_view drop_weak(std::string_view tag) {
  while (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

// An absent start or end is written as null, and the three event lists go through
// session_log::write_events.
void write_events_page(std::string& out, const session_log::EventsPage& page) {
  out += "{\"events\":";
  session_log::write_events(out, page.events);
  out += ",\"refs\":";
  session_log::write_events(out, page.refs);
  out += ",\"later\":";
  session_log::write_events(out, page.later);
  out += ",\"start\":";
  write_optional(out, page.start);
  out += ",\"end\":";
  write_optional(out, page.end);
  out += ",\"has_more\":";
  out += page.has_more ? "true" : "false";
  out += ",\"head\":";
  out += std::to_string(page.head);
  out += '}';
}

std::string transcript_tag(std::int64_t bound, std::uint64_t items, std::int64_t rollback,
                           std::int64_t later) {
  // For example, bound 301, 40 items, rollback 0 and later 310 give `W/"t2-301-40-0-310"`; a
  // change in any of the four values gives a different tag.
  return "W/\"t2-" + std::to_string(bound) + "-" + std::to_string(items) + "-" +
         std::to_string(rollback) + "-" + std::to_string(later) + "\"";
}

bool if_none_match(std::optional<std::string_view> header, std::string_view tag) {
  if (!header) return false;
  // A header with any byte outside tab and visible ASCII matches nothing, so the full page is
  // sent.
  for (unsigned char byte : *header) {
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  std::string_view rest = *header;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    // Each comma-separated piece is trimmed of spaces and tabs, and `*` matches any tag.
    if (piece == "*" || drop_weak(piece) == drop_weak(tag)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

boost::asio::awaitable<http::Response> history(Call& call, HistoryQuery query) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  const auto& handle = *std::get<HandlePtr>(found);

  // limit is clamped to 1..1000 and defaults to 200; a limit of 0 asks for one event.
  const std::int64_t size = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 1000) : 200;
  if (query.before_seq.has_value() == query.after_seq.has_value()) {
    co_return plain_text(400, "pass exactly one of before_seq or after_seq");
  }
  const bool scrollback = query.before_seq.has_value();
  auto reading = scrollback ? engine::history_before(handle, *query.before_seq, size)
                            : engine::history_after(handle, *query.after_seq, size);
  auto page = co_await std::move(reading);
  if (!page) co_return to_response(report_answer(page.error()));

  // Pages before a seq and forward pages that came back full are immutable. A short forward page,
  // for example 120 events for a size of 200, gets no-store because the same request may later
  // return more.
  const bool settled = scrollback || static_cast<std::int64_t>(page.value().size()) == size;
  std::string body;
  session_log::write_events(body, page.value());
  co_return cached_json(std::move(body), settled ? kImmutable : kNoStore);
}

boost::asio::awaitable<http::Response> transcript(Call& call, TranscriptQuery query) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  const auto& handle = *std::get<HandlePtr>(found);

  // items is clamped to 1..500 and defaults to 40.
  const std::uint64_t items = query.items ? std::clamp<std::uint64_t>(*query.items, 1, 500) : 40;
  auto snapshotting = engine::effective_ranges(handle);
  auto snapshot = co_await std::move(snapshotting);
  if (!snapshot) co_return to_response(report_answer(snapshot.error()));
  const auto& index = snapshot.value();

  // Without `before`, the newest page is sent with no-store and no ETag, so it is always fetched
  // anew.
  if (!query.before) {
    auto building = engine::transcript_page(handle, std::nullopt, index, items);
    auto page = co_await std::move(building);
    if (!page) co_return to_response(report_answer(page.error()));
    std::string body;
    write_events_page(body, page.value());
    co_return cached_json(std::move(body), kNoStore);
  }

  // The head as the snapshot saw it plus one is the page's real upper limit:
  // a `before` above it names the same page, and the tag moves with the head.
  const std::int64_t watermark = index.watermark();
  // For example, with watermark 300, before 1000 gives bound 301 while before 250 stays 250. A
  // watermark of INT64_MAX keeps `before` unchanged, since adding one would overflow.
  const std::int64_t bound =
      watermark == INT64_MAX ? *query.before : std::min(*query.before, watermark + 1);
  auto looking = engine::newest_later_seq(handle, watermark);
  auto later = co_await std::move(looking);
  if (!later) co_return to_response(report_answer(later.error()));
  const std::string tag = transcript_tag(bound, items, index.last_rollback_seq(), later.value());

  // Both the 304 and the 200 carry no-cache and the tag, so a client keeps revalidating with the
  // current ETag.
  auto with_validators = [&](http::Response response) {
    response.head.headers.push_back({"cache-control", std::string(kNoCache)});
    response.head.headers.push_back({"etag", tag});
    return response;
  };
  // This is checked before the page is built, so a match costs only the snapshot read and the
  // later-seq read.
  if (if_none_match(http::find_header(call.head.headers, "if-none-match"), tag)) {
    co_return with_validators(empty_response(304));
  }
  auto building = engine::transcript_page(handle, query.before, index, items);
  auto page = co_await std::move(building);
  if (!page) co_return to_response(report_answer(page.error()));
  std::string body;
  write_events_page(body, page.value());
  co_return with_validators(json_response(200, std::move(body)));
}

}  // namespace darezazivuv::api
