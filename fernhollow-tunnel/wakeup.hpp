#pragma once
// A wake-up for one waiting coroutine that is never lost: a notify before the
// wait makes the wait return at once. The waiter looks at its state again
// after every wake-up. Built on the watch cell.

#include <boost/asio/awaitable.hpp>

#include "support/watch.hpp"

namespace tunnel {

class Wakeup {
 public:
  void notify() { sender_.send_modify([](unsigned& n) { ++n; }); }
  // Cancellable: throws `operation_aborted` when its operation is cancelled.
  boost::asio::awaitable<void> wait() { co_await receiver_.changed(); }

 private:
  support::WatchSender<unsigned> sender_{0};
  support::WatchReceiver<unsigned> receiver_ = sender_.subscribe();
};

}  // namespace tunnel
