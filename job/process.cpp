#include "job/process.hpp"

#include "job/group_record.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace job::detail {

namespace asio = boost::asio;
using support::Error;
using support::Result;

namespace {

std::atomic<bool> polling_forced{false};
std::atomic<bool> kills_ignored{false};

Error os_error(int error) { return Error(std::system_category().message(error)); }

int wait_for(pid_t pid, siginfo_t& info, int options) {
  int rc;
  do {
    info = {};
    rc = ::waitid(P_PID, pid, &info, options);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);
}

asio::awaitable<void> watch(std::shared_ptr<Process> process) {
  (void)co_await await_exit(std::move(process));
}

}  // namespace

std::optional<pid_t> Process::running_pid() const {
  std::lock_guard lock(mutex_);
  if (status_ || lost_) return std::nullopt;
  return pid_;
}

Result<void> Process::start_kill() {
  std::lock_guard lock(mutex_);
  if (status_ || lost_ || kills_ignored) return support::success();
  // The group first: it holds the child too, unless the child has left it.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    return support::failure(os_error(errno).context("cannot kill the child's process group"));
  }
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return support::failure(os_error(errno).context("cannot kill the child"));
  }
  return support::success();
}

Result<std::optional<ExitStatus>> Process::try_reap() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  if (lost_) return support::failure(*lost_);

  siginfo_t info;
  if (wait_for(pid_, info, WEXITED | WNOHANG | WNOWAIT) != 0) return lose(errno);
  if (info.si_pid == 0) return std::optional<ExitStatus>();

  // The child is a zombie, so its pid still names its group: end the
  // descendants it left behind before letting the pid go.
  ::kill(-pid_, SIGKILL);
  if (wait_for(pid_, info, WEXITED) != 0) return lose(errno);
  status_ = status_of(info);
  if (recorded_) forget_group(pid_);
  return status_;
}

Result<std::optional<ExitStatus>> Process::lose(int error) {
  // ECHILD: something else in the daemon reaped our child (a wait for any
  // child, or SIGCHLD set to be ignored). Its pid may already belong to
  // another process, so it must never be signalled again.
  if (recorded_) forget_group(pid_);
  lost_ = error == ECHILD ? Error("the child was already reaped")
                          : os_error(error).context("cannot wait for the child");
  return support::failure(*lost_);
}

asio::awaitable<Result<ExitStatus>> await_exit(std::shared_ptr<Process> process) {
  auto executor = co_await asio::this_coro::executor;

  // Each waiter reads its own copy of the pidfd, so waiters on different
  // threads never share an I/O object.
  std::optional<asio::posix::stream_descriptor> exit_fd;
  if (process->pidfd() >= 0) {
    UniqueFd copy(::fcntl(process->pidfd(), F_DUPFD_CLOEXEC, 3));
    if (copy) {
      boost::system::error_code ec;
      exit_fd.emplace(executor);
      exit_fd->assign(copy.get(), ec);
      if (ec) {
        exit_fd.reset();
      } else {
        copy.release();
      }
    }
  }
  std::optional<asio::steady_timer> poll;
  if (!exit_fd) poll.emplace(executor);

  for (;;) {
    auto reaped = process->try_reap();
    if (!reaped) co_return support::failure(std::move(reaped).assume_error());
    if (reaped.value()) co_return *reaped.value();

    boost::system::error_code ec;
    if (exit_fd) {
      co_await exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
      poll->expires_after(kExitPollInterval);
      co_await poll->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted) {
      co_return support::failure("the wait for the child was cancelled");
    }
    if (ec) co_return support::failure(Error(ec.message()).context("cannot wait for the child"));
  }
}

void watch_exit(const asio::any_io_executor& executor, std::shared_ptr<Process> process) {
  asio::co_spawn(executor, watch(std::move(process)), asio::detached);
}

void ignore_kills(bool on) { kills_ignored = on; }
void force_exit_polling(bool on) { polling_forced = on; }
bool exit_polling_forced() { return polling_forced; }

}  // namespace job::detail
