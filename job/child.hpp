#pragma once
// A running child started by `job::spawn`, the root of a process group of its
// own that ends with it.
//
// The child's group is killed when the child ends for any reason (it exits,
// it crashes, it is killed), and the child is then reaped; a task on the
// executor given to `spawn` sees to that even when nobody waits. Dropping the
// handle with `KillOnDrop::yes` kills the child and so the group. A process
// that starts a new session or group of its own (setsid, setpgid) has left
// the tree and is not ended with it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>

#include "job/exit_status.hpp"
#include "support/error.hpp"

namespace job {

enum class KillOnDrop;
class Command;

namespace detail {
class Process;
}

class Child {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  Child(Child&&) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The child's process id (also its process group id); absent once the
  // child has been reaped, and on a handle that has been moved from.
  std::optional<pid_t> id() const;

  // The daemon's ends of the pipes asked for with `Stdio::piped`. Each can be
  // taken once; later calls give nothing.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the child to end and gives its status. Closes the child's
  // standard input first if it is still held here, so that a child reading
  // to the end of its input is not waited for forever.
  boost::asio::awaitable<support::Result<ExitStatus>> wait();

  // The status if the child has ended, without waiting.
  support::Result<std::optional<ExitStatus>> try_wait();

  // Sends SIGKILL to the child and its group without waiting. Succeeds when
  // the child has already ended.
  support::Result<void> start_kill();

  // Kills the child and its group, then waits for the child to end.
  boost::asio::awaitable<support::Result<ExitStatus>> kill();

 private:
  friend support::Result<Child> spawn(const boost::asio::any_io_executor&, const Command&);

  Child(std::shared_ptr<detail::Process> process, KillOnDrop kill_on_drop);

  std::shared_ptr<detail::Process> process_;
  KillOnDrop kill_on_drop_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

}  // namespace job
