/*
 * Pairs each old event with a rebuilt one by a text key. Rebuilt events with the same key are
 * handed out in ascending seq. Both sides are first reduced to their effective events, so
 * rolled-back events neither match nor get carried. The generation is laid out as the opening
 * rollback, then the rebuilt events in order with any paired old data merged in. Kept unpaired old
 * events sit beside the rebuilt event that their matched neighbours point to. Rebuilt rollbacks
 * and message-failed references are then rewritten to final seqs.
 */
#include "session-log/import/rebuild_match.hpp"

#include "session-log/effective.hpp"
#include "support/json/number_text.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/time_text.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <unordered_set>

namespace session_log::import {

using support::Result;

namespace {

constinit support::log::Logger kRebuildMatchLog("session_log::rebuild");

// Where the carried events of an old stretch go: right before or right after
// a rebuilt event (0 after: the start of the generation).
struct Anchor {
  std::int64_t rebuilt_seq = 0;
  bool after = true;
  // Ordering lets an Anchor key the std::map of carried events.
  friend auto operator<=>(const Anchor&, const Anchor&) = default;
};

std::string stream_text(const LogEvent& event) { return event.stream.value_or(""); }

// Whether an old event without a rebuilt counterpart is kept.
bool carried_when_unmatched(const LogEvent& event, const std::unordered_set<std::int64_t>& failed,
                            const std::unordered_set<std::string>& retracted) {
  // A user message survives only when a delivery failure names its seq. An assistant message
  // survives only when a fallback retracted its id. The listed kinds always survive, and every
  // other kind is dropped.
  return std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, EventPayload::UserMessage>) {
          return failed.contains(event.seq);
        } else if constexpr (std::is_same_v<P, EventPayload::AssistantMessage>) {
          return retracted.contains(payload.message_id);
        } else {
          return std::is_same_v<P, EventPayload::SessionInit> || std::is_same_v<P, EventPayload::MessageFailed> ||
                 std::is_same_v<P, EventPayload::AgentError> || std::is_same_v<P, EventPayload::TurnCompleted> ||
                 std::is_same_v<P, EventPayload::TaskStarted> || std::is_same_v<P, EventPayload::TaskUpdated> ||
                 std::is_same_v<P, EventPayload::TaskNotification> ||
                 std::is_same_v<P, EventPayload::ApprovalRequested> ||
                 std::is_same_v<P, EventPayload::ApprovalDecided> ||
                 std::is_same_v<P, EventPayload::ApprovalWithdrawn> ||
                 std::is_same_v<P, EventPayload::SettingsChanged> || std::is_same_v<P, EventPayload::Restarted>;
        }
      },
      static_cast<const PayloadVariant&>(event.payload));
}

// The generation payload of rebuilt `rebuilt` matched to old `old`.
EventPayload merged(const EventPayload& rebuilt, const EventPayload& old) {
  // For these kinds the old payload wins whole, and the rebuilt one is discarded.
  if (old.is<EventPayload::AgentError>() || old.is<EventPayload::TurnCompleted>() ||
      old.is<EventPayload::TaskNotification>()) {
    return old;
  }
  EventPayload out = rebuilt;
  if (auto* user = std::get_if<EventPayload::UserMessage>(&out)) {
    // Equal keys begin with the same kind word, so the old payload holds the same alternative and
    // this dereference holds.
    const auto& from = *old.get_if<EventPayload::UserMessage>();
    // Author and uploads are always taken from the live log's event.
    user->author = from.author;
    user->uploads = from.uploads;
  } else if (auto* fallback = std::get_if<EventPayload::ModelFallback>(&out)) {
    // The old retracted list is used only when the rebuilt one is empty.
    if (fallback->retracted.empty()) fallback->retracted = old.get_if<EventPayload::ModelFallback>()->retracted;
  } else if (auto* result = std::get_if<EventPayload::ToolResult>(&out)) {
    if (result->name.empty()) result->name = old.get_if<EventPayload::ToolResult>()->name;
  }
  return out;
}

// Tags come out in map order, e.g. {"assistant": 2, "user": 1}.
std::string dropped_text(const std::map<std::string_view, std::uint64_t>& counts) {
  std::string text = "{";
  for (const auto& [tag, count] : counts) {
    if (text.size() > 1) text += ", ";
    text += "\"" + std::string(tag) + "\": " + std::to_string(count);
  }
  return text + "}";
}

}  // namespace

