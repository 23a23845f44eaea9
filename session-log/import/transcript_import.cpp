#include "session-log/import/transcript_import.hpp"

#include "session-log/import/grouped_commits.hpp"
#include "session-log/import/import_queries.hpp"
#include "session-log/tool_text.hpp"
#include "session-log/transcript_page.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

namespace session_log::import {

using support::Result;

namespace {

// Events between a parent and the tip that still count as the parent's own
// turn are few; past this many the record is taken for a branch.
constexpr std::int64_t kContinuationRows = 65;

// What attaching a record to the chain decided: the rollback to append
// before the record's own events, in their batch, if any.
struct Attachment {
  std::optional<EventPayload::Rollback> rollback;
};

bool same(std::optional<std::string_view> a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// The batch in import order: a main-chain record whose parent stands later
// in the batch goes right after that parent (depth first, children in batch
// order). So does a record whose parent stands earlier but was itself moved
// after its own parent: left in place it would come before its parent and be
// passed over, though the batch holds its whole chain. Pointers only: the
// records themselves are never copied.
std::vector<const JsonlRecord*> import_order(std::span<const JsonlRecord> records) {
  std::vector<const JsonlRecord*> order;
  order.reserve(records.size());
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].is_sidechain()) continue;
    if (auto uuid = records[i].uuid()) position.insert_or_assign(*uuid, i);
  }
  std::vector<std::vector<std::size_t>> children(records.size());
  std::vector<bool> deferred(records.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].is_sidechain()) continue;
    auto parent = records[i].parent_uuid();
    if (!parent) continue;
    auto found = position.find(*parent);
    if (found == position.end() || found->second == i) continue;
    const std::size_t at = found->second;
    if (at < i && !deferred[at]) continue;
    children[at].push_back(i);
    deferred[i] = true;
    any = true;
  }
  if (!any) {
    for (const JsonlRecord& record : records) order.push_back(&record);
    return order;
  }
  std::vector<bool> placed(records.size(), false);
  std::vector<std::size_t> stack;
  const auto place_from = [&](std::size_t root) {
    stack.push_back(root);
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      if (placed[at]) continue;
      placed[at] = true;
      order.push_back(&records[at]);
      for (auto child = children[at].rbegin(); child != children[at].rend(); ++child) stack.push_back(*child);
    }
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!deferred[i]) place_from(i);
  }
  // Records whose parents form a loop hang off no placed record; they keep
  // their batch order rather than be lost.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!placed[i]) place_from(i);
  }
  return order;
}

class Importer {
 public:
  Importer(SessionLog& log, const Subagents& subagents, bool live, const ImportOptions& options)
      : log_(log), subagents_(subagents), live_(live), options_(options), commits_(log, options.bounds) {}

  Result<ImportSummary> run(std::span<const JsonlRecord> records) {
    records_ = records;
    TRY(commits_.begin_record());
    TRY(auto state, log_.import_state());
    tip_ = std::move(state.tip_uuid);
    if (tip_) {
      TRY(auto seq, log_.seq_for_jsonl_uuid(*tip_));
      tip_seq_ = seq.value_or(0);
    }
    order_ = import_order(records);
    for (std::size_t position = 0; position < order_.size(); ++position) {
      TRY(commits_.begin_record());
      TRY(handle(position));
      TRY(commits_.end_record());
    }
    // The cursor goes with the batch's last record, in its transaction.
    TRY(commits_.begin_record());
    if (options_.next_offset) {
      TRY(log_.set_import_state(*options_.next_offset, tip_));
    } else {
      TRY(log_.set_import_tip(tip_));
    }
    TRY(commits_.finish());
    outcome_.tip_uuid = tip_;
    return std::move(outcome_);
  }

 private:
  Result<void> handle(std::size_t position) {
    const JsonlRecord& raw = *order_[position];
    const std::optional<JsonlRecord> queued = queued_command_record(raw);
    const JsonlRecord& record = queued ? *queued : raw;
    const std::optional<std::string_view> source =
        queued ? queued_command_source(raw) : std::optional<std::string_view>();
    const std::optional<std::string_view> stamp = timestamp(record);

    if (record.is_sidechain()) return side_chain(record, stamp);
    switch (record.kind()) {
      case RecordKind::user:
      case RecordKind::assistant:
        return message_path(record, source, queued.has_value(), stamp);
      case RecordKind::system: {
        const SystemRecord& system = *record.system();
        const std::string_view subtype = system.subtype ? std::string_view(*system.subtype) : "";
        if (subtype == "compact_boundary" || subtype == "turn_duration" ||
            (subtype == "model_refusal_fallback" && !live_)) {
          if (!system.uuid) {
            ++outcome_.skipped;
            return support::success();
          }
          return system_path(system, subtype, position, stamp);
        }
        return plain_path(record);
      }
      case RecordKind::last_prompt:
        if (live_) return support::success();
        return rewind_path(*record.last_prompt(), position);
      case RecordKind::summary:
        ++outcome_.skipped;
        return support::success();
      case RecordKind::unknown:
        if (auto title = ai_title(record)) outcome_.ai_title = std::move(title);
        return plain_path(record);
    }
    return support::success();
  }

