#pragma once
// Pages of a session's effective transcript, newest first.
//
// A page collects effective events below `before`, newest first, until it
// holds at least `items` rendered rows (rows a client draws), then extends
// downward to a safe cut: not between a tool call and a result of it that the
// page holds, nor between two parts of one assistant message, giving up after
// 4 × items further events. `refs` are the events below the page that it
// refers to, `later` the events above it, up to the head, that act on it; both
// only effective ones. Everything is read against one copy of the effective
// index, so a page never shows an event above the copy's watermark.
#include "session-log/effective_index.hpp"
#include "session-log/event.hpp"
#include "session-log/session_db.hpp"
#include "support/db/pool.hpp"
#include "support/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace session_log {

struct EventsPage {
  std::vector<LogEvent> events;  // ascending seq
  std::vector<LogEvent> refs;    // below `start`, ascending
  std::vector<LogEvent> later;   // above `end` up to `head`, ascending
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool has_more = false;
  std::int64_t head = 0;
};

// What `SessionLog::subscribe_window` gives: a receiver taken before the
// page was read, and the page.
struct WindowSubscription {
  EventReceiver receiver;
  EventsPage page;
};

namespace transcript {

// Builds one page; `items` 0 counts as 1.
support::Result<EventsPage> build_page(support::db::Pool& pool, const EffectiveIndex& index,
                                       std::optional<std::int64_t> before, std::uint64_t items);

// The rows `event` adds to a page; may add its message id to `counted`.
std::uint64_t rendered_rows(std::unordered_set<std::string>& counted, const LogEvent& event);
bool is_prose_block(const nlohmann::json& block);
// Adds the ids of the "tool_use" blocks of an assistant message's content.
void collect_tool_use_ids(const nlohmann::json& content, std::unordered_set<std::string>& ids);

support::Result<std::vector<LogEvent>> collect_refs(support::db::Pool& pool,
                                                    const EffectiveIndex& index,
                                                    const std::vector<LogEvent>& events);
support::Result<std::vector<LogEvent>> collect_later(support::db::Pool& pool,
                                                     const EffectiveIndex& index,
                                                     const std::vector<LogEvent>& events);

// The event types that can join `later`: only an appended event of one of
// these, or a rollback, can change a page below a given seq.
inline constexpr std::array<std::string_view, 7> kLaterTypes = {
    "tool_result",      "approval_decided",  "approval_withdrawn", "message_failed",
    "task_updated",     "task_notification", "model_fallback"};

// The newest seq at or below `upto` of an event of one of `kLaterTypes`, 0
// when there is none: what an older page's `later` can have grown by. Fails
// as `SessionLog::newest_event_of_types` does.
support::Result<std::int64_t> newest_later_seq(SessionLog& log, std::int64_t upto);

}  // namespace transcript

namespace store {

// Events with seq in [lo, hi], at most `limit`, newest first, into `into`
// (emptied first, its room kept).
support::Result<void> transcript_chunk(support::db::Pool& pool, std::int64_t lo, std::int64_t hi,
                                       std::int64_t limit, std::vector<LogEvent>& into);
// `assistant_message` events below `below` holding a block whose `id` is one
// of `ids`, newest first.
support::Result<std::vector<LogEvent>> tool_call_messages(support::db::Pool& pool,
                                                          std::int64_t below,
                                                          const std::vector<std::string>& ids);
// `tool_result` events with after < seq < before naming one of `ids`, newest
// first.
support::Result<std::vector<LogEvent>> tool_results(support::db::Pool& pool, std::int64_t after,
                                                    std::int64_t before,
                                                    const std::vector<std::string>& ids);
// Events of `event_type`, one of the rare types (not an assistant or user
// message, nor a tool result), with after < seq < before whose value at `path` is
// (or, for an array, holds) one of `keys`, newest first.
support::Result<std::vector<LogEvent>> keyed_events(support::db::Pool& pool,
                                                    std::string_view event_type,
                                                    std::int64_t after, std::int64_t before,
                                                    std::string_view path,
                                                    const std::vector<std::string>& keys);
support::Result<std::vector<LogEvent>> keyed_events(support::db::Pool& pool,
                                                    std::string_view event_type,
                                                    std::int64_t after, std::int64_t before,
                                                    std::string_view path,
                                                    const std::vector<std::int64_t>& keys);
// The events whose seq is in `seqs`, each once, ascending.
support::Result<std::vector<LogEvent>> events_by_seq(support::db::Pool& pool,
                                                     const std::vector<std::int64_t>& seqs);

}  // namespace store
}  // namespace session_log
