#include "job/spawn.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <vector>

#include "job/find_program.hpp"
#include "job/group_record.hpp"
#include "job/lasting_thread.hpp"
#include "job/process.hpp"
#include "job/unique_fd.hpp"

extern char** environ;

namespace job {

namespace asio = boost::asio;
using support::Error;
using support::Result;

namespace {

// Where the child stopped when it could not run the program.
enum class Stage : int { group, parent_death, streams, directory, exec };

// What a child that failed before exec writes to the report pipe.
struct ChildFailure {
  Stage stage;
  int error;
};

// Everything the child needs between fork and exec, prepared in advance:
// the daemon has other threads whose locks may be held at the fork, so the
// child may only make async-signal-safe calls, and in particular must not
// allocate.
struct Plan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* program = nullptr;
  const char* dir = nullptr;
  int streams[3] = {-1, -1, -1};
  int report = -1;
  bool die_with_parent = false;
  pid_t parent = 0;
  int max_fd = 0;  // where closing descriptors one by one stops
};

Error os_error(int error) { return Error(std::system_category().message(error)); }

[[noreturn]] void fail(const Plan& plan, Stage stage, int error) {
  const ChildFailure failure{stage, error};
  while (::write(plan.report, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Makes sure the program inherits nothing but its three standard streams: the
// daemon's sockets (Asio opens them without close-on-exec), its listener and
// client connections, its hub link and whatever a library opened must not
// reach the agent or the commands the model runs. Marking them close-on-exec
// rather than closing them keeps the report pipe open until the exec itself.
void close_inherited_descriptors(const Plan& plan) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Before Linux 5.11 the flag is unknown: close all but the report pipe.
  const bool below_closed =
      plan.report == 3 ||
      ::syscall(SYS_close_range, 3U, static_cast<unsigned>(plan.report - 1), 0U) == 0;
  if (below_closed &&
      ::syscall(SYS_close_range, static_cast<unsigned>(plan.report + 1), ~0U, 0U) == 0) {
    return;
  }
#endif
  // Before Linux 5.9 there is no close_range at all.
  for (int fd = 3; fd < plan.max_fd; ++fd) {
    if (fd != plan.report) ::close(fd);
  }
}

[[noreturn]] void run_child(const Plan& plan) {
  // Into the new group before anything else, so that no instruction of the
  // program runs outside it.
  if (::setpgid(0, 0) != 0) fail(plan, Stage::group, errno);

  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, Stage::parent_death, errno);
    // The parent may have gone before the request took hold.
    if (::getppid() != plan.parent) ::_exit(127);
  }

  // The daemon ignores SIGPIPE and its threads may block signals; neither
  // belongs to the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  // The prepared descriptors are all above 2 (see `above_stdio`), so none is
  // overwritten here before it has been copied.
  for (int i = 0; i < 3; ++i) {
    if (plan.streams[i] >= 0 && ::dup2(plan.streams[i], i) < 0) {
      fail(plan, Stage::streams, errno);
    }
  }

  close_inherited_descriptors(plan);

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail(plan, Stage::directory, errno);

  // An absolute path, found before the fork: the working directory just
  // entered plays no part in which program runs.
  ::execve(plan.program, plan.argv.data(), plan.envp.data());
  fail(plan, Stage::exec, errno);
}

// Moves a descriptor above 0, 1 and 2, so that putting the child's standard
// streams in place never overwrites one that is still to be copied.
Result<void> above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return support::success();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return support::failure(os_error(errno).context("cannot move a descriptor"));
  fd.reset(moved);
  return support::success();
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec from birth: a pipe made with pipe() and marked later could
// slip into a child that another thread starts in between.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return support::failure(os_error(errno).context("cannot create a pipe"));
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  TRY(above_stdio(pipe.read));
  TRY(above_stdio(pipe.write));
  return pipe;
}

Result<UniqueFd> open_null() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return support::failure(os_error(errno).context("cannot open /dev/null"));
  TRY(above_stdio(fd));
  return fd;
}

// Empty when the kernel has no pidfds (before 5.3); the child is then polled.
UniqueFd open_pidfd(pid_t pid) {
  if (detail::exit_polling_forced()) return UniqueFd();
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return UniqueFd();
#endif
}

Result<void> check_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return support::failure(fmt::format("{} contains a NUL byte", what));
  }
  return support::success();
}