std::optional<std::string> match_key(const LogEvent& event) {
  const EventPayload& p = event.payload;
  // The key is the whole content's JSON text, so repeated identical messages share one key and
  // pair in order.
  if (const auto* user = p.get_if<EventPayload::UserMessage>()) return "user " + support::json::to_text(user->content);
  if (const auto* error = p.get_if<EventPayload::AgentError>()) return "error " + stream_text(event) + " " + error->message;
  if (const auto* fallback = p.get_if<EventPayload::ModelFallback>()) return "fallback " + fallback->from + " " + fallback->to;
  if (const auto* message = p.get_if<EventPayload::AssistantMessage>()) {
    return "assistant " + stream_text(event) + " " + message->message_id;
  }
  if (const auto* result = p.get_if<EventPayload::ToolResult>()) return "result " + stream_text(event) + " " + result->tool_use_id;
  if (const auto* media = p.get_if<EventPayload::Media>()) return "media " + stream_text(event) + " " + media->tool_use_id;
  if (const auto* turn = p.get_if<EventPayload::TurnCompleted>()) {
    // Shortest text that reads back: two durations share it exactly when
    // they are the same number; absence has a text of its own.
    return turn->duration_ms ? "turn Some(" + support::json::format_double(*turn->duration_ms) + ")" : "turn None";
  }
  if (p.is<EventPayload::Compacted>()) return "compacted";
  if (p.is<EventPayload::Interrupted>()) return "interrupted " + stream_text(event);
  if (const auto* notification = p.get_if<EventPayload::TaskNotification>()) return "notification " + notification->task_id;
  return std::nullopt;
}

