#pragma once
// A plain blocking TCP connection to the local server on 127.0.0.1, for the
// raw test client and the load programs.

#include <cstdint>

namespace darezazivuv::http::testing {

// A connected socket to 127.0.0.1:`port` with Nagle off, or -1 when it
// cannot connect. A nonzero `receive_buffer` fixes the socket's receive
// buffer before connecting. The caller closes it.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

}  // namespace darezazivuv::http::testing
