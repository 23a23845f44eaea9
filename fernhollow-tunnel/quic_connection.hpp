#pragma once
// One QUIC connection carrying HTTP/3, on either end of the hub link.
//
// The transport (ngtcp2), its TLS session (GnuTLS) and the HTTP/3 layer
// (nghttp3) are driven here: packets in and out over a UDP socket, the loss
// and idle timer, flow-control credit handed back as data is consumed, and
// outgoing bodies kept until the peer acknowledges them (the HTTP/3 layer
// does not copy them). The QUIC role and the HTTP/3 role are opposite to the
// usual ones on this link (see stream_ids.hpp): the daemon dials as the QUIC
// client and serves HTTP/3; the hub accepts as the QUIC server and sends
// requests. Stream ids in this interface are HTTP/3 ids.
//
// All calls and every `Events` callback happen on the connection's strand.
// Callbacks must not destroy the connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fernhollow-tunnel/router.hpp"
#include "fernhollow-tunnel/tls.hpp"
#include "support/error.hpp"

struct gnutls_session_int;

namespace tunnel::quic {

// HTTP/3 error codes used on this link (RFC 9114).
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;

// How a connection ended.
struct ConnectionEnd {
  bool orderly = false;  // the peer closed without an error
  std::string reason;    // for the error case: what the transport reported
};

// HTTP/3 events of a connection.
class Events {
 public:
  virtual ~Events() = default;
  virtual void on_header(std::int64_t stream, std::string_view name, std::string_view value) {}
  virtual void on_headers_end(std::int64_t stream) {}
  virtual void on_data(std::int64_t stream, std::span<const std::uint8_t> data) {}
  // The peer finished its side of the stream.
  virtual void on_end_stream(std::int64_t stream) {}
  // The peer reset the stream or asked us to stop sending on it.
  virtual void on_stream_reset(std::int64_t stream, std::uint64_t code) {}
  virtual void on_stream_closed(std::int64_t stream, std::uint64_t code) {}
  // Every byte queued with `send_data` has been taken by the transport.
  virtual void on_send_drained(std::int64_t stream) {}
  virtual void on_connection_end(const ConnectionEnd& end) {}
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Role { dialer, acceptor };

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The daemon's side: opens a UDP socket bound to port 0 of the unspecified
  // address of `remote`'s family and starts the handshake. Fails with "failed
  // to open a QUIC socket" or "failed to start the hub connection" (over the
  // cause).
  static support::Result<std::shared_ptr<Connection>> dial(boost::asio::any_io_executor strand,
                                                           const tls::ClientConfig& config,
                                                           const boost::asio::ip::udp::endpoint& remote,
                                                           std::string_view server_name);

  // The hub's side (tests and benchmarks): accepts the connection that
  // `first_packet` opens on `socket`, with a ready server TLS session (taken
  // over). Packets for it are then passed to `receive`. `uni_streams`, when
  // given, is how many unidirectional streams the dialer may open.
  static support::Result<std::shared_ptr<Connection>> accept(
      boost::asio::any_io_executor strand, std::shared_ptr<boost::asio::ip::udp::socket> socket,
      const boost::asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> first_packet,
      gnutls_session_int* session, std::optional<std::uint64_t> uni_streams = std::nullopt);

  // Waits for the handshake: success, or the reason it failed.
  boost::asio::awaitable<support::Result<void>> handshake();
  // HTTP/3 starts as the handshake completes. On the dialer's side a failure
  // to start it leaves the connection up; this tells whether it started, or
  // the HTTP/3 layer's reason.
  support::Result<void> http3_started() const;
  // Waits until the connection has ended, and tells how.
  boost::asio::awaitable<ConnectionEnd> ended();
  bool is_ended() const { return end_.has_value(); }
  // Waits until the connection has ended and, if it was closed by either
  // side, its closing period is over (three probe timeouts, during which the
  // dialer answers the peer's late packets with the close again): from then
  // on its socket is closed and nothing is sent or received.
  boost::asio::awaitable<void> idle();

  // Who hears the HTTP/3 events; the connection keeps it alive.
  void set_events(std::shared_ptr<Events> events) { events_ = std::move(events); }

  // Feeds one datagram received for this connection.
  void receive(std::span<const std::uint8_t> packet);

  // HTTP/3, acceptor side: opens a request stream and sends its head; the
  // body follows with `send_data` and `finish`. Returns the stream id.
  support::Result<std::int64_t> submit_request(const HeaderFields& head);
  // HTTP/3, dialer side: sends a response head; the body follows likewise.
  support::Result<void> submit_response(std::int64_t stream, const HeaderFields& head);
  // Queues body bytes; kept until acknowledged.
  void send_data(std::int64_t stream, std::string bytes);
  // Ends the body after what is queued.
  void finish(std::int64_t stream);
  // Bytes queued but not yet taken by the transport.
  std::size_t unsent(std::int64_t stream) const;
  // From now on the connection's flow-control credit for body bytes given to
  // `Events::on_data` goes back at once only while the bytes the listener
  // holds stay within `budget`; past it, only as `release_body` tells of
  // bytes let go, so the peer waits. Without a budget, credit goes back as
  // the bytes arrive.
  void set_body_budget(std::size_t budget);
  // The listener let go of `bytes` of the body bytes it was given.
  void release_body(std::size_t bytes);
  // Resets the stream both ways with an HTTP/3 error code.
  void reset_stream(std::int64_t stream, std::uint64_t code);
  // Closes the connection with an application error code and reason; the
  // closing period follows (see `idle`).
  void close(std::uint64_t code, std::string_view reason);
  // Ends the connection here without a word to the peer, as a process that
  // goes away does; the socket is given up at once.
  void drop();

  const boost::asio::any_io_executor& executor() const;
  // The peer's address.
  const boost::asio::ip::udp::endpoint& remote_endpoint() const;

  // What the peer announced: its maximum idle time-out (zero when it has
  // announced nothing yet).
  std::chrono::milliseconds peer_idle_timeout() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Events> events_;
  std::optional<ConnectionEnd> end_;
  friend struct Impl;
};

}  // namespace tunnel::quic
