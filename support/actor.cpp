/*
 * Implements the out-of-line parts of actors and tasks. `spawn_task` runs a coroutine on a strand
 * of its own and binds its cancellation slot to a signal in a shared control block; `abort` emits
 * that signal by posting to the same strand. The completion handler marks the task finished and
 * logs any escaping exception except an abort. Actor loops are spawned the same way on a fresh
 * strand, and any exception reaching their handler is logged.
 */
#include "support/actor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "support/log.hpp"

namespace support {

namespace {
constinit log::Logger kLog("support::actor");

// Rethrows to inspect the stored exception: only a boost `system_error` carrying
// `operation_aborted` counts as an abort; anything else, including a non-exception throw, does
// not.
bool is_abort(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Falls back to a fixed text for anything that is not a `std::exception`, so logging never
// rethrows.
std::string what(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

const char* describe(DeliveryFailure failure) {
  switch (failure) {
    case DeliveryFailure::mailbox_full:
      return "the actor's mailbox is full";
    case DeliveryFailure::stopped:
      return "the actor has stopped";
    case DeliveryFailure::no_reply:
      return "the actor dropped the request without answering";
    case DeliveryFailure::timed_out:
      return "the actor did not answer in time";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown delivery failure";
}

struct TaskHandle::Control {
  explicit Control(boost::asio::any_io_executor executor)
      : strand(boost::asio::make_strand(std::move(executor))) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // used on `strand` only
  // Atomic because `finished()` and `abort()` read it from any thread while the completion handler
  // sets it on the strand.
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() const {
  // The early check skips posting for a finished task; the posted lambda checks again because the
  // task may finish before it runs, and its copy of `control` keeps the signal alive meanwhile.
  if (!control_ || control_->finished.load()) return;
  boost::asio::post(control_->strand, [control = control_] {
    // Terminal: what a spawned coroutine lets through by default.
    if (!control->finished.load()) control->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !control_ || control_->finished.load(); }

TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
  // Shared by every handle copy and by the completion handler, so the strand and signal outlive
  // whichever of them goes last.
  auto control = std::make_shared<TaskHandle::Control>(std::move(executor));
  boost::asio::co_spawn(
      control->strand, std::move(task),
      boost::asio::bind_cancellation_slot(control->signal.slot(),
                                          [control](std::exception_ptr error) {
                                            // Set first, so the task counts as finished whether it
                                            // returned, threw or was aborted.
                                            control->finished.store(true);
                                            if (error && !is_abort(error)) {
                                              const std::string text = what(error);
                                              kLog.error("actor task failed", {{"err", text}});
                                            }
                                          }));
  return TaskHandle(std::move(control));
}

void TaskSlot::fill(TaskHandle task) {
  // Replacing a task aborts it but keeps the generation, unlike `abort()`.
  if (task_) task_->abort();
  task_ = std::move(task);
}

void TaskSlot::abort() {
  // Bumped even when the slot is empty, so a report still carrying the old generation stops
  // matching.
  ++generation_;
  if (auto task = std::exchange(task_, std::nullopt)) task->abort();
}

namespace detail {

void spawn_actor_loop(boost::asio::any_io_executor executor, boost::asio::awaitable<void> loop) {
  boost::asio::co_spawn(boost::asio::make_strand(std::move(executor)), std::move(loop),
                        [](std::exception_ptr error) {
                          // Exceptions from handlers are caught inside `run_actor`; this logs
                          // whatever escapes anyway.
                          if (error) log_actor_failure(error);
                        });
}

void log_actor_failure(std::exception_ptr error) {
  const std::string text = what(error);
  kLog.error("actor handler failed; stopping the actor", {{"err", text}});
}

}  // namespace detail

}  // namespace support
