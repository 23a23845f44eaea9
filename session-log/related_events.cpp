// The events outside a page that a client needs to draw it: `refs` below the
// page (what it refers to) and `later` above it (what acts on it). Each lookup
// asks for all its keys at once and keeps effective events only.
#include "session-log/transcript_page.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace session_log::transcript {

using support::Result;

namespace {

// Taking the keys from a `std::set` hands the store a list that is sorted and has no repeats.
template <class T>
std::vector<T> as_list(const std::set<T>& keys) {
  return {keys.begin(), keys.end()};
}

// Results from several lookups are appended one lookup after another. This puts them back in seq
// order.
void sort_by_seq(std::vector<LogEvent>& events) {
  std::sort(events.begin(), events.end(),
            [](const LogEvent& a, const LogEvent& b) { return a.seq < b.seq; });
}

// The key an event carries for a keyed lookup.
const std::string* task_id(const EventPayload& payload) {
  // Each helper returns a pointer into `payload`, or null for any variant without that key.
  // Callers either test for null or first check the variant.
  if (const auto* p = payload.get_if<EventPayload::TaskStarted>()) return &p->task_id;
  if (const auto* p = payload.get_if<EventPayload::TaskUpdated>()) return &p->task_id;
  if (const auto* p = payload.get_if<EventPayload::TaskNotification>()) return &p->task_id;
  return nullptr;
}

// This covers the three approval variants, which all share `request_id`.
const std::string* request_id(const EventPayload& payload) {
  if (const auto* p = payload.get_if<EventPayload::ApprovalRequested>()) return &p->request_id;
  if (const auto* p = payload.get_if<EventPayload::ApprovalDecided>()) return &p->request_id;
  if (const auto* p = payload.get_if<EventPayload::ApprovalWithdrawn>()) return &p->request_id;
  return nullptr;
}

}  // namespace

// `events` must not be empty, since `front()` is read, and its first seq is the page start. The
// walk keeps, per key, what the page itself opened ("seen"). It marks as wanted only references to
// things not yet opened in the page. Example: a page starting at 100 holds a result for tool use
// `t1`, whose assistant message sits at 90. Then `t1` is wanted, and the message at 90 is fetched
// from below 100.
Result<std::vector<LogEvent>> collect_refs(support::db::Pool& pool, const EffectiveIndex& index,
                                           const std::vector<LogEvent>& events) {
  const std::int64_t start = events.front().seq;
  std::unordered_set<std::string> seen_tool_uses;
  std::unordered_set<std::string> seen_tasks;
  std::unordered_set<std::string> seen_requests;
  std::set<std::string> wanted_tool_uses;
  std::set<std::string> wanted_tasks;
  std::set<std::string> wanted_requests;
  std::vector<std::int64_t> wanted_seqs;
  for (const LogEvent& event : events) {
    // An event's stream name is treated as a tool-use id, so the message that made that tool call
    // is also fetched.
    if (event.stream && !seen_tool_uses.contains(*event.stream)) wanted_tool_uses.insert(*event.stream);
    const EventPayload& p = event.payload;
    if (const auto* message = p.get_if<EventPayload::AssistantMessage>()) {
      collect_tool_use_ids(message->content, seen_tool_uses);
    } else if (const auto* result = p.get_if<EventPayload::ToolResult>()) {
      if (!seen_tool_uses.contains(result->tool_use_id)) wanted_tool_uses.insert(result->tool_use_id);
    } else if (const auto* started = p.get_if<EventPayload::TaskStarted>()) {
      seen_tasks.insert(started->task_id);
    } else if (p.is<EventPayload::TaskUpdated>() || p.is<EventPayload::TaskNotification>()) {
      if (!seen_tasks.contains(*task_id(p))) wanted_tasks.insert(*task_id(p));
    } else if (const auto* requested = p.get_if<EventPayload::ApprovalRequested>()) {
      seen_requests.insert(requested->request_id);
    } else if (p.is<EventPayload::ApprovalDecided>() || p.is<EventPayload::ApprovalWithdrawn>()) {
      if (!seen_requests.contains(*request_id(p))) wanted_requests.insert(*request_id(p));
    } else if (const auto* failed = p.get_if<EventPayload::MessageFailed>()) {
      // Failed messages inside the page are already in the page, so only earlier seqs are asked
      // for.
      if (failed->message_seq < start) wanted_seqs.push_back(failed->message_seq);
    }
  }

  std::vector<LogEvent> refs;
  if (!wanted_tool_uses.empty()) {
    // The store's candidates are filtered again here. Only effective assistant messages count.
    TRY(auto found, store::tool_call_messages(pool, start, as_list(wanted_tool_uses)));
    std::unordered_set<std::string> ids;
    for (LogEvent& event : found) {
      const auto* message = event.payload.get_if<EventPayload::AssistantMessage>();
      if (message == nullptr || !index.contains(event.seq)) continue;
      ids.clear();
      collect_tool_use_ids(message->content, ids);
      // A candidate is kept if it carries any id still wanted. Erasing the ids means a later
      // candidate with the same ids is not added twice.
      bool removed = false;
      for (const auto& id : ids) removed |= wanted_tool_uses.erase(id) > 0;
      if (removed) refs.push_back(std::move(event));
    }
  }
  // Both keyed lookups share one loop. `wanted` is a reference, so the erasures below shrink the
  // sets built above.
  struct Keyed {
    const char* type;
    const char* path;
    std::set<std::string>& wanted;
    const std::string* (*key)(const EventPayload&);
  };
  for (const Keyed& lookup : {Keyed{"task_started", "$.task_id", wanted_tasks, task_id},
                              Keyed{"approval_requested", "$.request_id", wanted_requests, request_id}}) {
    if (lookup.wanted.empty()) continue;
    // The range runs from seq 0 up to the page start.
    TRY(auto found, store::keyed_events(pool, lookup.type, 0, start, lookup.path, as_list(lookup.wanted)));
    for (LogEvent& event : found) {
      const std::string* key = lookup.key(event.payload);
      if (key == nullptr || !index.contains(event.seq)) continue;
      // Only the first effective event per key is kept. Later ones with the same key find it
      // already erased.
      if (lookup.wanted.erase(*key) > 0) refs.push_back(std::move(event));
    }
  }
  if (!wanted_seqs.empty()) {
    TRY(auto found, store::events_by_seq(pool, wanted_seqs));
    for (LogEvent& event : found) {
      // A failure notice that names anything but an effective user message adds nothing.
      if (index.contains(event.seq) && event.payload.is<EventPayload::UserMessage>()) {
        refs.push_back(std::move(event));
      }
    }
  }
  sort_by_seq(refs);
  return refs;
}