  Result<void> message_path(const JsonlRecord& record, std::optional<std::string_view> source,
                            bool queued, std::optional<std::string_view> stamp) {
    const MessageRecord& message = *record.message();
    const RecordKind kind = record.kind();
    TRY(bool taken, pass_over(message.uuid));
    if (taken) {
      ++outcome_.skipped;
      return support::success();
    }
    if (is_skipped_user_record(kind, message)) {
      TRY(bool linked, link(message.uuid, message.parent_uuid));
      ++outcome_.skipped;
      if (linked) return mark(message.uuid);
      return support::success();
    }
    if (live_) {
      TRY(auto hit, match(kind, message));
      if (hit) {
        if (source) {
          TRY(log_.map_jsonl_uuid(*source, *hit));
        }
        TRY(log_.map_jsonl_uuid(message.uuid, *hit));
        tip_ = message.uuid;
        tip_seq_ = *hit;
        ++outcome_.reconciled;
        return mark(message.uuid);
      }
    }
    TRY(auto attachment, attach(message.parent_uuid, is_agent_side(kind, message)));
    std::vector<EventPayload> payloads = message_payloads(kind, message);
    if (queued) {
      for (EventPayload& payload : payloads) {
        if (auto* user = std::get_if<EventPayload::UserMessage>(&payload)) user->mid_turn = true;
      }
    }
    std::vector<std::string_view> identities;
    if (source) identities.push_back(*source);
    identities.push_back(message.uuid);
    TRY(append(std::move(attachment.rollback), std::move(payloads), std::nullopt, stamp, identities));
    tip_ = message.uuid;
    return mark(message.uuid);
  }

  Result<void> system_path(const SystemRecord& system, std::string_view subtype, std::size_t position,
                           std::optional<std::string_view> stamp) {
    const std::string& uuid = *system.uuid;
    TRY(bool taken, pass_over(uuid));
    if (taken) {
      ++outcome_.skipped;
      return support::success();
    }
    const bool boundary = subtype == "compact_boundary";
    TRY(auto attachment, attach(boundary ? system.logical_parent_uuid : system.parent_uuid, false));
    std::vector<std::string_view> identities{uuid};
    if (boundary && system.logical_parent_uuid) identities.push_back(*system.logical_parent_uuid);
    if (boundary && live_) {
      TRY(auto hit, compacted_at_or_after(log_, tip_seq_));
      if (hit) {
        if (attachment.rollback) {
          TRY(log_.append_imported(std::nullopt, *attachment.rollback, stamp));
          ++outcome_.rollbacks;
        }
        ++outcome_.reconciled;
        for (std::string_view identity : identities) {
          TRY(log_.map_jsonl_uuid(identity, *hit));
        }
        tip_ = uuid;
        tip_seq_ = *hit;
        return mark(uuid);
      }
    }
    EventPayload payload = boundary ? EventPayload(compacted_payload(system, compact_summary_after(position, uuid)))
                           : subtype == "turn_duration" ? EventPayload(turn_completed_payload(system))
                                                        : EventPayload(model_fallback_payload(system));
    std::vector<EventPayload> payloads;
    payloads.push_back(std::move(payload));
    TRY(append(std::move(attachment.rollback), std::move(payloads), std::nullopt, stamp, identities));
    tip_ = uuid;
    return mark(uuid);
  }

  Result<void> plain_path(const JsonlRecord& record) {
    ++outcome_.skipped;
    auto uuid = record.uuid();
    if (!uuid) return support::success();
    TRY(bool taken, pass_over(*uuid));
    if (taken) return support::success();
    TRY(bool linked, link(*uuid, record.parent_uuid()));
    if (linked) return mark(*uuid);
    return support::success();
  }