Result<void> check(const Command& command) {
  TRY(check_text(command.program(), "the program"));
  for (const auto& arg : command.arguments()) {
    TRY(check_text(arg, "an argument"));
  }
  for (const auto& [name, value] : command.env_changes()) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return support::failure(fmt::format("invalid environment variable name '{}'", name));
    }
    TRY(check_text(name, "an environment variable name"));
    if (value) {
      TRY(check_text(*value, fmt::format("the value of {}", name)));
    }
  }
  if (command.working_dir()) {
    TRY(check_text(command.working_dir()->native(), "the working directory"));
  }
  return support::success();
}

Error describe(const ChildFailure& failure, const Command& command) {
  auto error = os_error(failure.error);
  switch (failure.stage) {
    case Stage::group:
      return std::move(error).context("cannot give the child a process group of its own");
    case Stage::parent_death:
      return std::move(error).context("cannot tie the child to the life of its parent");
    case Stage::streams:
      return std::move(error).context("cannot connect the child's standard streams");
    case Stage::directory:
      return std::move(error).context(
          fmt::format("cannot enter the working directory {}", command.working_dir()->native()));
    case Stage::exec:
      break;
  }
  // Left bare: callers say which program they were starting.
  return error;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> spawn(const asio::any_io_executor& executor, const Command& command) {
  TRY(check(command));

  std::vector<std::string> argv{command.program()};
  argv.insert(argv.end(), command.arguments().begin(), command.arguments().end());
  auto envp = command.environment(environ);
  TRY(auto program, find_program(command.program(), command.search_path(::getenv("PATH"))));
  std::string dir = command.working_dir() ? command.working_dir()->native() : std::string();

  const Stdio modes[3] = {command.stdin_mode(), command.stdout_mode(), command.stderr_mode()};
  UniqueFd child_ends[3];
  UniqueFd own_ends[3];
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::piped) {
      TRY(auto pipe, make_pipe());
      // The child reads its standard input and writes the other two.
      child_ends[i] = std::move(i == 0 ? pipe.read : pipe.write);
      own_ends[i] = std::move(i == 0 ? pipe.write : pipe.read);
    } else if (modes[i] == Stdio::null) {
      TRY(child_ends[i], open_null());
    }
  }
  // The child reports a failure before exec here; exec closes it, so an
  // empty read means the program is running.
  TRY(auto report, make_pipe());

  Plan plan;
  plan.argv = pointers(argv);
  plan.envp = pointers(envp);
  plan.program = program.c_str();
  plan.dir = command.working_dir() ? dir.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.streams[i] = child_ends[i].get();
  plan.report = report.write.get();
  plan.die_with_parent = command.on_parent_death() == OnParentDeath::kill;
  plan.parent = ::getpid();
  struct rlimit files {};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                    : 1 << 16;

  pid_t pid = -1;
  int fork_error = 0;
  const auto start = [&] {
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_error = errno;
  };
  // The parent-death signal follows the forking thread, so a child that must
  // die with the daemon is forked on a thread that lives as long as it.
  if (plan.die_with_parent) {
    detail::run_on_lasting_thread(start);
  } else {
    start();
  }
  if (pid < 0) return support::failure(os_error(fork_error).context("cannot start a process"));

  for (auto& end : child_ends) end.reset();
  report.write.reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    // Not running the program: the child has exited or is about to. A reply
    // that cannot be read is not trusted to mean that, so make sure.
    const bool understood = n == static_cast<ssize_t>(sizeof failure);
    if (!understood) ::kill(pid, SIGKILL);
    reap(pid);
    if (!understood) return support::failure("cannot learn whether the child started");
    return support::failure(describe(failure, command));
  }

  auto process = std::make_shared<detail::Process>(pid, open_pidfd(pid));
  if (plan.die_with_parent) process->set_recorded(detail::record_group(pid));
  detail::watch_exit(executor, process);
  Child child(process, command.kill_on_drop());

  std::optional<Child::Pipe>* slots[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (!own_ends[i]) continue;
    boost::system::error_code ec;
    slots[i]->emplace(executor);
    (*slots[i])->assign(own_ends[i].get(), ec);
    if (ec) {
      // The watcher reaps it.
      (void)process->start_kill();
      return support::failure(Error(ec.message()).context("cannot watch the child's pipes"));
    }
    own_ends[i].release();
  }
  return child;
}

}  // namespace job
