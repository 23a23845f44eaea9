#include "support/wake_list.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/parked_op.hpp"

namespace support::detail {

namespace asio = boost::asio;

struct WakeList::Parked {
  explicit Parked(std::mutex& mutex) : mutex(mutex) {}

  std::mutex& mutex;  // the wake list's
  ParkedQueue<> queue;
};

WakeList::WakeList() : parked_(std::make_unique<Parked>(mutex)) {}

WakeList::~WakeList() = default;

void WakeList::notify_and_unlock(std::unique_lock<std::mutex>& lock) {
  ++epoch_;
  // Nobody parked, the common case of a busy channel: taking the queue would
  // still build (allocate) an empty one in its place.
  if (parked_->queue.empty()) {
    lock.unlock();
    return;
  }
  auto woken = parked_->queue.take_all();
  lock.unlock();
  complete_all(std::move(woken), boost::system::error_code());
}

asio::awaitable<void> WakeList::wait(std::shared_ptr<WakeList> self, std::uint64_t seen) {
  // The cancel handler must keep the whole owner alive, not just the queue.
  std::shared_ptr<Parked> parked(self, self->parked_.get());
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        std::unique_lock lock(self->mutex);
        if (self->epoch_ != seen) {
          lock.unlock();
          asio::post(asio::append(std::move(handler), boost::system::error_code()));
          return;
        }
        park(parked, &Parked::queue, std::move(handler));
      },
      asio::use_awaitable);
  // A wake-up and a cancel can cross: the wake-up was already posted when the
  // cancel came. Report the cancel, unless the coroutine asked not to be told.
  if (co_await asio::this_coro::throw_if_cancelled()) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted, "wait");
    }
  }
}

}  // namespace support::detail
