#pragma once
// A hub for tests and benchmarks: a QUIC server on 127.0.0.1 (or the address
// given) that accepts the daemon's connection, checks its device certificate,
// and sends HTTP/3 requests over it as the real hub does.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fernhollow-tunnel/quic_connection.hpp"
#include "fernhollow-tunnel/router.hpp"
#include "fernhollow-tunnel/tls.hpp"
#include "fernhollow-tunnel/wakeup.hpp"

struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;

namespace tunnel::testing {

struct HubOptions {
  tls::Der certificate;
  tls::Der private_key;  // PKCS#8
  tls::Der device_ca;    // whose device certificates are accepted
  std::string alpn = std::string(tls::kAlpn);  // empty: the hub offers none at all
  std::uint16_t port = 0;  // 0: any free port
  std::string address = "127.0.0.1";  // where it listens
  // How many unidirectional streams a daemon may open (none given: the
  // transport's own number).
  std::optional<std::uint64_t> uni_streams{};
};

struct HubRequest {
  std::string method = "GET";
  std::string path = "/";
  HeaderFields headers;
  std::string body;
  bool finish = true;  // false: the body is left open, for `HubSide::send_body` to go on
};

// One request as the hub saw it.
class HubExchange {
 public:
  std::int64_t stream = -1;
  unsigned status = 0;
  HeaderFields headers;
  HeaderFields trailers;               // fields that came after the body
  std::string body;                    // every byte received so far
  std::deque<std::string> fresh;       // chunks not yet taken by next_chunk
  bool head_done = false;
  bool complete = false;               // the response ended cleanly
  std::optional<std::uint64_t> reset;  // the daemon reset the stream
  bool closed = false;
  Wakeup wakeup;

  bool finished() const { return complete || reset || closed; }

  // Waits for the response head (false when the stream ended first).
  boost::asio::awaitable<bool> head();
  // The next chunk of body as it arrived; nullopt once the response is over.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  // Waits until the response is over.
  boost::asio::awaitable<void> done();
};

// The hub's side of one daemon connection.
class HubSide final : public quic::Events, public std::enable_shared_from_this<HubSide> {
 public:
  explicit HubSide(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}

  // Sends a request; the exchange fills as the response comes.
  std::shared_ptr<HubExchange> send(const HubRequest& request);
  // Sends more of the body of a request sent with `finish` false, and ends it
  // when `last`.
  void send_body(const HubExchange& exchange, std::string bytes, bool last);
  // Sends a request and waits for the whole response.
  boost::asio::awaitable<std::shared_ptr<HubExchange>> fetch(HubRequest request);
  // Ends the connection, in an orderly way with the default code.
  void close(std::uint64_t code = quic::kH3NoError);
  const quic::Connection& connection() const { return *connection_; }
  bool is_ended() const { return connection_->is_ended(); }
  boost::asio::awaitable<quic::ConnectionEnd> ended() { return connection_->ended(); }

  void on_header(std::int64_t stream, std::string_view name, std::string_view value) override;
  void on_headers_end(std::int64_t stream) override;
  void on_data(std::int64_t stream, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int64_t stream) override;
  void on_stream_reset(std::int64_t stream, std::uint64_t code) override;
  void on_stream_closed(std::int64_t stream, std::uint64_t code) override;
  void on_connection_end(const quic::ConnectionEnd& end) override;

 private:
  std::shared_ptr<quic::Connection> connection_;
  std::map<std::int64_t, std::shared_ptr<HubExchange>> exchanges_;
};

class TestHub : public std::enable_shared_from_this<TestHub> {
 public:
  // Binds its address and starts serving on `strand`.
  static std::shared_ptr<TestHub> start(boost::asio::any_io_executor strand, HubOptions options);
  ~TestHub();

  boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }

  // The next daemon connection whose handshake completed.
  boost::asio::awaitable<std::shared_ptr<HubSide>> accepted();
  // Handshakes that failed at the hub, with their reasons, so far.
  const std::vector<std::string>& refused() const { return refused_; }
  std::size_t connections_seen() const { return seen_; }
  // Datagrams that came for a connection after it had ended.
  std::size_t late_datagrams() const { return late_; }
  // Sends `bytes` as a datagram to `to` from the hub's socket.
  void send_raw(const boost::asio::ip::udp::endpoint& to, std::string_view bytes);

  // The hub goes away: every connection is dropped without a word and the
  // socket is closed.
  void stop();

 private:
  TestHub(boost::asio::any_io_executor strand, HubOptions options);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> await_handshake(std::shared_ptr<quic::Connection> connection);

  boost::asio::any_io_executor strand_;
  HubOptions options_;
  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  boost::asio::ip::udp::endpoint endpoint_;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  gnutls_priority_st* priority_ = nullptr;
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<quic::Connection>> connections_;
  std::deque<std::shared_ptr<HubSide>> ready_;
  std::vector<std::string> refused_;
  std::size_t seen_ = 0;
  std::size_t late_ = 0;
  Wakeup wakeup_;
  bool stopped_ = false;
};

}  // namespace tunnel::testing
