#pragma once
// An asynchronous mutex that hands the lock out strictly in arrival order.
//
// `co_await mutex.lock()` suspends the coroutine (never the thread) until the
// lock is its, and returns a guard that unlocks when it goes. Unlocking with
// waiters queued passes the lock straight to the oldest one: the lock never
// looks free in between, so a newcomer cannot overtake the queue. The handover
// is posted to the waiter's own executor, so waiters on different strands and
// threads take turns safely.
//
// A waiter cancelled while queued (say, raced against a timer with `||`)
// leaves the queue and is never handed the lock. When the cancel crosses a
// handover already under way, the guard still travels to the cancelled
// coroutine and is dropped there, which unlocks again: the lock is never lost.
//
// Destroying the mutex ends every queued wait with `operation_aborted`;
// guards that outlive the mutex stay valid and unlock harmlessly.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace support {

namespace detail {
struct AsyncMutexState;
}

class AsyncMutex {
 public:
  // Proof of holding the lock; unlocks when destroyed. An empty guard holds
  // nothing (a failed `try_lock`, a moved-from guard).
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    // Unlocks early; the guard is empty afterwards.
    void unlock();

   private:
    friend class AsyncMutex;
    friend struct detail::AsyncMutexState;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock, behind every earlier waiter. Throws
  // `operation_aborted` when cancelled while queued.
  boost::asio::awaitable<Guard> lock();

  // The lock if it is free and nobody is queued for it; else an empty guard.
  Guard try_lock();

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace support
