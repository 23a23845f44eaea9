// Appending events: one transaction per batch, seqs from the database, and a
// broadcast of the committed events after the commit and only then.
#include "session-log/event_writer.hpp"
#include "session-log/schema.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"

#include "support/db/transaction.hpp"
#include "support/time_text.hpp"

namespace session_log {

using support::Result;
using support::db::Transaction;

namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO events (stream, event_type, payload, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";
// Room for the text of a plain message from the start, so that the buffer is
// not grown step by step for the first row of every batch.
constexpr std::size_t kTypicalPayloadBytes = 512;
constexpr std::string_view kMapIdentity = "INSERT OR REPLACE INTO jsonl_map (uuid, seq) VALUES (?1, ?2)";

// Links the tool uses an appended event carries (lookup_index.cpp); true
// when it had any.
Result<bool> link_event(support::db::Connection& connection, const EventPayload& payload,
                        std::int64_t seq, std::unordered_set<std::string>& ids) {
  if (const auto* result = payload.get_if<EventPayload::ToolResult>()) {
    TRY(store::link_tool_use(connection, result->tool_use_id, payload.tag(), seq));
    return true;
  }
  const auto* message = payload.get_if<EventPayload::AssistantMessage>();
  if (message == nullptr) return false;
  ids.clear();
  transcript::collect_tool_use_ids(message->content, ids);
  for (const std::string& id : ids) {
    TRY(store::link_tool_use(connection, id, payload.tag(), seq));
  }
  return !ids.empty();
}

}  // namespace

Result<std::vector<LogEvent>> SessionLog::append_batch(EventBatch batch) {
  return append_mapped(std::move(batch), {});
}

Result<std::vector<LogEvent>> SessionLog::append_mapped(EventBatch batch,
                                                        const std::vector<std::string_view>& identities) {
  // A foreign stamp that does not read is no error: the events get the time
  // of their insert instead.
  std::optional<std::string> stamp;
  if (batch.created_at) {
    if (auto normalized = support::normalize_rfc3339(*batch.created_at)) {
      stamp = std::move(normalized).value();
    }
  }
  if (batch.events.empty()) {
    if (batch.jsonl_uuid || !identities.empty()) {
      return support::failure("cannot map a jsonl identity without an event");
    }
    return std::vector<LogEvent>{};
  }

  TRY(auto connection, pool_.acquire().context("failed to begin event batch"));
  // A connection that is inside a transaction already is an import group's
  // (import_group.hpp): the batch becomes part of it, and its events are
  // sent when the group commits.
  const bool grouped = connection->in_transaction();
  std::optional<Transaction> transaction;
  if (!grouped) {
    // Deferred: the write lock is taken at the first insert. Nothing is read
    // before it, so no stale snapshot can make the insert fail.
    TRY(auto begun, Transaction::begin(*connection).context("failed to begin event batch"));
    transaction.emplace(std::move(begun));
  }
  std::vector<LogEvent> stored;
  stored.reserve(batch.events.size());
  std::unordered_set<std::string> ids;
  bool linked = false;
  {
    // One statement and one text buffer for the whole batch; the row's texts
    // are bound where they lie, every parameter is bound again for each row,
    // and the statement's end clears the last row's bindings.
    TRY(auto insert, connection->prepare(kInsertEvent).context("failed to append event batch"));
    std::string text;
    text.reserve(kTypicalPayloadBytes);
    for (PendingEvent& pending : batch.events) {
      std::string created_at = stamp ? *stamp : now_text();
      text.clear();
      TRY(write_payload_for_store(text, pending.payload));
      TRY(insert.bind_all_borrowed(pending.stream, pending.payload.tag(), text, created_at)
              .context("failed to append event batch"));
      auto inserted = insert.run();
      insert.rewind();
      TRY(std::move(inserted).context("failed to append event batch"));
      const std::int64_t seq = connection->last_insert_rowid();
      TRY(const bool links, link_event(*connection, pending.payload, seq, ids)
                                .context("failed to append event batch"));
      linked |= links;
      stored.push_back(LogEvent{seq, std::move(pending.stream), std::move(created_at),
                                std::move(pending.payload)});
    }
  }
  // Only a batch that writes links moves the mark, so a batch of plain
  // messages writes nothing but its events; an open links at most the plain
  // messages since the last mark again, and finds nothing to add.
  if (linked) {
    TRY(store::mark_linked_to(*connection, stored.back().seq).context("failed to append event batch"));
  }
  if (batch.jsonl_uuid) {
    TRY(connection->execute(kMapIdentity, *batch.jsonl_uuid, stored.back().seq)
            .context("failed to map final event in batch"));
  }
  for (std::string_view identity : identities) {
    TRY(connection->execute(kMapIdentity, identity, stored.back().seq)
            .context("failed to record jsonl uuid mapping"));
  }
  if (grouped) {
    hold_grouped(stored);
    return stored;
  }
  TRY(transaction->commit().context("failed to commit event batch"));
  broadcast(stored);
  return stored;
}

Result<std::vector<LogEvent>> SessionLog::append_events(std::vector<PendingEvent> events,
                                                        std::optional<std::string_view> jsonl_uuid) {
  return append_batch(EventBatch{std::move(events), jsonl_uuid, std::nullopt});
}

namespace {

Result<LogEvent> single(Result<std::vector<LogEvent>> appended) {
  TRY(auto events, std::move(appended));
  if (events.empty()) return support::failure("single-event append returned no event");
  return std::move(events.back());
}

std::vector<PendingEvent> one(std::optional<std::string> stream, EventPayload payload) {
  std::vector<PendingEvent> events;
  events.push_back(PendingEvent{std::move(stream), std::move(payload)});
  return events;
}

}  // namespace

Result<LogEvent> SessionLog::append(std::optional<std::string> stream, EventPayload payload) {
  return single(append_events(one(std::move(stream), std::move(payload)), std::nullopt));
}

Result<LogEvent> SessionLog::append_imported(std::optional<std::string> stream,
                                             EventPayload payload,
                                             std::optional<std::string_view> created_at) {
  return single(
      append_batch(EventBatch{one(std::move(stream), std::move(payload)), std::nullopt, created_at}));
}

}  // namespace session_log
