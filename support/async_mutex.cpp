/*
 * An asynchronous mutex whose state lives in a shared block guarded by a `std::mutex`, so a
 * `Guard` can outlive the `AsyncMutex` itself. `try_lock` takes a free lock at once; `lock()`
 * otherwise parks its completion handler in a queue. Releasing a `Guard` hands the lock straight
 * to the oldest waiter without clearing `locked`, so a newcomer cannot slip in between. Destroying
 * the mutex completes every waiter still parked with `operation_aborted`.
 */
#include "support/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "support/parked_op.hpp"

namespace support {

namespace asio = boost::asio;
using Guard = AsyncMutex::Guard;

namespace detail {

struct AsyncMutexState {
  std::mutex mutex;
  bool locked = false;  // true also while a handover is on its way to a waiter
  ParkedQueue<Guard> waiters;

  static Guard adopt(std::shared_ptr<AsyncMutexState> state) { return Guard(std::move(state)); }

  static void release(std::shared_ptr<AsyncMutexState> state) {
    typename ParkedQueue<Guard>::Op next;
    {
      std::lock_guard lock(state->mutex);
      // The waiter is taken under the `std::mutex` but completed only after it is released.
      next = state->waiters.take_front();
      if (!next) state->locked = false;
    }
    // The lock stays taken and goes to the oldest waiter.
    if (next) next->complete(boost::system::error_code(), adopt(std::move(state)));
  }
};

}  // namespace detail

// Assigning over a held guard first releases its lock, which may pass it on to a waiter.
Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Guard::unlock() {
  if (state_) detail::AsyncMutexState::release(std::move(state_));
  state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() {
  std::deque<detail::ParkedQueue<Guard>::Op> waiters;
  {
    std::lock_guard lock(state_->mutex);
    waiters = state_->waiters.take_all();
  }
  // Waiters are taken out under the `std::mutex` and failed outside it.
  detail::complete_all(std::move(waiters), asio::error::operation_aborted);
}

Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // An empty `Guard` means failure; during a handover `locked` stays true, so `try_lock` fails
  // then too.
  if (state_->locked) return Guard();
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<Guard> AsyncMutex::lock() {
  Guard guard = try_lock();
  if (guard) co_return std::move(guard);
  // The initiation captures nothing that needs destroying: GCC 12 can destroy
  // a lambda temporary in a co_await operand twice.
  guard = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(boost::system::error_code, Guard)>(
      [this](auto handler) {
        // Checked again under the `std::mutex`: the lock may have been released since `try_lock`
        // failed.
        const auto& state = state_;
        std::unique_lock lock(state->mutex);
        if (!state->locked) {
          state->locked = true;
          lock.unlock();
          // Posted rather than called, so the completion does not run inside the initiating call.
          asio::post(asio::append(std::move(handler), boost::system::error_code(), Guard(state)));
          return;
        }
        detail::park(state, &detail::AsyncMutexState::waiters, std::move(handler));
      },
      asio::use_awaitable);
  co_return std::move(guard);
}

}  // namespace support
