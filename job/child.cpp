#include "job/child.hpp"

#include "job/command.hpp"
#include "job/process.hpp"

namespace job {

namespace asio = boost::asio;
using support::Result;

Child::Child(std::shared_ptr<detail::Process> process, KillOnDrop kill_on_drop)
    : process_(std::move(process)), kill_on_drop_(kill_on_drop) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  // The handle being replaced is dropped like any other: swap it into a
  // temporary whose destructor does that.
  Child old(std::move(other));
  std::swap(process_, old.process_);
  std::swap(kill_on_drop_, old.kill_on_drop_);
  std::swap(stdin_, old.stdin_);
  std::swap(stdout_, old.stdout_);
  std::swap(stderr_, old.stderr_);
  return *this;
}

Child::~Child() {
  // The watcher started with the child reaps it once the kill has landed.
  if (process_ && kill_on_drop_ == KillOnDrop::yes) (void)process_->start_kill();
}

std::optional<pid_t> Child::id() const {
  // A moved-from handle holds no process.
  if (!process_) return std::nullopt;
  return process_->running_pid();
}

namespace {

std::optional<Child::Pipe> take(std::optional<Child::Pipe>& slot) {
  if (!slot) return std::nullopt;
  std::optional<Child::Pipe> out(std::in_place, std::move(*slot));
  slot.reset();
  return out;
}

}  // namespace

std::optional<Child::Pipe> Child::take_stdin() { return take(stdin_); }
std::optional<Child::Pipe> Child::take_stdout() { return take(stdout_); }
std::optional<Child::Pipe> Child::take_stderr() { return take(stderr_); }

asio::awaitable<Result<ExitStatus>> Child::wait() {
  stdin_.reset();
  co_return co_await detail::await_exit(process_);
}

Result<std::optional<ExitStatus>> Child::try_wait() { return process_->try_reap(); }

Result<void> Child::start_kill() { return process_->start_kill(); }

asio::awaitable<Result<ExitStatus>> Child::kill() {
  CO_TRY(process_->start_kill());
  co_return co_await detail::await_exit(process_);
}

}  // namespace job
