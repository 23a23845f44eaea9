#pragma once
// Actors: state owned by one coroutine that handles one message at a time.
//
// An actor is an object with a handler, `awaitable<void> handle(Message,
// ActorContext<Message>&)`, where `Message` is usually a `std::variant` of the
// message types. `spawn_actor` starts one coroutine on a strand of its own that
// drains a bounded mailbox (`kMailboxCapacity` messages by default) and hands
// each message to the handler; the next message waits until the handler has
// returned, so the actor's fields need no lock even when a handler awaits.
// A handler must never block its thread: file reads, `realpath` and other
// waits go through `support::blocking`, long requests run as tasks (below).
//
// References. `ActorRef` is a strong reference: while one exists the mailbox
// stays open. When the last one goes, the actor handles what is already queued
// and then stops. `WeakActorRef` does not keep the actor going; the tasks an
// actor spawns hold one, so an actor whose clients are gone is not kept alive
// by its own timers.
//
// Asking. `ask` sends a message that carries a `Reply<T>` and waits for the
// handler to answer through it, for as long as that takes unless the asker
// gives a limit. An asker that has gone (its limit passed, or it was
// cancelled) was told the ask failed, so the actor must not act on its
// message: one still queued when the asker goes is dropped unhandled when the
// actor takes it, whatever its handler would have done. An actor with a
// message whose work must run even so (it settles something already done)
// names it in `bool handles_abandoned(const Message&) const`. A told message
// is never dropped this way, even one that carries a reply (a task's report
// handing back the answer it owes): only an ask has an asker to lose. Once a
// handler runs, it can tell from `Reply::closed()` that the asker has gone
// meanwhile and skip work nobody waits for. A reply dropped unanswered, for
// instance with a message still queued when the actor stopped, ends the ask
// with `DeliveryFailure::no_reply`.
//
// Stopping. `ActorContext::stop()` (from a handler) or `ActorRef::stop()`
// (from outside) ends the loop after the current handler: messages still
// queued are dropped and later sends fail. Then the actor's optional stop hook
// `awaitable<void> on_stop(ActorContext<Message>&)` runs, and the actor object
// is destroyed. An optional `awaitable<void> on_start(ActorContext<Message>&)`
// runs before the first message. A handler that throws stops the actor the
// same way (the exception is logged).
//
// Tasks. `spawn_task` runs a coroutine on a strand of its own and returns a
// `TaskHandle` whose `abort()` cancels it; `TaskSlot` holds the task of one
// kind, so that starting the next one aborts the previous, and a generation
// that lets the actor ignore the reports of tasks it has since aborted.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "support/bounded_queue.hpp"
#include "support/deadline.hpp"
#include "support/error.hpp"
#include "support/one_shot.hpp"
#include "support/watch.hpp"

namespace support {

inline constexpr std::size_t kMailboxCapacity = 4096;

// Why a message did not get through, or an ask got no answer.
enum class DeliveryFailure {
  mailbox_full,  // `try_tell` only: the mailbox had no room
  stopped,       // the actor has stopped (or is stopping) and takes no messages
  no_reply,      // the message was dropped, or its reply dropped, unanswered
  timed_out,     // the deadline of the ask passed first
};

// Texts of the failures, for logs and tests.
const char* describe(DeliveryFailure failure);

// A value, or why the message got none.
template <class T>
using Delivered = outcome::basic_result<T, DeliveryFailure, outcome::policy::terminate>;

// ---------------------------------------------------------------------------
// Tasks

// The handle of a task started by `spawn_task`. Copies refer to the same task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Cancels the task: the operation it awaits ends with `operation_aborted`.
  // Posted to the task's strand, so it never races the task's own steps.
  // Does nothing once the task has finished, or on an empty handle.
  void abort() const;

  // Whether the task has run to its end (or was never started).
  bool finished() const;

  struct Control;

