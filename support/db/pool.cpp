#include "support/db/pool.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace support::db {

using SteadyClock = std::chrono::steady_clock;
using Time = Clock::MonotonicTime;

namespace detail {

struct PoolState;

// Connections taken out of the pool to be closed once the pool's lock is
// released (declare it before the lock). Only when they are closed do they
// stop counting as live: a waiter for a drained pool must not see the count
// fall while SQLite still holds the files.
struct Closing {
  explicit Closing(PoolState& state) : state(state) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing();
  PoolState& state;
  std::vector<Connection> list;
};

struct PoolState {
  struct Idle {
    Connection connection;
    Time opened_at;
    Time idle_since;
  };

  explicit PoolState(PoolOptions options) : options(std::move(options)) {}

  Time now() const { return options.clock->now_monotonic(); }

  bool expired(const Idle& entry, Time now) const {
    if (options.idle_timeout && now - entry.idle_since >= *options.idle_timeout) return true;
    return too_old(entry.opened_at, now);
  }
  bool too_old(Time opened_at, Time now) const {
    return options.max_lifetime && now - opened_at >= *options.max_lifetime;
  }

  // Moves the expired idle connections to `closing`, to be closed once the
  // lock is released. Must be called with the lock held.
  void take_expired(Time now, Closing& closing) {
    std::erase_if(idle, [&](Idle& entry) {
      if (!expired(entry, now)) return false;
      closing.list.push_back(std::move(entry.connection));
      --open;
      return true;
    });
  }

  const PoolOptions options;
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<Idle> idle;  // the most recently returned last: reused first, warm cache
  std::size_t open = 0;    // idle, in use, or being opened
  std::size_t live = 0;    // opened and not yet closed, whatever their slot
  std::condition_variable drained;  // `live` fell
  bool closed = false;     // `close` was called: nothing is handed out or kept
};

// Counts closed connections out of `live`, with the pool's lock not held.
void count_closed(PoolState& state, std::size_t closed) {
  if (closed == 0) return;
  {
    std::lock_guard lock(state.mutex);
    state.live -= closed;
  }
  state.drained.notify_all();
}

Closing::~Closing() {
  const std::size_t closed = list.size();
  list.clear();
  count_closed(state, closed);
}

}  // namespace detail

namespace {

// The pins of the calling thread: which pool hands out which connection.
struct Pinned {
  const detail::PoolState* pool;
  Connection* connection;
};
thread_local std::vector<Pinned> tls_pins;

Connection* pinned_on_this_thread(const detail::PoolState* pool) {
  for (const Pinned& pin : tls_pins) {
    if (pin.pool == pool) return pin.connection;
  }
  return nullptr;
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection connection,
                                   Time opened_at)
    : pool_(std::move(pool)), connection_(std::move(connection)), opened_at_(opened_at) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      connection_(std::move(other.connection_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      opened_at_(other.opened_at_) {
  other.connection_.reset();
}

PooledConnection::~PooledConnection() {
  if (!pool_ || !connection_) return;
  auto now = pool_->now();
  bool keep = !pool_->too_old(opened_at_, now);
  if (keep && connection_->in_transaction()) {
    // Its owner failed between BEGIN and the end of the transaction. The next
    // user must not find itself inside it, holding the write lock.
    (void)connection_->execute("ROLLBACK");
    keep = !connection_->in_transaction();
  }
  {
    std::lock_guard lock(pool_->mutex);
    keep = keep && !pool_->closed;
    if (keep) {
      pool_->idle.push_back({std::move(*connection_), opened_at_, now});
    } else {
      --pool_->open;
    }
  }
  pool_->freed.notify_one();
  connection_.reset();  // closes a discarded connection outside the lock
  if (!keep) detail::count_closed(*pool_, 1);
}

Result<Pool> Pool::open(PoolOptions options) {
  Pool pool(std::make_shared<detail::PoolState>(std::move(options)));
  TRY(pool.acquire());  // the first connection goes back to the pool as idle
  return pool;
}

PoolPin Pool::pin(PooledConnection& connection) {
  tls_pins.push_back(Pinned{state_.get(), &*connection});
  return PoolPin(state_.get());
}

PoolPin::~PoolPin() {
  if (state_ == nullptr) return;
  std::erase_if(tls_pins, [&](const Pinned& pin) { return pin.pool == state_; });
}

Result<PooledConnection> Pool::acquire() {
  if (Connection* pinned = pinned_on_this_thread(state_.get())) return PooledConnection(*pinned);
  auto& state = *state_;
  // A real wait, whatever clock tells the connections' ages.
  auto deadline = SteadyClock::now() + state.options.acquire_timeout;
  detail::Closing closing(state);  // closed when this function returns, outside the lock
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (state.closed) return failure("the database is closed");
    state.take_expired(state.now(), closing);
    if (!state.idle.empty()) {
      auto entry = std::move(state.idle.back());
      state.idle.pop_back();
      lock.unlock();
      return PooledConnection(state_, std::move(entry.connection), entry.opened_at);
    }
    if (state.open < state.options.max_connections) {
      ++state.open;
      ++state.live;
      lock.unlock();
      auto connection = Connection::open(state.options.connection);
      if (!connection) {
        lock.lock();
        --state.open;
        --state.live;
        lock.unlock();
        state.freed.notify_one();
        state.drained.notify_all();
        return failure(std::move(connection).assume_error());
      }
      return PooledConnection(state_, std::move(connection).value(), state.now());
    }
    if (state.freed.wait_until(lock, deadline) == std::cv_status::timeout && state.idle.empty() &&
        state.open >= state.options.max_connections) {
      return failure("no database connection became free within " +
                     duration_text(state.options.acquire_timeout) + " (all " +
                     std::to_string(state.options.max_connections) + " in use)");
    }
  }
}

void Pool::close_expired() {
  detail::Closing closing(*state_);
  std::lock_guard lock(state_->mutex);
  state_->take_expired(state_->now(), closing);
  // `closing` ends after the lock is released: it was declared first.
}

void Pool::close() {
  detail::Closing closing(*state_);
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& entry : state_->idle) closing.list.push_back(std::move(entry.connection));
    state_->open -= state_->idle.size();
    state_->idle.clear();
  }
  // Waiters for a free connection learn that none will come.
  state_->freed.notify_all();
}

bool Pool::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->drained.wait_for(lock, limit,
                                  [&] { return state_->closed && state_->live == 0; });
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

}  // namespace support::db
