#pragma once
// Parked asynchronous operations: the one piece of machinery under the watch
// cell's and broadcast channel's wake list and the async mutex's queue.
//
// An operation that cannot complete yet is parked: its completion handler is
// moved into a heap node that sits in its owner's queue, and the owner keeps a
// tracked-work guard on the handler's executor, as Asio's own I/O objects do,
// so that `io_context::run` does not return while somebody is still waiting.
// Completion is always posted to the handler's own executor (for a coroutine,
// the strand it runs on) and never runs inline, so nobody's continuation ever
// runs under the owner's lock or on the thread of whoever woke it.
//
// Cancellation: parking installs a handler in the operation's cancellation
// slot. It holds only a weak reference to the owner and the node's id (not a
// pointer to the node), so a cancel that comes after the node was completed or
// after the owner was destroyed finds nothing and does nothing. A cancel that
// finds the node still queued removes it and completes it with
// `operation_aborted`; a node once taken out of the queue is never handed
// anything else, which is what keeps a cancelled lock waiter from being given
// the lock later.
//
// Internal: include this only from .cpp files; the public headers stay free of
// the Asio headers it needs.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace support::detail {

// A parked operation waiting for `(error_code, Args...)`.
template <class... Args>
class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  // Posts the completion to the operation's executor. Call once, without the
  // owner's lock, then destroy the node.
  virtual void complete(boost::system::error_code ec, Args... args) = 0;

  std::uint64_t id = 0;
};

template <class Handler, class... Args>
class ParkedHandler final : public ParkedOp<Args...> {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void complete(boost::system::error_code ec, Args... args) override {
    // The one-argument post runs the handler on its associated executor.
    boost::asio::post(boost::asio::append(std::move(handler_), ec, std::move(args)...));
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// First-in, first-out queue of parked operations. Guarded by the owner's lock.
template <class... Args>
class ParkedQueue {
 public:
  using Op = std::unique_ptr<ParkedOp<Args...>>;

  bool empty() const { return ops_.empty(); }

  std::uint64_t push(Op op) {
    op->id = ++last_id_;
    ops_.push_back(std::move(op));
    return last_id_;
  }

  // The oldest operation, or null.
  Op take_front() {
    if (ops_.empty()) return nullptr;
    Op op = std::move(ops_.front());
    ops_.pop_front();
    return op;
  }

  // The operation with `id`, or null when it has already left the queue.
  Op take(std::uint64_t id) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if ((*it)->id == id) {
        Op op = std::move(*it);
        ops_.erase(it);
        return op;
      }
    }
    return nullptr;
  }

  std::deque<Op> take_all() { return std::exchange(ops_, {}); }

 private:
  std::deque<Op> ops_;
  std::uint64_t last_id_ = 0;
};

// Completes every operation of `ops` with `ec` and default-constructed `Args`;
// call without the owner's lock.
template <class... Args>
void complete_all(std::deque<std::unique_ptr<ParkedOp<Args...>>> ops,
                  boost::system::error_code ec) {
  for (auto& op : ops) op->complete(ec, Args{}...);
}

// The handler parking puts in an operation's cancellation slot.
template <class Owner, class... Args>
struct CancelParked {
  CancelParked(std::weak_ptr<Owner> owner, ParkedQueue<Args...> Owner::*queue, std::uint64_t id)
      : owner(std::move(owner)), queue(queue), id(id) {}

  std::weak_ptr<Owner> owner;
  ParkedQueue<Args...> Owner::*queue;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto strong = owner.lock();
    if (!strong) return;
    typename ParkedQueue<Args...>::Op op;
    {
      std::lock_guard lock(strong->mutex);
      op = ((*strong).*queue).take(id);
    }
    if (op) op->complete(boost::asio::error::operation_aborted, Args{}...);
  }
};

// Parks `handler` in `owner->*queue`. The caller holds `owner->mutex`.
// On cancellation the operation completes with `operation_aborted` and
// default-constructed `Args`.
template <class Owner, class... Args, class Handler>
void park(const std::shared_ptr<Owner>& owner, ParkedQueue<Args...> Owner::*queue,
          Handler handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id =
      ((*owner).*queue).push(std::make_unique<ParkedHandler<Handler, Args...>>(std::move(handler)));
  if (slot.is_connected()) {
    slot.template emplace<CancelParked<Owner, Args...>>(std::weak_ptr<Owner>(owner), queue, id);
  }
}

}  // namespace support::detail