 private:
  friend TaskHandle spawn_task(boost::asio::any_io_executor, boost::asio::awaitable<void>);
  explicit TaskHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

// Starts `task` on a new strand of `executor`. An exception escaping it is
// logged, except the `operation_aborted` of an abort.
TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

// The running task of one kind, and a generation counter for its reports.
//
// A task is given `generation()` when it is created and tells it back with
// its report. `abort()` moves to the next generation, so a report that was
// already on its way when the task was aborted no longer matches.
class TaskSlot {
 public:
  std::uint64_t generation() const { return generation_; }
  bool occupied() const { return task_.has_value(); }

  // Holds `task`, aborting the task the slot held before, if any.
  void fill(TaskHandle task);

  // Aborts the held task, empties the slot and moves to the next generation.
  void abort();

  // Empties the slot without aborting: for the handler of the task's own
  // report, when the task is about to end anyway.
  void clear() { task_.reset(); }

 private:
  std::optional<TaskHandle> task_;
  std::uint64_t generation_ = 0;
};

// ---------------------------------------------------------------------------
// Replies

namespace detail {

// Whether the asker of one ask has stopped waiting; shared by the asker, the
// reply and the ask's message in the mailbox.
struct AskerFlag {
  std::atomic<bool> asker_gone{false};
};

template <class T>
struct ReplyState : AskerFlag {
  OneShot<T> slot;
};

// Marks the asker gone when the ask ends, however it ends.
template <class T>
struct AskerPresence {
  std::shared_ptr<ReplyState<T>> state;
  ~AskerPresence() { state->asker_gone.store(true); }
};

}  // namespace detail

// The answering side of an ask; move-only. Destroying it unanswered ends the
// ask with `no_reply`.
template <class T>
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  // Answers the ask. False when nobody waits any more (the asker has gone,
  // or this reply was already used); the value is then dropped.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state || state->asker_gone.load()) return false;
    return state->slot.set(std::move(value));
  }

  // Whether an answer can no longer reach anybody: the asker gave up or was
  // cancelled, or the reply was already sent.
  bool closed() const { return !state_ || state_->asker_gone.load(); }

 private:
  void drop() {
    if (state_) std::exchange(state_, nullptr)->slot.close();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// ---------------------------------------------------------------------------
// References

namespace detail {

// A message in the mailbox, with the asker of an ask (none for a tell).
template <class Message>
struct Envelope {
  Message message;
  std::shared_ptr<const AskerFlag> asker;

  bool abandoned() const { return asker && asker->asker_gone.load(); }
};

template <class Message>
struct ActorCore {
  explicit ActorCore(std::size_t capacity) : mailbox(capacity) {}

  BoundedQueue<Envelope<Message>> mailbox;
  WatchSender<bool> finished{false};  // true once the stop hook has run
};

// Held by every strong reference; the last one closes the sending end, so the
// actor drains its mailbox and stops.
template <class Message>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ActorCore<Message>> core) : core(std::move(core)) {}
  ~SenderToken() { core->mailbox.close_sending(); }
  std::shared_ptr<ActorCore<Message>> core;
};

}  // namespace detail

template <class Message>
class WeakActorRef;

template <class Message>
class ActorRef {
 public:
  // Sends `message` without waiting; fails at once when the mailbox is full
  // or the actor has stopped.
  Delivered<void> try_tell(Message message) const {
    detail::Envelope<Message> envelope{std::move(message), nullptr};
    using TrySend = typename BoundedQueue<detail::Envelope<Message>>::TrySend;
    switch (core().mailbox.try_send(envelope)) {
      case TrySend::sent:
        return outcome::success();
      case TrySend::full:
        return DeliveryFailure::mailbox_full;
      case TrySend::closed:
        break;
    }
    return DeliveryFailure::stopped;
  }

  // Sends `message`, waiting for room in the mailbox.
  // The coroutines below hold their own copy of the reference, so an awaitable
  // may outlive the `ActorRef` it came from.
  boost::asio::awaitable<Delivered<void>> tell(Message message) const {
    return tell_with(token_, std::move(message));
  }

