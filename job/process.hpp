#pragma once
// The record of one started child that its handle and its exit watcher share.
//
// Linux has no group that ends by itself when its leader ends, so the daemon
// does it: whoever first sees the child end (the watcher started with it, a
// `wait`, a `try_wait`) sends SIGKILL to the child's process group and only
// then reaps the child. Until it is reaped the child's pid cannot be reused,
// so neither that signal nor a `start_kill` can hit a stranger; the mutex
// keeps reaping and killing from interleaving.
//
// The end of the child is noticed through a pidfd (Linux 5.3 and later),
// which becomes readable when the child ends. Without one, the child is polled.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "job/exit_status.hpp"
#include "job/unique_fd.hpp"
#include "support/error.hpp"

namespace job::detail {

// How often a child is looked at when there is no pidfd to wait on.
inline constexpr std::chrono::milliseconds kExitPollInterval{50};

class Process {
 public:
  // `pidfd` may be empty; the child's end is then polled.
  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  // The child's pid, which is also its process group id.
  pid_t pid() const { return pid_; }
  // The pid while the child has not been reaped.
  std::optional<pid_t> running_pid() const;
  // -1 when the child's end is polled.
  int pidfd() const { return pidfd_.get(); }

  // Sends SIGKILL to the child's group and to the child. Does nothing once the
  // child has been reaped.
  support::Result<void> start_kill();

  // Marks the child's group as written in the agent group record, to be
  // removed from it once the group has been ended.
  void set_recorded(bool recorded) { recorded_ = recorded; }

  // If the child has ended: kills what is left of its group, reaps the child
  // and keeps its status. Empty while the child runs.
  support::Result<std::optional<ExitStatus>> try_reap();

 private:
  support::Result<std::optional<ExitStatus>> lose(int error);

  mutable std::mutex mutex_;
  const pid_t pid_;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  bool recorded_ = false;
  std::optional<support::Error> lost_;  // the child cannot be waited for any more
};

// Waits until the child has ended and been reaped, and gives its status.
// Cancelling the wait gives an error and leaves the child alone.
boost::asio::awaitable<support::Result<ExitStatus>> await_exit(std::shared_ptr<Process> process);

// Starts the task that ends the group and reaps the child as soon as the child
// ends, whether or not anybody waits for it.
void watch_exit(const boost::asio::any_io_executor& executor, std::shared_ptr<Process> process);

// Makes every kill asked of a started child do nothing, as for a child stuck
// in an uninterruptible wait that no signal ends, so tests reach the paths
// that give up on such a child.
void ignore_kills(bool on);

// Makes new children polled even where pidfds exist, so tests reach that path.
void force_exit_polling(bool on);
bool exit_polling_forced();

}  // namespace job::detail
