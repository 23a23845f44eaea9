#pragma once
// Where coroutines wait for the state of a broadcast channel or a watch cell
// to change (internal to those two).
//
// The owner guards its state with `mutex`, the same lock the wake list uses.
// A waiter looks at the state and reads `epoch()` under that lock, and when the
// state has nothing for it, waits for the epoch to move on. Every change bumps
// the epoch under the lock, so no wake-up can slip in between the look and the
// wait: a waiter that parks late finds the epoch moved and returns at once.
// Waking is a broadcast; each woken coroutine looks at the state again.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

namespace support::detail {

class WakeList {
 public:
  WakeList();
  ~WakeList();
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // Guards the owner's state as well as the waiters.
  std::mutex mutex;

  // How many times the state changed. Read under `mutex`.
  std::uint64_t epoch() const { return epoch_; }

  // Records a change, releases `lock` (which holds `mutex`) and then wakes
  // every waiter: each one's continuation is posted to its own executor.
  void notify_and_unlock(std::unique_lock<std::mutex>& lock);

  // Waits until the epoch differs from `seen`. Cancellable through the
  // coroutine's cancellation slot: it then throws `operation_aborted`, also
  // when the wake-up and the cancel cross, so that a caller that was cancelled
  // never goes on to consume what woke it.
  static boost::asio::awaitable<void> wait(std::shared_ptr<WakeList> self, std::uint64_t seen);

 private:
  struct Parked;
  std::unique_ptr<Parked> parked_;
  std::uint64_t epoch_ = 0;
};

}  // namespace support::detail
