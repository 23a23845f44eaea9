// The `event_msg` lines of a rollout file: token counts, user messages, turn
// ends and interruptions, thread rollbacks and completed items.

#include <charconv>

#include "session-log/effective.hpp"
#include "session-log/import/content_texts.hpp"
#include "session-log/import/rollout_import.hpp"
#include "session-log/import/rollout_values.hpp"

namespace session_log::import {

using support::Result;
using namespace rollout;

namespace {

// Both `turn_aborted` and `task_complete` name a turn with this prefix and its turn id. Whichever
// of the two is imported first maps the identity, and the other then finds it mapped and is
// skipped.
constexpr std::string_view kTurnCompleted = "codex-turn-completed:";
// This identity is mapped together with the first user item of a turn. Later user items of the
// same turn find it mapped and are marked `mid_turn`.
constexpr std::string_view kTurnOpened = "codex-turn-opened:";
constexpr std::string_view kUserItem = "codex-user:";

// Every event of the batch shares the line's `created_at`; the events carry no time of their own.
EventBatch batch_of(std::vector<EventPayload> payloads, const LineOrigin& origin) {
  EventBatch batch;
  for (auto& payload : payloads) batch.events.push_back(PendingEvent{.payload = std::move(payload)});
  batch.created_at = origin.created_at;
  return batch;
}

// Appends the events and records `identities` against the last of them, all
// in one transaction; gives the seq of that last event.
Result<std::int64_t> append_with(SessionLog& log, std::vector<EventPayload> payloads,
                                 const LineOrigin& origin,
                                 const std::vector<std::string_view>& identities) {
  // Every caller passes at least one payload, so `back()` always has an element.
  TRY(auto appended, log.append_mapped(batch_of(std::move(payloads), origin), identities));
  return appended.back().seq;
}

// The identity map is the only record of what was already imported. An identity counts as seen
// once any seq is recorded for it.
Result<bool> is_mapped(SessionLog& log, std::string_view identity) {
  TRY(auto seq, log.seq_for_jsonl_uuid(identity));
  return seq.has_value();
}

// The end of a turn; takes the usage that waits in the context.
EventPayload::TurnCompleted turn_completed(const nlohmann::json& payload, RolloutContext& context) {
  // A rollout turn end is always recorded as a success that is not an error. `duration_ms` is set
  // only when the payload holds a number.
  EventPayload::TurnCompleted completed{.subtype = "success", .is_error = false};
  if (const auto* duration = support::json::member(payload, "duration_ms");
      duration != nullptr && duration->is_number()) {
    completed.duration_ms = duration->get<double>();
  }
  // The exchange hands the usage to this turn and clears it, so the next turn cannot report the
  // same tokens again.
  completed.usage = std::exchange(context.token_usage, std::nullopt);
  return completed;
}

// Stores the usage for the next turn end and appends nothing. Each count overwrites the last one,
// so a count without `info` or `last_token_usage` clears the usage that waits.
Result<void> token_count(const nlohmann::json& payload, RolloutContext& context,
                         ImportSummary& summary) {
  const auto* info = support::json::member(payload, "info");
  const auto* last = info != nullptr ? support::json::member(*info, "last_token_usage") : nullptr;
  context.token_usage = token_usage(last != nullptr && last->is_object() ? last : nullptr);
  ++summary.skipped;
  return support::success();
}

// A missing, non-string or empty message is skipped. During live reconciliation, a live event with
// the same content counts as reconciled without mapping any identity.
Result<void> user_message(SessionLog& log, const nlohmann::json& payload, const LineOrigin& origin,
                          ImportSummary& summary, bool reconcile_live) {
  const auto message = text_member(payload, "message");
  if (!message || message->empty()) {
    ++summary.skipped;
    return support::success();
  }
  // The message becomes a JSON string, and that same value is used both for the live lookup and
  // for the event.
  nlohmann::json content = std::string(*message);
  if (reconcile_live) {
    TRY(auto live, log.find_user_message(content));
    if (live) {
      ++summary.reconciled;
      return support::success();
    }
  }
  // The line's place names it. At offset 1234 with no timestamp, for example, the identity is
  // "codex-user-message@1234".
  const std::string identity = positional_identity("codex-user-message", origin);
  TRY(bool seen, is_mapped(log, identity));
  if (seen) {
    ++summary.skipped;
    return support::success();
  }
  std::vector<EventPayload> payloads;
  payloads.push_back(EventPayload::UserMessage{.content = std::move(content)});
  TRY(append_with(log, std::move(payloads), origin, {identity}));
  ++summary.appended;
  return support::success();
}

// With turn id "t1" this gives "codex-turn-completed:t1", the same name `task_complete` uses.
// Without a turn id, the line's place under `positional_kind` names it instead.
std::string turn_end_identity(const nlohmann::json& payload, std::string_view positional_kind,
                              const LineOrigin& origin) {
  const auto turn_id = text_member(payload, "turn_id");
  if (turn_id && !turn_id->empty()) return std::string(kTurnCompleted) + std::string(*turn_id);
  return positional_identity(positional_kind, origin);
}

Result<void> turn_aborted(SessionLog& log, const nlohmann::json& payload, const LineOrigin& origin,
                          RolloutContext& context, ImportSummary& summary, bool reconcile_live) {
  // During live reconciliation an abort adds nothing and leaves the waiting usage alone.
  if (reconcile_live) {
    ++summary.skipped;
    return support::success();
  }
  const std::string identity = turn_end_identity(payload, "codex-turn-aborted", origin);
  TRY(bool seen, is_mapped(log, identity));
  if (seen) {
    ++summary.skipped;  // the usage stays for the turn end that comes next
    return support::success();
  }
  // The identity is recorded against the `turn_completed`, the last of the two events, and both
  // events are counted as appended.
  std::vector<EventPayload> payloads;
  payloads.push_back(EventPayload::Interrupted{});
  payloads.push_back(turn_completed(payload, context));
  TRY(append_with(log, std::move(payloads), origin, {identity}));
  summary.appended += 2;
  return support::success();
}

Result<void> task_complete(SessionLog& log, const nlohmann::json& payload, const LineOrigin& origin,
                           RolloutContext& context, ImportSummary& summary) {
  // Unlike an abort, a completion without a turn id has no positional fallback. It only drops the
  // usage. It is also imported whether or not `reconcile_live` is set.
  const auto turn_id = text_member(payload, "turn_id");
  if (!turn_id || turn_id->empty()) {
    context.token_usage.reset();
    ++summary.skipped;
    return support::success();
  }
  const std::string identity = std::string(kTurnCompleted) + std::string(*turn_id);
  TRY(bool seen, is_mapped(log, identity));
  if (seen) {
    // The turn end was already imported, possibly by an abort of the same turn, so its usage is
    // dropped rather than carried to the next turn.
    context.token_usage.reset();
    ++summary.skipped;
    return support::success();
  }
  std::vector<EventPayload> payloads;
  payloads.push_back(turn_completed(payload, context));
  TRY(append_with(log, std::move(payloads), origin, {identity}));
  ++summary.appended;
  return support::success();
}

Result<void> thread_rolled_back(SessionLog& log, const nlohmann::json& payload,
                                const LineOrigin& origin, ImportSummary& summary,
                                bool reconcile_live) {
  if (reconcile_live) {
    ++summary.skipped;
    return support::success();
  }
  // A missing or non-unsigned `num_turns` reads as 0, which is skipped like an explicit 0.
  const std::uint64_t turns = as_unsigned(support::json::member(payload, "num_turns")).value_or(0);
  if (turns == 0) {
    ++summary.skipped;
    return support::success();
  }
  const std::string identity = positional_identity("codex-rollback", origin);
  TRY(bool seen, is_mapped(log, identity));
  if (seen) {
    ++summary.skipped;
    return support::success();
  }
  // The target seq comes from the turn boundaries of the whole log's effective events, taken from
  // seq 1. A rollback is counted in `rollbacks`, not in `appended`.
  TRY(auto events, log.events_from(1));
  const auto effective = effective_events(events);
  const std::int64_t to_seq = rollback_target_for_dropped_turns(turn_boundaries(effective), turns);
  std::vector<EventPayload> payloads;
  payloads.push_back(EventPayload::Rollback{.to_seq = to_seq});
  TRY(append_with(log, std::move(payloads), origin, {identity}));
  ++summary.rollbacks;
  return support::success();
}

Result<void> user_message_item(SessionLog& log, const nlohmann::json& payload,
                               const nlohmann::json& item, const LineOrigin& origin,
                               ImportSummary& summary, bool reconcile_live) {
  // The item's content texts are joined by newlines. An item with no string id, or with no text,
  // is skipped.
  const std::string text = join(collect_content_texts(member_value(item, "content")), "\n");
  const auto id = text_member(item, "id");
  if (!id || text.empty()) {
    ++summary.skipped;
    return support::success();
  }
  const std::string user_identity = std::string(kUserItem) + std::string(*id);
  TRY(bool seen, is_mapped(log, user_identity));
  if (seen) {
    ++summary.skipped;
    return support::success();
  }
  // A string `turn_id`, even an empty one, names the turn. If the turn's opened identity is
  // already mapped, this message arrives mid-turn. Otherwise this item also opens the turn.
  std::optional<std::string> turn_identity;
  if (const auto turn_id = text_member(payload, "turn_id")) {
    turn_identity = std::string(kTurnOpened) + std::string(*turn_id);
  }
  bool turn_open = false;
  if (turn_identity) {
    TRY(bool opened, is_mapped(log, *turn_identity));
    turn_open = opened;
  }
  // The views refer to `user_identity` and `*turn_identity`, which outlive every call that uses
  // them.
  std::vector<std::string_view> identities{user_identity};
  if (turn_identity && !turn_open) identities.push_back(*turn_identity);

  if (reconcile_live) {
    std::optional<std::int64_t> live;
    // A `client_id` that reads as a seq is trusted only when that seq holds a user message.
    // Otherwise the live message is looked up by its text.
    if (const auto client_id = text_member(item, "client_id")) {
      if (const auto seq = read_client_seq(*client_id)) {
        TRY(bool is_user, log.has_user_message(*seq));
        if (is_user) live = seq;
      }
    }
    if (!live) {
      TRY(auto found, log.find_user_message(nlohmann::json(text)));
      live = found;
    }
    if (live) {
      // The turn-opened identity is mapped to the live event too, so later user items of the turn
      // are marked `mid_turn`.
      for (const auto identity : identities) {
        TRY(log.map_jsonl_uuid(identity, *live));
      }
      ++summary.reconciled;
      return support::success();
    }
  }

  std::vector<EventPayload> payloads;
  payloads.push_back(EventPayload::UserMessage{.content = text, .mid_turn = turn_open});
  TRY(append_with(log, std::move(payloads), origin, identities));
  ++summary.appended;
  return support::success();
}

Result<void> item_completed(SessionLog& log, const nlohmann::json& payload,
                            const LineOrigin& origin, RolloutContext& context,
                            ImportSummary& summary, bool reconcile_live) {
  const nlohmann::json& value = member_value(payload, "item");
  // A missing type reads as empty and is skipped. Every type not named here goes to
  // `map_tool_item`.
  const std::string_view kind = text_member(value, "type").value_or("");
  if (kind == "UserMessage") {
    return user_message_item(log, payload, value, origin, summary, reconcile_live);
  }
  if (kind.empty() || kind == "Reasoning" || kind == "AgentMessage" ||
      kind == "ContextCompaction") {
    ++summary.skipped;
    return support::success();
  }
  return map_tool_item(log, value, origin, context, summary, reconcile_live);
}

}  // namespace

// The reported input excludes the cached part. For input 1000 and cached 400, for example,
// `input_tokens` is 600 and `cache_read_input_tokens` is 400. When cached exceeds input, the input
// is 0, and any missing or non-unsigned count reads as 0.
std::optional<nlohmann::json> token_usage(const nlohmann::json* last_token_usage) {
  if (last_token_usage == nullptr || !last_token_usage->is_object()) return std::nullopt;
  const auto count = [&](std::string_view key) {
    return as_unsigned(support::json::member(*last_token_usage, key)).value_or(0);
  };
  const std::uint64_t input = count("input_tokens");
  const std::uint64_t cached = count("cached_input_tokens");
  return nlohmann::json{{"input_tokens", input > cached ? input - cached : 0},
                        {"cache_read_input_tokens", cached},
                        {"output_tokens", count("output_tokens")}};
}

// Accepts an optional sign followed only by ASCII digits. "+12" gives 12 and "-3" gives -3, while
// "+", "" and "12a" give none.
std::optional<std::int64_t> read_client_seq(std::string_view client_id) {
  std::string_view digits = client_id;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a '-' but not a '+'.
  if (client_id.front() == '+') client_id.remove_prefix(1);
  std::int64_t seq = 0;
  const auto [end, error] = std::from_chars(client_id.data(), client_id.data() + client_id.size(), seq);
  // A value beyond the range of `int64_t` makes `from_chars` fail, which gives none.
  if (error != std::errc() || end != client_id.data() + client_id.size()) return std::nullopt;
  return seq;
}

// The form is kind@offset, with ":" and the line's timestamp appended when it has one. A re-read
// of the same line at the same offset therefore yields the same identity.
std::string positional_identity(std::string_view kind, const LineOrigin& origin) {
  std::string identity(kind);
  identity += '@';
  identity += std::to_string(origin.offset);
  if (origin.created_at) {
    identity += ':';
    identity += *origin.created_at;
  }
  return identity;
}

// Each `event_msg` type goes to its handler. Any other type is counted as skipped.
Result<void> map_event_msg(SessionLog& log, const nlohmann::json& payload,
                           const LineOrigin& origin, RolloutContext& context,
                           ImportSummary& summary, bool reconcile_live) {
  const std::string_view type = text_member(payload, "type").value_or("");
  if (type == "token_count") return token_count(payload, context, summary);
  if (type == "user_message") return user_message(log, payload, origin, summary, reconcile_live);
  if (type == "turn_aborted") {
    return turn_aborted(log, payload, origin, context, summary, reconcile_live);
  }
  if (type == "task_complete") return task_complete(log, payload, origin, context, summary);
  if (type == "thread_rolled_back") {
    return thread_rolled_back(log, payload, origin, summary, reconcile_live);
  }
  if (type == "item_completed") {
    return item_completed(log, payload, origin, context, summary, reconcile_live);
  }
  ++summary.skipped;
  return support::success();
}

}  // namespace session_log::import
