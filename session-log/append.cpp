// Appending events: one transaction per batch, seqs from the database, and a
// broadcast of the committed events after the commit and only then.
#include "session-log/session_db.hpp"

#include "support/db/transaction.hpp"
#include "support/time_text.hpp"

namespace session_log {

using support::Result;
using support::db::Transaction;

namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO events (stream, event_type, payload, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kMapIdentity = "INSERT OR REPLACE INTO jsonl_map (uuid, seq) VALUES (?1, ?2)";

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
  // Deferred: the write lock is taken at the first insert. Nothing is read
  // before it, so no stale snapshot can make the insert fail.
  TRY(auto transaction, Transaction::begin(*connection).context("failed to begin event batch"));
  std::vector<LogEvent> stored;
  stored.reserve(batch.events.size());
  for (PendingEvent& pending : batch.events) {
    std::string created_at = stamp ? *stamp : now_text();
    TRY(auto text, store::payload_json(pending.payload));
    TRY(connection->execute(kInsertEvent, pending.stream, pending.payload.tag(), text, created_at)
            .context("failed to append event batch"));
    stored.push_back(LogEvent{connection->last_insert_rowid(), std::move(pending.stream),
                              std::move(created_at), std::move(pending.payload)});
  }
  if (batch.jsonl_uuid) {
    TRY(connection->execute(kMapIdentity, *batch.jsonl_uuid, stored.back().seq)
            .context("failed to map final event in batch"));
  }
  for (std::string_view identity : identities) {
    TRY(connection->execute(kMapIdentity, identity, stored.back().seq)
            .context("failed to record jsonl uuid mapping"));
  }
  TRY(transaction.commit().context("failed to commit event batch"));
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