  // Sends the message `make(Reply<T>)` builds and waits for the answer: as
  // long as it takes, or at most `limit`, which the wait for room in the
  // mailbox counts against too.
  template <class T, class Make>
  boost::asio::awaitable<Delivered<T>> ask(
      Make make, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const {
    auto state = std::make_shared<detail::ReplyState<T>>();
    Message message = make(Reply<T>(state));
    return ask_with<T>(token_, std::move(message), std::move(state), limit);
  }

  // Stops the actor after its current handler; queued messages are dropped.
  void stop() const { core().mailbox.close_receiving(); }

  // Waits until the actor has stopped and its stop hook has run.
  boost::asio::awaitable<void> wait_stopped() const { return wait_stopped_with(token_); }

  WeakActorRef<Message> weak() const;

 private:
  template <class>
  friend class WeakActorRef;
  template <class Actor, class M>
  friend ActorRef<M> spawn_actor(boost::asio::any_io_executor, std::unique_ptr<Actor>,
                                 std::size_t);

  explicit ActorRef(std::shared_ptr<detail::SenderToken<Message>> token) : token_(std::move(token)) {}

  detail::ActorCore<Message>& core() const { return *token_->core; }

  using Token = std::shared_ptr<detail::SenderToken<Message>>;

  static boost::asio::awaitable<Delivered<void>> tell_with(Token token, Message message) {
    // Each awaitable is built in a statement of its own: GCC 12 mishandles
    // by-value arguments made as temporaries inside a co_await expression.
    auto send = token->core->mailbox.send(detail::Envelope<Message>{std::move(message), nullptr});
    if (co_await std::move(send)) co_return outcome::success();
    co_return DeliveryFailure::stopped;
  }

  template <class T>
  static boost::asio::awaitable<Delivered<T>> ask_with(
      Token token, Message message, std::shared_ptr<detail::ReplyState<T>> state,
      std::optional<std::chrono::steady_clock::duration> limit) {
    detail::AskerPresence<T> presence{state};
    auto delivery = deliver_and_wait<T>(std::move(token), std::move(message), state);
    if (!limit) co_return co_await std::move(delivery);
    auto bounded = within(*limit, std::move(delivery));
    auto outcome = co_await std::move(bounded);
    if (!outcome) co_return Delivered<T>(outcome::failure(DeliveryFailure::timed_out));
    co_return std::move(*outcome);
  }

  template <class T>
  static boost::asio::awaitable<Delivered<T>> deliver_and_wait(
      Token token, Message message, std::shared_ptr<detail::ReplyState<T>> state) {
    auto send = token->core->mailbox.send(detail::Envelope<Message>{std::move(message), state});
    // Built explicitly: an answer type that a failure also converts to (a
    // JSON value, say) would make the implicit conversions ambiguous.
    if (!co_await std::move(send)) co_return Delivered<T>(outcome::failure(DeliveryFailure::stopped));
    auto value = co_await state->slot.wait();
    if (!value) co_return Delivered<T>(outcome::failure(DeliveryFailure::no_reply));
    co_return Delivered<T>(outcome::success(std::move(*value)));
  }

  static boost::asio::awaitable<void> wait_stopped_with(Token token) {
    auto receiver = token->core->finished.subscribe();
    while (!receiver.borrow()) {
      if (co_await receiver.changed() == WatchStatus::closed) co_return;
    }
  }

  std::shared_ptr<detail::SenderToken<Message>> token_;
};

// A reference that does not keep the actor going.
template <class Message>
class WeakActorRef {
 public:
  WeakActorRef() = default;

  // A strong reference while the actor still takes messages.
  std::optional<ActorRef<Message>> lock() const {
    if (auto token = token_.lock()) return ActorRef<Message>(std::move(token));
    return std::nullopt;
  }

  // `try_tell` through a strong reference, or `stopped` when the actor is gone.
  Delivered<void> try_tell(Message message) const {
    if (auto strong = lock()) return strong->try_tell(std::move(message));
    return DeliveryFailure::stopped;
  }

