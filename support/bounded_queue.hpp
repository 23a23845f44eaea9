#pragma once
// A bounded queue between one producer task and one consumer task, each of
// which can close its own end.
//
// The producer waits for room when the queue is full; that wait is what slows
// a child that writes faster than the daemon consumes. Closing the sending end
// lets the consumer take what is already queued and then tells it the queue is
// finished; closing the receiving end drops what is queued and makes every
// later send fail, so the producer learns that nobody listens any more.
//
// Thread-safe; waiters are woken by posting to their own executors. Both waits
// are cancellable (they then throw `operation_aborted`) and a cancelled wait
// neither takes nor adds a value.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/wake_list.hpp"

namespace support {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room and queues `value`. False (and `value` dropped) once the
  // receiving end has been closed.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      std::unique_lock lock(wake_->mutex);
      if (receiver_closed_) co_return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        wake_->notify_and_unlock(lock);
        co_return true;
      }
      const auto epoch = wake_->epoch();
      lock.unlock();
      co_await support::detail::WakeList::wait(wake_, epoch);
    }
  }

  // Queues `value` only if there is room now, without waiting. `value` is
  // moved from only when it was queued; otherwise the caller still holds it.
  enum class TrySend { sent, full, closed };
  TrySend try_send(T& value) {
    std::unique_lock lock(wake_->mutex);
    if (receiver_closed_) return TrySend::closed;
    if (items_.size() >= capacity_) return TrySend::full;
    items_.push_back(std::move(value));
    wake_->notify_and_unlock(lock);
    return TrySend::sent;
  }

  // The oldest queued value; nullopt once the sending end has been closed and
  // the queue is empty, or once the receiving end has been closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::unique_lock lock(wake_->mutex);
      if (receiver_closed_) co_return std::nullopt;
      if (!items_.empty()) {
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        wake_->notify_and_unlock(lock);  // a full queue has room again
        co_return out;
      }
      if (sender_closed_) co_return std::nullopt;
      const auto epoch = wake_->epoch();
      lock.unlock();
      co_await support::detail::WakeList::wait(wake_, epoch);
    }
  }

  void close_sending() {
    std::unique_lock lock(wake_->mutex);
    sender_closed_ = true;
    wake_->notify_and_unlock(lock);
  }

  void close_receiving() {
    std::deque<T> dropped;  // destroyed outside the lock
    std::unique_lock lock(wake_->mutex);
    receiver_closed_ = true;
    dropped.swap(items_);
    wake_->notify_and_unlock(lock);
  }

  std::size_t size() const {
    std::lock_guard lock(wake_->mutex);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  std::shared_ptr<support::detail::WakeList> wake_ = std::make_shared<support::detail::WakeList>();
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace support
