#pragma once

// A TCP listener on 127.0.0.1 at a port the kernel chooses, for the test
// servers that play a peer of the code under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace support::testing {

struct LoopbackListener {
  int fd = -1;             // close-on-exec; -1 when the socket could not listen
  std::uint16_t port = 0;  // the port it listens on
};

// Listens with an accept queue of `backlog`; the caller owns and closes `fd`.
inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener made;
  made.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (made.fd < 0 || ::bind(made.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(made.fd, backlog) != 0 ||
      ::getsockname(made.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (made.fd >= 0) ::close(made.fd);
    return {};
  }
  made.port = ntohs(address.sin_port);
  return made;
}

}  // namespace support::testing
