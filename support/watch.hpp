#pragma once
// Watch cell: one latest value and a notification when it changes.
//
// One sender writes; any number of receivers read. The cell keeps only the
// newest value and a version counter. Each receiver remembers the version it
// last saw, so several sends while it was busy wake it once, and it then reads
// the newest value: receivers care about the current state (the shutdown flag,
// a log's generation), not every step on the way. A receiver created by
// `subscribe()` or copied from another starts out having seen what its source
// saw. When the sender is destroyed the cell closes; a receiver still learns of
// a value it has not seen before it is told the cell is closed.
//
// Thread-safe; a waiting receiver is woken by posting to its own executor,
// never inline under the cell's lock. Values are copied under the lock, so
// keep `T` small.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/wake_list.hpp"

namespace support {

enum class WatchStatus {
  changed,  // a value this receiver has not seen is in the cell
  closed,   // the sender is gone and this receiver has seen the last value
};

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // Shared with waiting receivers; its mutex guards every field below.
  std::shared_ptr<WakeList> wake = std::make_shared<WakeList>();
  T value;
  std::uint64_t version = 0;  // bumped by every send
  std::size_t receivers = 0;
  bool closed = false;
};

}  // namespace detail

// The writing side; the cell closes when it is destroyed.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers. Returns how many there are;
  // the value is stored even with none, for later subscribers to borrow.
  std::size_t send(T value) {
    std::unique_lock lock(state_->wake->mutex);
    std::swap(state_->value, value);  // the old value is destroyed unlocked
    ++state_->version;
    const std::size_t receivers = state_->receivers;
    state_->wake->notify_and_unlock(lock);
    return receivers;
  }

  // Changes the value in place with `modify(T&)` and wakes the receivers.
  template <class Modify>
  void send_modify(Modify&& modify) {
    std::unique_lock lock(state_->wake->mutex);
    std::forward<Modify>(modify)(state_->value);
    ++state_->version;
    state_->wake->notify_and_unlock(lock);
  }

  // Calls `modify(T&)`, which returns whether it changed the value; only then
  // are the receivers woken. Returns what `modify` returned.
  template <class Modify>
  bool send_if_modified(Modify&& modify) {
    std::unique_lock lock(state_->wake->mutex);
    if (!std::forward<Modify>(modify)(state_->value)) return false;
    ++state_->version;
    state_->wake->notify_and_unlock(lock);
    return true;
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->wake->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->wake->mutex);
    return state_->receivers;
  }

 private:
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->wake->mutex);
    state_->closed = true;
    state_->wake->notify_and_unlock(lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// The reading side. Each receiver is used by one coroutine at a time; copy it
// to hand it to another.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->wake->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->wake->mutex);
    --state_->receivers;
  }

  // A copy of the current value; does not count it as seen.
  T borrow() const {
    std::lock_guard lock(state_->wake->mutex);
    return state_->value;
  }

  // A copy of the current value, which counts as seen from now on.
  T borrow_and_update() {
    std::lock_guard lock(state_->wake->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether the cell holds a value this receiver has not seen.
  bool has_changed() const {
    std::lock_guard lock(state_->wake->mutex);
    return state_->version != seen_;
  }

  // Whether the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->wake->mutex);
    return state_->closed;
  }

  // Waits for a value newer than the last one this receiver saw, and counts
  // the newest as seen (read it with `borrow()`). Returns at once if there is
  // one already. Cancellable: it then throws `operation_aborted` and leaves the
  // receiver as it was.
  boost::asio::awaitable<WatchStatus> changed() {
    for (;;) {
      std::uint64_t epoch;
      if (auto status = poll(epoch)) co_return *status;
      co_await detail::WakeList::wait(state_->wake, epoch);
    }
  }

  // Waits until the value satisfies `pred(const T&)`, looking at the current
  // value first, and returns that value; `nullopt` when the cell closed first.
  // Name a predicate that captures by value before awaiting (see blocking.hpp
  // on GCC 12 and lambda temporaries).
  template <class Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      T current = borrow_and_update();
      if (pred(std::as_const(current))) co_return std::optional<T>(std::move(current));
      if (co_await changed() == WatchStatus::closed) co_return std::nullopt;
    }
  }

 private:
  friend class WatchSender<T>;

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->wake->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }

  // A status when there is one to report; else the wake epoch to wait past.
  std::optional<WatchStatus> poll(std::uint64_t& epoch) {
    std::lock_guard lock(state_->wake->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return WatchStatus::changed;
    }
    if (state_->closed) return WatchStatus::closed;
    epoch = state_->wake->epoch();
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;  // version this receiver last saw
};

}  // namespace support