  Result<void> rewind_path(const claude::jsonl::LastPromptRecord& prompt, std::size_t position) {
    if (!prompt.leaf_uuid) return support::success();
    const std::string& leaf = *prompt.leaf_uuid;
    // The record has no uuid: its place in the transcript names it. A re-read
    // that finds its mark goes on from where it left the tip, rather than
    // compare the leaf with a tip that the records since have moved on.
    const std::string key = "last-prompt@" + std::to_string(place(position)) + ":" + leaf;
    TRY(auto left, log_.import_mark(key));
    if (left) {
      tip_ = std::move(left->tip_uuid);
      tip_seq_ = left->tip_seq;
      return support::success();
    }
    // A conversation that goes on from the tip was not rewound.
    for (std::size_t next = position + 1; next < order_.size(); ++next) {
      const JsonlRecord& record = *order_[next];
      if (record.is_sidechain() || !record.uuid()) continue;
      auto parent = record.parent_uuid();
      if (parent && tip_ && *parent == *tip_) return support::success();
      break;
    }
    if (tip_ && *tip_ == leaf) return support::success();
    TRY(auto seq, log_.seq_for_jsonl_uuid(leaf));
    if (!seq) return support::success();
    if (*seq != tip_seq_) {
      TRY(log_.append(std::nullopt, EventPayload::Rollback{.to_seq = *seq, .claude_anchor = leaf}));
      ++outcome_.rollbacks;
    }
    tip_ = leaf;
    tip_seq_ = *seq;
    return mark(key);
  }

  Result<void> side_chain(const JsonlRecord& record, std::optional<std::string_view> stamp) {
    const std::optional<std::string_view> stream = agent_id(record, subagents_);
    if (!stream || live_) {
      ++outcome_.skipped;
      return support::success();
    }
    const MessageRecord& message = *record.message();
    TRY(auto mapped, log_.seq_for_jsonl_uuid(message.uuid));
    if (mapped) {
      ++outcome_.skipped;
      return support::success();
    }
    std::vector<EventPayload> payloads = side_chain_payloads(record.kind(), message);
    if (payloads.empty()) return support::success();
    std::vector<std::string_view> identities{message.uuid};
    return append(std::nullopt, std::move(payloads), std::string(*stream), stamp, identities);
  }

  // Enters a record that yields no events into the chain; true when it
  // was mapped.
  Result<bool> link(std::string_view uuid, std::optional<std::string_view> parent) {
    if (same(parent, tip_)) {
      TRY(log_.map_jsonl_uuid(uuid, tip_seq_));
      tip_ = std::string(uuid);
      return true;
    }
    if (!parent) return false;
    TRY(auto seq, log_.seq_for_jsonl_uuid(*parent));
    if (!seq) return false;
    TRY(log_.map_jsonl_uuid(uuid, *seq));
    if (*seq == tip_seq_) tip_ = std::string(uuid);
    return true;
  }

  // Whether the record `uuid` was taken in before; if so, the import goes on
  // from where that record left the tip (when it left a mark).
  Result<bool> pass_over(std::string_view uuid) {
    TRY(auto mapped, log_.seq_for_jsonl_uuid(uuid));
    if (!mapped) return false;
    TRY(auto left, log_.import_mark(uuid));
    if (left) {
      tip_ = std::move(left->tip_uuid);
      tip_seq_ = left->tip_seq;
    }
    return true;
  }

  // Records where the import stands once `record` is taken in, in the
  // record's own transaction.
  Result<void> mark(std::string_view record) {
    return log_.set_import_mark(record, ImportMark{tip_, tip_seq_});
  }

  // Where the record at `position` of the import order stands in its file,
  // or its index in the batch when the caller gave no offsets.
  std::uint64_t place(std::size_t position) const {
    const auto index = static_cast<std::size_t>(order_[position] - records_.data());
    return index < options_.offsets.size() ? options_.offsets[index] : index;
  }

  // The rollback that must come before a record whose parent is `parent`,
  // when the transcript went back. A parent that the log does not know was
  // lost (claude writes a parent before its children, and the import order
  // puts a parent that stands later in the batch first): on a line that
  // could not be read, or a record that was never linked. Its children then
  // follow the newest record taken in, the tip, rather than wait for a
  // parent that cannot come and lose the rest of the session.
  Result<Attachment> attach(const std::optional<std::string>& parent, bool agent_side) {
    if (!parent) {
      if (!tip_) return Attachment{};
      tip_.reset();
      tip_seq_ = 0;
      return Attachment{EventPayload::Rollback{.to_seq = 0}};
    }
    if (tip_ && *parent == *tip_) return Attachment{};
    TRY(auto seq, log_.seq_for_jsonl_uuid(*parent));
    if (!seq) return Attachment{};
    if (*seq == tip_seq_) {
      tip_ = *parent;
      return Attachment{};
    }
    if (agent_side) {
      TRY(bool continues, continues_turn(*seq, tip_seq_));
      if (continues) {
        tip_ = *parent;
        tip_seq_ = *seq;
        return Attachment{};
      }
    }
    tip_ = *parent;
    tip_seq_ = *seq;
    return Attachment{EventPayload::Rollback{.to_seq = *seq, .claude_anchor = *parent}};
  }

