#pragma once
// A pool of connections to one database.
//
// Connections are opened on demand up to the limit (4 by default; the file's
// single writer makes more of no use), except the first, which `open` makes at
// once so that a bad path or a damaged file is reported there and not by the
// first query. `acquire` blocks while all connections are in use, up to the
// acquire time-out; callers run on the blocking thread pool, never on I/O
// threads.
//
// A connection that comes back inside a transaction (its owner failed before
// COMMIT or ROLLBACK) is rolled back before anyone else gets it, and closed if
// that fails. Connections idle longer than the idle time-out, or older than the
// lifetime, are closed when the pool next looks at them (on `acquire`, on
// return, or on `close_expired`), not by a timer of their own. Their ages are
// read from the pool's clock; the acquire time-out is a real wait.
//
// The pool is a shared handle: copies refer to the same connections, which
// close when the last copy and the last acquired connection are gone.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "support/clock.hpp"
#include "support/db/connection.hpp"
#include "support/error.hpp"

namespace support::db {

inline constexpr std::size_t kDefaultMaxConnections = 4;
inline constexpr std::chrono::milliseconds kDefaultAcquireTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kDefaultMaxLifetime = std::chrono::seconds(1800);

struct PoolOptions {
  ConnectionOptions connection;
  std::size_t max_connections = kDefaultMaxConnections;
  std::chrono::milliseconds acquire_timeout = kDefaultAcquireTimeout;
  // Unset: never closed for that reason (an in-memory database would be lost).
  std::optional<std::chrono::milliseconds> idle_timeout = kDefaultIdleTimeout;
  std::optional<std::chrono::milliseconds> max_lifetime = kDefaultMaxLifetime;
  // Tells connection ages (its monotonic reading); must outlive the pool.
  const Clock* clock = &real_clock();
};

namespace detail {
struct PoolState;
}

class Pool;

// A connection taken from a pool; it goes back when this object ends. One
// handed out while a pin holds it (`Pool::pin`) is only borrowed: it stays
// with the pin's owner.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() { return borrowed_ != nullptr ? *borrowed_ : *connection_; }
  Connection* operator->() { return &**this; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection connection,
                   std::chrono::steady_clock::time_point opened_at);
  explicit PooledConnection(Connection& borrowed) : borrowed_(&borrowed) {}

  std::shared_ptr<detail::PoolState> pool_;
  std::optional<Connection> connection_;
  Connection* borrowed_ = nullptr;
  std::chrono::steady_clock::time_point opened_at_;
};

class PoolPin;

class Pool {
 public:
  // Builds the pool and opens its first connection.
  static Result<Pool> open(PoolOptions options);

  // A free connection: an idle one, a new one while under the limit, or the
  // next one returned, waiting at most the acquire time-out.
  Result<PooledConnection> acquire();

  // Makes every `acquire` of this pool on the calling thread hand out
  // `connection` (one of this pool's), borrowed, until the pin ends: a unit
  // of work whose steps each acquire a connection then runs them all on one
  // connection and inside its one transaction, and sees its own uncommitted
  // writes. Other threads are not affected. A thread holds at most one pin
  // of a pool; `connection` must outlive the pin.
  [[nodiscard]] PoolPin pin(PooledConnection& connection);
  // Closes idle connections past the idle time-out or the lifetime.
  void close_expired();

  // Closes every idle connection and every connection in use as it comes
  // back; from now on `acquire` fails with "the database is closed". For a
  // database whose files are about to be removed while handles to it may
  // still be held elsewhere.
  void close();

  // Waits until the pool is closed and every connection it opened, those in
  // use at the close included, has been closed: then SQLite holds none of
  // the database's files open, and removing them cannot race its own
  // clean-up. False when `limit` passed first. Blocks: call it off the I/O
  // threads.
  bool wait_closed(std::chrono::milliseconds limit);

  // Connections open now, idle or in use.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
};

// Ends the pin of `Pool::pin` when it ends.
class PoolPin {
 public:
  PoolPin(PoolPin&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  PoolPin& operator=(PoolPin&&) = delete;
  ~PoolPin();

 private:
  friend class Pool;
  explicit PoolPin(const detail::PoolState* state) : state_(state) {}
  const detail::PoolState* state_;
};

}  // namespace support::db