// `events` must not be empty. The walk runs in page order and leaves in each set what is still
// open at the page end. That means user messages not yet failed, tool uses without a result,
// undecided approvals, shown messages not retracted, and every started task. Only those are
// searched for above the page.
Result<std::vector<LogEvent>> collect_later(support::db::Pool& pool, const EffectiveIndex& index,
                                            const std::vector<LogEvent>& events) {
  std::set<std::string> pending_tool_uses;
  std::set<std::string> pending_requests;
  std::set<std::string> shown_messages;
  std::set<std::int64_t> pending_user_messages;
  std::set<std::string> started_tasks;
  std::unordered_set<std::string> ids;
  for (const LogEvent& event : events) {
    const EventPayload& p = event.payload;
    if (p.is<EventPayload::UserMessage>()) {
      pending_user_messages.insert(event.seq);
    } else if (const auto* failed = p.get_if<EventPayload::MessageFailed>()) {
      // A failure inside the page settles that message, so no later failure is looked for.
      pending_user_messages.erase(failed->message_seq);
    } else if (const auto* fallback = p.get_if<EventPayload::ModelFallback>()) {
      // A retracted message is no longer shown, so no later fallback needs to be found for it.
      for (const auto& id : fallback->retracted) shown_messages.erase(id);
    } else if (const auto* message = p.get_if<EventPayload::AssistantMessage>()) {
      ids.clear();
      collect_tool_use_ids(message->content, ids);
      pending_tool_uses.insert(ids.begin(), ids.end());
      shown_messages.insert(message->message_id);
    } else if (const auto* result = p.get_if<EventPayload::ToolResult>()) {
      pending_tool_uses.erase(result->tool_use_id);
    } else if (const auto* started = p.get_if<EventPayload::TaskStarted>()) {
      started_tasks.insert(started->task_id);
    } else if (const auto* requested = p.get_if<EventPayload::ApprovalRequested>()) {
      pending_requests.insert(requested->request_id);
    } else if (p.is<EventPayload::ApprovalDecided>() || p.is<EventPayload::ApprovalWithdrawn>()) {
      pending_requests.erase(*request_id(p));
    }
  }

  // The search window runs from the page end to one past the index watermark. Example: a page
  // ending at 250 with watermark 300 gives `after` 250 and `before` 301.
  const std::int64_t after = events.back().seq;
  const std::int64_t before = index.watermark() + 1;
  std::vector<LogEvent> later;
  if (!pending_tool_uses.empty()) {
    TRY(auto found, store::tool_results(pool, after, before, as_list(pending_tool_uses)));
    for (LogEvent& event : found) {
      const auto* result = event.payload.get_if<EventPayload::ToolResult>();
      if (result == nullptr || !index.contains(event.seq)) continue;
      if (pending_tool_uses.erase(result->tool_use_id) > 0) later.push_back(std::move(event));
    }
  }
  // The two types are tried in turn. If decisions found in the first pass settle every request,
  // the withdrawal query is skipped.
  for (const char* type : {"approval_decided", "approval_withdrawn"}) {
    if (pending_requests.empty()) break;
    TRY(auto found, store::keyed_events(pool, type, after, before, "$.request_id",
                                        as_list(pending_requests)));
    for (LogEvent& event : found) {
      const std::string* key = request_id(event.payload);
      if (key == nullptr || !index.contains(event.seq)) continue;
      if (pending_requests.erase(*key) > 0) later.push_back(std::move(event));
    }
  }
  if (!pending_user_messages.empty()) {
    TRY(auto found, store::keyed_events(pool, "message_failed", after, before, "$.message_seq",
                                        as_list(pending_user_messages)));
    for (LogEvent& event : found) {
      const auto* failed = event.payload.get_if<EventPayload::MessageFailed>();
      if (failed == nullptr || !index.contains(event.seq)) continue;
      if (pending_user_messages.erase(failed->message_seq) > 0) later.push_back(std::move(event));
    }
  }
  // Tasks are not erased from the set, and every effective update or notification is kept, since
  // one task can have many.
  for (const char* type : {"task_updated", "task_notification"}) {
    if (started_tasks.empty()) break;
    TRY(auto found, store::keyed_events(pool, type, after, before, "$.task_id", as_list(started_tasks)));
    for (LogEvent& event : found) {
      if (index.contains(event.seq)) later.push_back(std::move(event));
    }
  }
  // All effective fallbacks matched by the store are kept, with no per-key removal.
  if (!shown_messages.empty()) {
    TRY(auto found, store::keyed_events(pool, "model_fallback", after, before, "$.retracted",
                                        as_list(shown_messages)));
    for (LogEvent& event : found) {
      if (index.contains(event.seq)) later.push_back(std::move(event));
    }
  }
  sort_by_seq(later);
  return later;
}

}  // namespace session_log::transcript
