#pragma once
// A slot that receives at most one value, and one task that waits for it.
//
// Whoever fills the slot does not wait; whoever waits learns either the value
// or that the slot was closed without one (its filler went away). The first
// of `set` and `close` decides; later calls do nothing.
//
// Thread-safe. The wait is cancellable (it then throws `operation_aborted`);
// a value set after the waiter gave up is simply dropped with the slot.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/wake_list.hpp"

namespace support {

template <class T>
class OneShot {
 public:
  // Fills the slot; false when it was already filled or closed.
  bool set(T value) {
    std::unique_lock lock(wake_->mutex);
    if (done_) return false;
    value_.emplace(std::move(value));
    done_ = true;
    wake_->notify_and_unlock(lock);
    return true;
  }

  // Closes the slot without a value, unless it was already filled.
  void close() {
    std::unique_lock lock(wake_->mutex);
    if (done_) return;
    done_ = true;
    wake_->notify_and_unlock(lock);
  }

  // Waits until the slot is filled or closed; the value, or nullopt.
  boost::asio::awaitable<std::optional<T>> wait() {
    for (;;) {
      std::unique_lock lock(wake_->mutex);
      if (done_) co_return std::move(value_);
      const auto epoch = wake_->epoch();
      lock.unlock();
      co_await support::detail::WakeList::wait(wake_, epoch);
    }
  }

 private:
  std::shared_ptr<support::detail::WakeList> wake_ = std::make_shared<support::detail::WakeList>();
  std::optional<T> value_;
  bool done_ = false;
};

}  // namespace support
