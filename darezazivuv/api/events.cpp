/*
 * Answers an events request: it finds the session, then picks the backlog's first seq from
 * `last-event-id`, then `from_seq`, then a transcript `window`, then a tail count, in that order
 * of precedence. It asks the engine to attach, which returns the backlog together with the log and
 * generation receivers, and then reads the actor's in-flight state. Everything is packed into an
 * AttachStart whose stream becomes the 200 body. Every engine failure returns before a response
 * body exists, so an error never arrives as a stream frame.
 */
#include "darezazivuv/api/events.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "darezazivuv/api/event_stream.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/log_reads.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "support/log.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

constinit support::log::Logger kAttachLog("darezazivuv::api::events");

constexpr std::int64_t kDefaultTail = 2;
constexpr std::uint64_t kMaxWindow = 500;

// The parts of an attach that differ between the modes.
struct Backlog {
  std::int64_t window_start = 0;
  std::int64_t head = 0;
  std::optional<AttachPage> page;
  std::vector<session_log::LogEvent> events;
  // Taken before the backlog was read; set by every mode.
  std::optional<session_log::EventReceiver> log;
  std::optional<session_log::GenerationReceiver> generation;
};

}  // namespace

std::optional<std::int64_t> resume_seq(std::optional<std::string_view> last_event_id) {
  if (!last_event_id) return std::nullopt;
  std::string_view text = *last_event_id;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab, and any byte above 126, mean no resume rather than a 400.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  // from_chars takes a '-' but no '+'; one sign at most, then digits only.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this check, `+-5` would reach from_chars as `-5` and parse.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Any trailing byte fails here: `12x` leaves ptr short of end, a tab-padded value does not
  // parse, and an out-of-range number sets ec. For example, `41` resumes at 42 and `-1` resumes at
  // 0.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // The largest seq has no successor: resume at itself, which no event has.
  if (value == std::numeric_limits<std::int64_t>::max()) return value;
  return value + 1;
}

std::variant<std::uint64_t, ErrorAnswer> window_items(std::string_view window) {
  const ErrorAnswer refused{400, "window must be items:<n>, not " + std::string(window)};
  constexpr std::string_view kPrefix = "items:";
  if (!window.starts_with(kPrefix)) return refused;
  std::string_view count = window.substr(kPrefix.size());
  // One `+` is dropped. The digit test below then refuses a second sign, a `-`, whitespace or an
  // empty count, so `items:` and `items:+` both get the 400.
  if (count.starts_with('+')) count.remove_prefix(1);
  if (count.empty() || count.front() < '0' || count.front() > '9') return refused;
  std::uint64_t value = 0;
  const char* end = count.data() + count.size();
  auto [ptr, ec] = std::from_chars(count.data(), end, value);
  if (ec != std::errc() || ptr != end) return refused;
  // A parsed 0 becomes 1 and anything above 500 becomes 500; a count too large for 64 bits has
  // already been refused above.
  return std::clamp<std::uint64_t>(value, 1, kMaxWindow);
}

boost::asio::awaitable<http::Response> events(Call& call, EventsQuery query) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  const HandlePtr handle = std::get<HandlePtr>(std::move(found));

  const auto resume = resume_seq(http::find_header(call.head.headers, "last-event-id"));
  std::optional<std::uint64_t> window;
  // A window counts only when neither `last-event-id` nor `from_seq` names a start, so a malformed
  // `window` next to either is ignored rather than refused.
  if (!resume && !query.from_seq && query.window) {
    auto items = window_items(*query.window);
    if (auto* refused = std::get_if<ErrorAnswer>(&items)) co_return to_response(std::move(*refused));
    window = std::get<std::uint64_t>(items);
  }

  Backlog backlog;
  if (window) {
    auto attaching = engine::attach_window(*handle, *window);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return to_response(report_answer(attached.error()));
    auto& page = attached.value().page;
    backlog.head = page.head;
    // An empty page has no start, so the backlog begins just past the head; for example, head 7
    // gives window_start 8.
    backlog.window_start = page.start.value_or(page.head + 1);
    backlog.page = AttachPage{std::move(page.refs), page.has_more, page.head};
    backlog.events = std::move(page.events);
    backlog.log.emplace(std::move(attached.value().log));
    backlog.generation.emplace(std::move(attached.value().generation));
  } else {
    std::int64_t start = 1;
    if (resume) {
      start = *resume;
    } else if (query.from_seq) {
      start = *query.from_seq;
    } else if (const std::int64_t tail = query.tail.value_or(kDefaultTail); tail > 0) {
      auto locating = engine::tail_start(*handle, tail);
      auto located = co_await std::move(locating);
      if (!located) co_return to_response(report_answer(located.error()));
      start = located.value();
    }
    // In this mode the head comes from its own read made before attaching, while window mode takes
    // it from the page.
    auto reading_head = engine::head_seq(*handle);
    auto head = co_await std::move(reading_head);
    if (!head) co_return to_response(report_answer(head.error()));
    auto attaching = engine::attach_from(*handle, start);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return to_response(report_answer(attached.error()));
    backlog.head = head.value();
    backlog.window_start = start;
    backlog.events = std::move(attached.value().backlog);
    backlog.log.emplace(std::move(attached.value().log));
    backlog.generation.emplace(std::move(attached.value().generation));
  }

  auto asking = engine::attach_state(*handle);
  auto state = co_await std::move(asking);
  if (!state) co_return to_response(report_answer(state.error()));

  kAttachLog.info("sse attach", {{"session_id", handle->id().to_string()},
                                 {"from_seq", backlog.window_start},
                                 {"head", backlog.head},
                                 {"resumed", resume.has_value()},
                                 {"window", window ? support::log::Value(*window) : support::log::Value("none")},
                                 {"backlog", backlog.events.size()}});

  // This is positional aggregate initialisation, so the values must follow AttachStart's member
  // order, and adding or reordering a member there needs the same change here. Both optionals are
  // dereferenced unchecked; every path that reaches this point has emplaced them.
  AttachStart start{handle->id(),
                    backlog.window_start,
                    backlog.head,
                    std::move(backlog.page),
                    std::move(backlog.events),
                    std::move(state.value().approvals),
                    std::move(state.value().snapshot),
                    state.value().turn_active,
                    std::move(*backlog.log),
                    std::move(*backlog.generation),
                    std::move(state.value().updates),
                    handle->reimporting(),
                    call.state.engine->subscribe_titles(),
                    call.state.shutdown};
  http::Response response;
  response.head.status = 200;
  response.head.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  response.body = event_stream(std::move(start));
  co_return response;
}

}  // namespace darezazivuv::api