  // `tell` through a strong reference, or `stopped` when the actor is gone.
  boost::asio::awaitable<Delivered<void>> tell(Message message) const {
    if (auto strong = lock()) co_return co_await strong->tell(std::move(message));
    co_return DeliveryFailure::stopped;
  }

 private:
  friend class ActorRef<Message>;
  explicit WeakActorRef(std::weak_ptr<detail::SenderToken<Message>> token)
      : token_(std::move(token)) {}
  std::weak_ptr<detail::SenderToken<Message>> token_;
};

template <class Message>
WeakActorRef<Message> ActorRef<Message>::weak() const {
  return WeakActorRef<Message>(token_);
}

// What a handler may do with its own actor.
template <class Message>
class ActorContext {
 public:
  // Ends the loop once the current handler returns; queued messages are
  // dropped unanswered.
  void stop() { core_->mailbox.close_receiving(); }

  // The actor's own reference, for the tasks it spawns.
  const WeakActorRef<Message>& self() const { return self_; }

  // The executor tasks are spawned on.
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  template <class Actor, class M>
  friend ActorRef<M> spawn_actor(boost::asio::any_io_executor, std::unique_ptr<Actor>,
                                 std::size_t);
  ActorContext(std::shared_ptr<detail::ActorCore<Message>> core, WeakActorRef<Message> self,
               boost::asio::any_io_executor executor)
      : core_(std::move(core)), self_(std::move(self)), executor_(std::move(executor)) {}

  std::shared_ptr<detail::ActorCore<Message>> core_;
  WeakActorRef<Message> self_;
  boost::asio::any_io_executor executor_;
};

namespace detail {

// Starts the actor's loop on a strand of its own (the plumbing of `spawn_actor`).
void spawn_actor_loop(boost::asio::any_io_executor executor, boost::asio::awaitable<void> loop);

// Logs a handler's exception; the actor then stops.
void log_actor_failure(std::exception_ptr error);

// Whether `actor` handles `message` although its asker has gone.
template <class Actor, class Message>
bool handles_abandoned(const Actor& actor, const Message& message) {
  if constexpr (requires { actor.handles_abandoned(message); }) {
    return actor.handles_abandoned(message);
  } else {
    return false;
  }
}

template <class Actor, class Message>
boost::asio::awaitable<void> run_actor(std::unique_ptr<Actor> actor,
                                       std::shared_ptr<ActorCore<Message>> core,
                                       ActorContext<Message> context) {
  try {
    if constexpr (requires { actor->on_start(context); }) co_await actor->on_start(context);
    while (auto envelope = co_await core->mailbox.receive()) {
      // Dropping the message drops its reply, which nobody waits for.
      if (envelope->abandoned() && !handles_abandoned(*actor, envelope->message)) continue;
      co_await actor->handle(std::move(envelope->message), context);
    }
  } catch (...) {
    log_actor_failure(std::current_exception());
  }
  core->mailbox.close_receiving();
  try {
    if constexpr (requires { actor->on_stop(context); }) co_await actor->on_stop(context);
  } catch (...) {
    log_actor_failure(std::current_exception());
  }
  actor.reset();
  core->finished.send(true);
}

}  // namespace detail

// Starts `actor` on a strand of `executor` with a mailbox of `capacity`
// messages; the returned reference is the first strong one.
template <class Actor, class Message = typename Actor::Message>
ActorRef<Message> spawn_actor(boost::asio::any_io_executor executor, std::unique_ptr<Actor> actor,
                              std::size_t capacity = kMailboxCapacity) {
  auto core = std::make_shared<detail::ActorCore<Message>>(capacity);
  auto token = std::make_shared<detail::SenderToken<Message>>(core);
  ActorRef<Message> ref(token);
  ActorContext<Message> context(core, ref.weak(), executor);
  detail::spawn_actor_loop(executor,
                           detail::run_actor<Actor, Message>(std::move(actor), core,
                                                             std::move(context)));
  return ref;
}

}  // namespace support
