#pragma once
// Running coroutines to completion and looking at processes from the outside.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job/child.hpp"

namespace job_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a wait for a state may take before the test calls it a hang: the
// waits end as soon as their state holds, so a generous ceiling costs nothing
// on a quiet machine and spares a loaded one false failures.
inline constexpr auto kPatience = 60s;

// Runs `io` until `done` holds or the time is up; says whether it held.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(5ms);
  }
  return true;
}

// Runs `io` until it has no work left: every child dropped by then has been
// reaped and its watcher has finished.
inline void drain(asio::io_context& io, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
}

// Runs the coroutine that `make` returns and gives its value. One that takes
// too long is cancelled (and must then finish) before the test fails.
template <class Make>
auto run(asio::io_context& io, Make make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  std::exception_ptr thrown;
  bool finished = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        thrown = e;
        finished = true;
      }));
  if (!run_until(io, [&] { return finished; })) {
    cancel.emit(asio::cancellation_type::all);
    if (!run_until(
            io, [&] { return finished; }, 1s))
      std::abort();  // would dangle
    throw std::runtime_error("timed out");
  }
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

// Reads one line (without its "\n") from a child's pipe.
inline std::string read_line(asio::io_context& io, job::Child::Pipe& pipe) {
  return run(io, [&]() -> asio::awaitable<std::string> {
    asio::streambuf buffer;
    boost::system::error_code ec;
    auto n = co_await asio::async_read_until(pipe, buffer, '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    if (!line.empty()) line.pop_back();
    co_return line;
  });
}

// Reads a child's pipe to its end.
inline std::string read_all(asio::io_context& io, job::Child::Pipe& pipe) {
  return run(io, [&]() -> asio::awaitable<std::string> {
    std::string out;
    boost::system::error_code ec;
    co_await asio::async_read(pipe, asio::dynamic_buffer(out),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return out;
  });
}

// What /proc says of one process.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie, 'X' for one being removed
  pid_t parent = 0;
  pid_t group = 0;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The process `pid`, or nullopt once it is gone from /proc.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name, in parentheses, may hold spaces and parentheses itself.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcStat out;
  out.pid = pid;
  if (!(fields >> out.state >> out.parent >> out.group)) return std::nullopt;
  return out;
}

// Every process /proc lists now, zombies included.
inline std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* proc = ::opendir("/proc");
  while (auto entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (auto stat = proc_stat(std::stoi(entry->d_name))) out.push_back(*stat);
  }
  ::closedir(proc);
  return out;
}

// True while `pid` names a process that has not ended (a zombie has ended).
inline bool is_running(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && !stat->ended();
}

// True while some process of the group `pgid` has not ended (a zombie has
// ended, whoever is yet to reap it).
inline bool group_has_running(pid_t pgid) {
  for (const auto& process : all_processes()) {
    if (process.group == pgid && !process.ended()) return true;
  }
  return false;
}

// True once `pid` is no child of ours waiting to be reaped.
inline bool is_reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The processes whose parent is this one, zombies included.
inline std::set<pid_t> child_pids() {
  std::set<pid_t> out;
  for (const auto& process : all_processes()) {
    if (process.parent == ::getpid()) out.insert(process.pid);
  }
  return out;
}

// The descriptors open in this process.
inline std::set<int> open_fds() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = ::dirfd(dir);
  while (auto entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    if (fd != own) out.insert(fd);
  }
  ::closedir(dir);
  return out;
}

// The descriptors open in process `pid`, read from outside it.
inline std::set<int> fds_of(pid_t pid) {
  std::set<int> out;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return out;
  while (auto entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') out.insert(std::stoi(entry->d_name));
  }
  ::closedir(dir);
  return out;
}

// The descriptors of this process that a child would inherit.
inline std::set<int> inheritable_fds() {
  std::set<int> out;
  for (int fd : open_fds()) {
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) out.insert(fd);
  }
  return out;
}

}  // namespace job_test
