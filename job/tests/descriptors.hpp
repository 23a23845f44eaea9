#pragma once
// Descriptors a child must not inherit, and what a child holds, seen from
// outside it.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "job/unique_fd.hpp"

namespace job_test {

// A listening TCP socket on 127.0.0.1, a UDP socket and a pipe, all made
// without close-on-exec, as Asio makes its sockets: what a daemon holds that
// a careless spawn would hand to every child.
struct InheritableDescriptors {
  job::UniqueFd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  job::UniqueFd udp{::socket(AF_INET, SOCK_DGRAM, 0)};
  job::UniqueFd pipe_read;
  job::UniqueFd pipe_write;

  InheritableDescriptors() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0) {
      listener.reset();
    }
    int ends[2];
    if (::pipe(ends) == 0) {
      pipe_read.reset(ends[0]);
      pipe_write.reset(ends[1]);
    }
  }

  bool ok() const { return listener && udp && pipe_read && pipe_write; }
};

// What process `pid`'s descriptors name, as /proc shows them ("socket:[12]",
// "pipe:[34]", a path), for the descriptors numbered `from` and up.
inline std::set<std::string> descriptor_targets(pid_t pid, int from = 0) {
  std::set<std::string> out;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return out;
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (std::stoi(entry->d_name) < from) continue;
    char target[256];
    const auto n = ::readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n > 0) out.insert(std::string(target, static_cast<std::size_t>(n)));
  }
  ::closedir(dir);
  return out;
}

// The sockets and pipes that process `pid` holds beyond its standard streams
// and that this process holds too: what it inherited from us. A program may
// copy its standard streams to higher numbers, so the pipes behind 0, 1 and 2
// do not count. Empty for a child started by `job::spawn`.
inline std::set<std::string> shared_with_us(pid_t pid) {
  const auto ours = descriptor_targets(::getpid());
  std::set<std::string> streams;
  for (int fd = 0; fd < 3; ++fd) {
    char target[256];
    const auto path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const auto n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) streams.insert(std::string(target, static_cast<std::size_t>(n)));
  }
  std::set<std::string> shared;
  for (const auto& target : descriptor_targets(pid, 3)) {
    const bool socket_or_pipe = target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0;
    if (socket_or_pipe && ours.count(target) && !streams.count(target)) shared.insert(target);
  }
  return shared;
}

}  // namespace job_test