Result<MatchedGeneration> match_generation(std::span<const LogEvent> old_events, std::span<const LogEvent> rebuilt,
                                           std::int64_t head, const support::Clock& clock) {
  const std::vector<LogEvent> old = effective_events(old_events);
  const std::vector<LogEvent> rebuilt_effective = effective_events(rebuilt);

  // Each key's seqs are queued in ascending order. Two old messages with the same text take the
  // first and the second rebuilt one, in turn.
  std::unordered_map<std::string, std::deque<std::int64_t>> index;
  for (const LogEvent& event : rebuilt_effective) {
    if (auto key = match_key(event)) index[std::move(*key)].push_back(event.seq);
  }
  std::unordered_set<std::int64_t> failed;
  std::unordered_set<std::string> retracted;
  for (const LogEvent& event : old) {
    if (const auto* failure = event.payload.get_if<EventPayload::MessageFailed>()) failed.insert(failure->message_seq);
    if (const auto* fallback = event.payload.get_if<EventPayload::ModelFallback>()) {
      retracted.insert(fallback->retracted.begin(), fallback->retracted.end());
    }
  }

  // Each old event: its rebuilt counterpart, or whether it is kept without.
  std::vector<std::optional<std::int64_t>> match(old.size());
  std::vector<bool> keep(old.size(), false);
  std::unordered_map<std::int64_t, std::size_t> old_of_rebuilt;
  std::map<std::string_view, std::uint64_t> dropped_counts;
  for (std::size_t j = 0; j < old.size(); ++j) {
    const LogEvent& event = old[j];
    // A failed message is never matched, even against identical rebuilt text. It stays unmatched,
    // and carried_when_unmatched then keeps it as the old copy.
    if (!failed.contains(event.seq)) {
      if (auto key = match_key(event)) {
        auto queue = index.find(*key);
        if (queue != index.end() && !queue->second.empty()) {
          match[j] = queue->second.front();
          queue->second.pop_front();
          old_of_rebuilt.emplace(*match[j], j);
        }
      }
    }
    keep[j] = match[j].has_value() || carried_when_unmatched(event, failed, retracted);
    if (!keep[j]) ++dropped_counts[event.payload.tag()];
  }

  MatchedGeneration out;
  for (const auto& [tag, count] : dropped_counts) out.dropped += count;
  if (out.dropped > 0) {
    const std::string counts = dropped_text(dropped_counts);
    kRebuildMatchLog.warn("old events with no counterpart in the transcript were left behind", {{"dropped", counts}});
  }

  // Anchors of the carried events: after the counterpart of the matched old
  // event before them, or before that of the one after them when that comes
  // earlier in the rebuilt log.
  std::vector<std::optional<std::int64_t>> next_match(old.size());
  // next_match[j] is the nearest match after j. Matches [-, 5, -, -, 9] give [5, 9, 9, 9, none].
  for (std::size_t j = old.size(); j-- > 0;) {
    if (j + 1 < old.size()) next_match[j] = match[j + 1] ? match[j + 1] : next_match[j + 1];
  }
  std::map<Anchor, std::vector<std::size_t>> anchored;
  std::int64_t prev = 0;
  for (std::size_t j = 0; j < old.size(); ++j) {
    if (match[j]) {
      prev = *match[j];
      continue;
    }
    if (!keep[j]) continue;
    // An event anchors before the next match only when the rebuilt order runs backwards (prev 7,
    // next 4 gives "before 4"); otherwise it anchors after prev. Events before any match anchor
    // after 0, and events sharing an anchor keep their old order.
    const Anchor anchor = next_match[j] && *next_match[j] < prev ? Anchor{*next_match[j], false} : Anchor{prev, true};
    anchored[anchor].push_back(j);
  }

  const std::int64_t generation_start = head + 1;
  // This is the seq the next pushed event will take: head 10 with nothing pushed gives 11.
  auto next_final = [&] { return generation_start + static_cast<std::int64_t>(out.events.size()); };
  auto emit = [&](Anchor anchor) {
    auto found = anchored.find(anchor);
    if (found == anchored.end()) return;
    for (std::size_t j : found->second) {
      out.old_to_final[old[j].seq] = next_final();
      out.events.push_back(GenerationEvent{old[j].created_at, old[j].stream, old[j].payload});
      ++out.carried;
    }
    anchored.erase(found);
  };

  out.events.reserve(1 + rebuilt.size() + old.size());
  // The opening rollback is stamped now; it is the only event not taken from either log.
  out.events.push_back(GenerationEvent{support::format_rfc3339(clock.now_system()), std::nullopt,
                                       EventPayload::Rollback{.to_seq = 0}});
  emit(Anchor{0, true});
  // Maps a rebuilt seq to the final seq of the last event laid out for it, carried events after it
  // included. With head 10 and two events carried at the start (12, 13), boundary[0] is 13.
  std::unordered_map<std::int64_t, std::int64_t> boundary{{0, next_final() - 1}};
  for (const LogEvent& event : rebuilt) {
    const std::int64_t s = event.seq;
    // Carried events anchored before this rebuilt event go ahead of it.
    emit(Anchor{s, false});
    EventPayload payload = event.payload;
    if (auto* rollback = std::get_if<EventPayload::Rollback>(&payload)) {
      auto target = boundary.find(rollback->to_seq);
      // Only 0 and rebuilt seqs already laid out have a boundary, so a forward or unknown target
      // fails the whole match.
      if (target == boundary.end()) {
        return support::failure("rollback to unknown rebuilt seq " + std::to_string(rollback->to_seq));
      }
      rollback->to_seq = target->second;
    }
    if (auto counterpart = old_of_rebuilt.find(s); counterpart != old_of_rebuilt.end()) {
      const LogEvent& o = old[counterpart->second];
      payload = merged(payload, o.payload);
      out.old_to_final[o.seq] = next_final();
    }
    out.rebuilt_to_final[s] = next_final();
    out.events.push_back(GenerationEvent{event.created_at, event.stream, std::move(payload)});
    emit(Anchor{s, true});
    // Recorded after the carried events that follow, so a later rollback to s keeps them.
    boundary[s] = next_final() - 1;
  }
  // Message-failed events, carried ones included, get the final seq of the message they name. One
  // whose message got no final seq keeps the old number.
  for (GenerationEvent& event : out.events) {
    if (auto* failure = std::get_if<EventPayload::MessageFailed>(&event.payload)) {
      if (auto moved = out.old_to_final.find(failure->message_seq); moved != out.old_to_final.end()) {
        failure->message_seq = moved->second;
      }
    }
  }
  return out;
}

}  // namespace session_log::import
