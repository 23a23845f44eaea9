#pragma once
// Broadcast channel: every receiver gets every value sent after it subscribed,
// from a bounded ring that the senders never wait on.
//
// Design: the channel keeps the last `capacity` values in a ring, each tagged
// with its position in the stream and with how many receivers have yet to
// read it. A receiver is a position in that stream. Reading copies the value
// out, and the last reader moves it out and frees the slot, so a drained ring
// holds nothing. A send that finds the slot still occupied overwrites it: a
// receiver that falls `capacity` values behind loses the oldest ones, and its
// next read reports how many it missed and resumes from the oldest value still
// in the ring. Senders therefore never wait, which is what lets the session
// log broadcast right after a commit without a slow client stalling it.
//
// A value sent while nobody is subscribed is dropped, and a receiver only sees
// values sent after it subscribed. The channel closes when the last sender goes;
// receivers still get everything buffered for them first.
//
// Thread-safe: senders and receivers may live on any threads and strands. One
// mutex guards the ring; values are copied under it, so keep `T` cheap to copy
// or wrap it in a shared pointer. A waiting receiver is woken by posting to its
// own executor, never inline under the lock.
//
// Each receiver is used by one coroutine at a time.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/wake_list.hpp"

namespace support {

enum class RecvStatus {
  value,   // a value arrived
  lagged,  // the receiver fell behind; `missed()` values are gone
  closed,  // every sender is gone and everything buffered was delivered
  empty,   // (try_recv only) nothing to read yet
};

// What a receive produced: a value or one of the conditions above.
template <class T>
class Received {
 public:
  Received() = default;  // closed

  static Received of(T value) {
    Received r(RecvStatus::value);
    r.value_.emplace(std::move(value));
    return r;
  }
  static Received lagged(std::uint64_t missed) {
    Received r(RecvStatus::lagged);
    r.missed_ = missed;
    return r;
  }
  static Received closed() { return Received(RecvStatus::closed); }
  static Received empty() { return Received(RecvStatus::empty); }

  RecvStatus status() const { return status_; }
  bool has_value() const { return status_ == RecvStatus::value; }
  bool is_lagged() const { return status_ == RecvStatus::lagged; }
  bool is_closed() const { return status_ == RecvStatus::closed; }
  bool is_empty() const { return status_ == RecvStatus::empty; }

  // The value; only when `has_value()`.
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // How many values the receiver lost; only when `is_lagged()`.
  std::uint64_t missed() const { return missed_; }

 private:
  explicit Received(RecvStatus status) : status_(status) {}

  RecvStatus status_ = RecvStatus::closed;
  std::optional<T> value_;
  std::uint64_t missed_ = 0;
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  struct Slot {
    std::uint64_t pos = 0;   // stream position of `value`
    std::size_t unread = 0;  // receivers that still have to read it
    std::optional<T> value;
  };

  // Shared with waiting receivers; its mutex guards every field below.
  std::shared_ptr<WakeList> wake = std::make_shared<WakeList>();
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  Slot& slot(std::uint64_t pos) { return ring[pos % ring.size()]; }
};

}  // namespace detail

// The sending side. Copies are further senders of the same channel; the
// channel closes when the last one is destroyed.
template <class T>
class BroadcastSender {
 public:
  // A channel that keeps at most `capacity` values (at least 1) for slow
  // receivers, with no receiver yet.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    assert(capacity > 0);
  }

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->wake->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Hands `value` to every current receiver without waiting. Returns how many
  // receivers there were; with none, `value` is dropped.
  std::size_t send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::unique_lock lock(state_->wake->mutex);
    const std::size_t receivers = state_->receivers;
    if (receivers == 0) return 0;
    auto& slot = state_->slot(state_->tail);
    overwritten = std::move(slot.value);
    slot.pos = state_->tail;
    slot.unread = receivers;
    slot.value.emplace(std::move(value));
    ++state_->tail;
    state_->wake->notify_and_unlock(lock);
    return receivers;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->wake->mutex);
    return state_->receivers;
  }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->wake->mutex);
    if (--state_->senders > 0) return;
    state_->closed = true;
    state_->wake->notify_and_unlock(lock);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// The receiving side: a position in the channel's stream of values.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value without waiting: a value, `lagged`, `closed` or `empty`.
  Received<T> try_recv() {
    std::uint64_t epoch;
    return take(epoch);
  }

  // The next value, waiting for one if need be: a value, `lagged` or `closed`.
  // Cancellable (e.g. raced against a timer with `||`): it then throws
  // `operation_aborted` and consumes nothing.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      std::uint64_t epoch;
      Received<T> got = take(epoch);
      if (!got.is_empty()) co_return got;
      co_await detail::WakeList::wait(state_->wake, epoch);
    }
  }

 private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->wake->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  // One step of reading; reports the wake epoch it looked at.
  Received<T> take(std::uint64_t& epoch) {
    std::optional<T> freed;  // destroyed after the lock is released
    std::lock_guard lock(state_->wake->mutex);
    auto& s = *state_;
    epoch = s.wake->epoch();
    if (next_ == s.tail) return s.closed ? Received<T>::closed() : Received<T>::empty();
    if (const std::uint64_t oldest = s.oldest(); next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Received<T>::lagged(missed);
    }
    auto& slot = s.slot(next_++);
    assert(slot.value && slot.unread > 0);
    if (--slot.unread > 0) return Received<T>::of(*slot.value);
    freed.swap(slot.value);
    return Received<T>::of(std::move(*freed));
  }

  // Gives up this receiver's claim on the values it has not read.
  void release() {
    if (!state_) return;
    std::vector<std::optional<T>> freed;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->wake->mutex);
      auto& s = *state_;
      for (std::uint64_t pos = std::max(next_, s.oldest()); pos < s.tail; ++pos) {
        auto& slot = s.slot(pos);
        if (--slot.unread == 0) freed.push_back(std::exchange(slot.value, std::nullopt));
      }
      --s.receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // position of the next value to read
};

}  // namespace support