  // Whether the events after the parent at `parent_seq` up to the tip at
  // `tip_seq` are only the rest of the parent's own turn: tool results,
  // presented media, and further parts of the parent's assistant message.
  Result<bool> continues_turn(std::int64_t parent_seq, std::int64_t tip_seq) {
    if (parent_seq > tip_seq) return false;
    TRY(auto at_parent, store::events_by_seq(log_.pool(), {parent_seq}));
    std::optional<std::string> anchor;
    if (!at_parent.empty()) {
      if (const auto* message = at_parent.back().payload.get_if<EventPayload::AssistantMessage>()) {
        anchor = message->message_id;
      }
    }
    TRY(auto between, main_events_between(log_, parent_seq, tip_seq, kContinuationRows));
    if (std::ssize(between) == kContinuationRows) return false;
    return std::all_of(between.begin(), between.end(), [&](const LogEvent& event) {
      if (event.payload.is<EventPayload::ToolResult>() || event.payload.is<EventPayload::Media>()) return true;
      const auto* message = event.payload.get_if<EventPayload::AssistantMessage>();
      return message != nullptr && anchor && message->message_id == *anchor;
    });
  }

  // The event the daemon already recorded live for a record, if any.
  Result<std::optional<std::int64_t>> match(RecordKind kind, const MessageRecord& message) {
    const nlohmann::json& content = member_or_null(message.message, "content");
    if (kind == RecordKind::assistant) {
      if (message.is_api_error_message.value_or(false)) {
        return log_.unmapped_event_seqs("agent_error", "$.message", tool_result_text(content));
      }
      const nlohmann::json& id = member_or_null(message.message, "id");
      if (!id.is_string()) return std::optional<std::int64_t>();
      return log_.find_assistant_message(id.get_ref<const std::string&>());
    }
    if (auto notification = origin_task_notification(message)) {
      return log_.unmapped_event_seqs("task_notification", "$.task_id", notification->task_id);
    }
    bool marker = false;
    if (content.is_array()) {
      for (const nlohmann::json& block : content) {
        const nlohmann::json& type = member_or_null(block, "type");
        const nlohmann::json& id = member_or_null(block, "tool_use_id");
        if (type != "tool_result" || !id.is_string()) continue;
        TRY(auto hit, log_.find_tool_result(id.get_ref<const std::string&>()));
        if (hit) return hit;
      }
      marker = std::any_of(content.begin(), content.end(),
                           [](const nlohmann::json& block) { return is_interrupt_marker(block); });
    } else {
      marker = is_interrupt_marker(content);
    }
    if (marker) return first_unmapped_interrupt(log_);
    return log_.find_user_message(content);
  }

  // The text of the compact summary that follows the boundary `uuid`.
  std::optional<std::string> compact_summary_after(std::size_t position, std::string_view uuid) const {
    for (std::size_t next = position + 1; next < order_.size(); ++next) {
      const JsonlRecord& record = *order_[next];
      if (record.kind() != RecordKind::user) continue;
      const MessageRecord& message = *record.message();
      const nlohmann::json& content = member_or_null(message.message, "content");
      if (message.is_compact_summary.value_or(false) && message.parent_uuid == uuid && content.is_string()) {
        return content.get<std::string>();
      }
    }
    return std::nullopt;
  }

  // Appends a record's events, after the rollback its attachment asked for,
  // with its identities, in one transaction; they name the last event.
  Result<void> append(std::optional<EventPayload::Rollback> rollback, std::vector<EventPayload> payloads,
                      std::optional<std::string> stream, std::optional<std::string_view> stamp,
                      const std::vector<std::string_view>& identities) {
    const bool main_chain = !stream;
    const std::size_t own = payloads.size();
    std::vector<PendingEvent> events;
    events.reserve(own + 1);
    if (rollback) events.push_back(PendingEvent{std::nullopt, *rollback});
    for (EventPayload& payload : payloads) events.push_back(PendingEvent{stream, std::move(payload)});
    TRY(auto stored, log_.append_mapped(EventBatch{std::move(events), std::nullopt, stamp}, identities));
    if (rollback) ++outcome_.rollbacks;
    outcome_.appended += own;
    if (main_chain) tip_seq_ = stored.back().seq;
    return support::success();
  }

  SessionLog& log_;
  const Subagents& subagents_;
  const bool live_;
  const ImportOptions& options_;
  GroupedCommits commits_;
  std::span<const JsonlRecord> records_;
  std::optional<std::string> tip_;
  std::int64_t tip_seq_ = 0;
  ImportSummary outcome_;
  std::vector<const JsonlRecord*> order_;
};

}  // namespace

Result<ImportSummary> import_records(SessionLog& log, std::span<const JsonlRecord> records,
                                     const Subagents& subagents, bool live, const ImportOptions& options) {
  return Importer(log, subagents, live, options).run(records);
}

}  // namespace session_log::import
