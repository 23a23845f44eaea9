#pragma once
// On the hub link the QUIC client (the daemon) is the HTTP/3 server, but the
// HTTP/3 library tells roles apart by the initiator bit of stream ids: it takes
// bidirectional streams opened by "the client" (id % 4 == 0) as requests and
// its own unidirectional streams to be "server" ones (id % 4 == 3). Flipping
// the initiator bit between the two libraries makes every stream look as the
// HTTP/3 roles expect, on both ends of the link; the hub's side (QUIC server,
// HTTP/3 client) uses the same mapping.

#include <cstdint>

namespace tunnel::quic {

constexpr std::int64_t h3_stream_id(std::int64_t quic_id) { return quic_id ^ 1; }
constexpr std::int64_t quic_stream_id(std::int64_t h3_id) { return h3_id ^ 1; }

}  // namespace tunnel::quic
