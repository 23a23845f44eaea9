/*
 * Implements the handle's event fan-out and the store functions that open a session database.
 * Committed events go straight to `broadcast`, while an import group's events wait in `grouped_`
 * until the group either commits (`broadcast_grouped`) or is dropped (`drop_grouped`). File and
 * scratch opens each build a pool and pass it to `from_pool`, which migrates it, makes the lookup
 * indexes and only then wraps the pool in a shared handle.
 */
#include "session-log/session_db.hpp"

#include "session-log/event_writer.hpp"
#include "session-log/schema.hpp"
#include "support/db/migrations.hpp"
#include "support/time_text.hpp"

namespace session_log {

using support::Result;

SessionLog::SessionLog(support::Uuid session_id, support::db::Pool pool,
                       const support::Clock& clock)
    : session_id_(session_id), pool_(std::move(pool)), clock_(&clock) {}

void SessionLog::broadcast(const std::vector<LogEvent>& events) {
  // Nobody listening: skip the copies; the channel would drop them anyway.
  if (events_.receiver_count() == 0) return;
  // `make_shared` copies each event once, and every receiver gets that same pointer.
  for (const LogEvent& event : events) events_.send(std::make_shared<const LogEvent>(event));
}

void SessionLog::hold_grouped(const std::vector<LogEvent>& events) {
  // Nobody listening now: a subscriber that comes later starts after them.
  if (events_.receiver_count() == 0) return;
  std::lock_guard lock(grouped_mutex_);
  grouped_.insert(grouped_.end(), events.begin(), events.end());
}

void SessionLog::broadcast_grouped() {
  std::vector<LogEvent> events;
  {
    std::lock_guard lock(grouped_mutex_);
    // The swap leaves `grouped_` empty for the next group and moves the held events out under the
    // lock. `broadcast` then runs after the lock is released, so sending never holds
    // `grouped_mutex_`.
    events.swap(grouped_);
  }
  broadcast(events);
}

void SessionLog::drop_grouped() {
  std::lock_guard lock(grouped_mutex_);
  grouped_.clear();
}

// Formats the clock's current system time as RFC 3339 text.
std::string SessionLog::now_text() const {
  return support::format_rfc3339(clock_->now_system());
}

namespace store {

// Delegates to `payload_text_for_store` and passes its result or failure through unchanged.
Result<std::string> payload_json(const EventPayload& payload) {
  return payload_text_for_store(payload);
}

Result<std::shared_ptr<SessionLog>> from_pool(support::db::Pool pool,
                                              const support::Uuid& session_id,
                                              const support::Clock& clock) {
  // Migrations run first. The lookup indexes are made afterwards on the migrated database, outside
  // the migrations, as the schema requires.
  TRY(support::db::migrate(pool, session_migrations()).context("failed to run migrations"));
  {
    // The block returns this connection to the pool before the pool moves into the handle. With
    // `open_scratch`'s single connection, every later acquire depends on it being free again.
    TRY(auto connection, pool.acquire().context("failed to create the log's lookup indexes"));
    TRY(ensure_lookup_indexes(*connection));
  }
  return std::make_shared<SessionLog>(session_id, std::move(pool), clock);
}

Result<std::shared_ptr<SessionLog>> connect_and_migrate(const support::Uuid& session_id,
                                                        const std::filesystem::path& path,
                                                        const support::Clock& clock) {
  support::db::PoolOptions options;
  options.connection = support::db::ConnectionOptions::file(path);
  TRY(auto pool, support::db::Pool::open(std::move(options))
                     .context("failed to open session db at " + path.string()));
  return from_pool(std::move(pool), session_id, clock);
}

Result<std::shared_ptr<SessionLog>> open_scratch(const support::Uuid& session_id,
                                                 const support::Clock& clock) {
  support::db::PoolOptions options;
  options.connection = support::db::ConnectionOptions::memory();
  // SQLite gives each connection to an in-memory database its own separate database, so a second
  // connection would open an empty, unmigrated one.
  options.max_connections = 1;
  options.idle_timeout.reset();  // closing the one connection would lose the database
  options.max_lifetime.reset();
  TRY(auto pool, support::db::Pool::open(std::move(options))
                     .context("failed to open a scratch session db"));
  return from_pool(std::move(pool), session_id, clock);
}

}  // namespace store
}  // namespace session_log
