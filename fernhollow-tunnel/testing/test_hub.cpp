/*
 * Plays the hub's side of the QUIC link in tests. TestHub binds a UDP socket, and read_loop on
 * strand_ routes each datagram by sender. A known sender's datagram goes to its quic::Connection;
 * an unknown sender's starts a TLS 1.3 server session that requires a client certificate trusted
 * by device_ca. await_handshake wraps each successful connection in a HubSide and queues it for
 * accepted(), while failures go to refused_. HubSide turns HTTP/3 stream callbacks into
 * HubExchange state keyed by stream ID, and notifies each exchange's Wakeup so head, next_chunk
 * and done re-check their conditions.
 */
#include "fernhollow-tunnel/testing/test_hub.hpp"
#include "fernhollow-tunnel/testing/gnutls_check.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <vector>

namespace tunnel::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// --- HubExchange -------------------------------------------------------------

asio::awaitable<bool> HubExchange::head() {
  while (!head_done && !finished()) co_await wakeup.wait();
  // The loop also ends when the stream finishes, so false means it ended before any head arrived.
  co_return head_done;
}

asio::awaitable<std::optional<std::string>> HubExchange::next_chunk() {
  while (fresh.empty() && !finished()) co_await wakeup.wait();
  // Chunks queued before the stream finished are still handed out first; nullopt comes only when
  // the queue is empty.
  if (fresh.empty()) co_return std::nullopt;
  std::string chunk = std::move(fresh.front());
  fresh.pop_front();
  co_return chunk;
}

asio::awaitable<void> HubExchange::done() {
  while (!finished()) co_await wakeup.wait();
}

// --- HubSide -----------------------------------------------------------------

std::shared_ptr<HubExchange> HubSide::send(const HubRequest& request) {
  // Pseudo-header fields come before the caller's own fields, with a fixed authority of
  // "hub.test".
  HeaderFields head = {{":method", request.method},
                       {":scheme", "https"},
                       {":authority", "hub.test"},
                       {":path", request.path}};
  head.insert(head.end(), request.headers.begin(), request.headers.end());
  auto exchange = std::make_shared<HubExchange>();
  auto stream = connection_->submit_request(head);
  if (!stream) {
    // A request that could not be submitted is marked closed, so every wait on it returns at once.
    exchange->closed = true;
    return exchange;
  }
  exchange->stream = stream.value();
  // The exchange is registered before any data is sent, so callbacks for this stream find it.
  exchanges_[stream.value()] = exchange;
  // Large bodies go in pieces, as a client streams them.
  constexpr std::size_t kPiece = 1 << 20;
  // Sent in 1 MiB pieces: a 2.5 MiB body takes three send_data calls of 1, 1 and 0.5 MiB, and an
  // empty body takes none.
  for (std::size_t at = 0; at < request.body.size(); at += kPiece) {
    connection_->send_data(stream.value(), request.body.substr(at, kPiece));
  }
  if (request.finish) connection_->finish(stream.value());
  return exchange;
}

void HubSide::send_body(const HubExchange& exchange, std::string bytes, bool last) {
  connection_->send_data(exchange.stream, std::move(bytes));
  if (last) connection_->finish(exchange.stream);
}

asio::awaitable<std::shared_ptr<HubExchange>> HubSide::fetch(HubRequest request) {
  // Holding self keeps this HubSide, which fills the exchange, alive across the await.
  auto self = shared_from_this();
  auto exchange = send(request);
  co_await exchange->done();
  co_return exchange;
}

void HubSide::close(std::uint64_t code) { connection_->close(code, "hub closing"); }

void HubSide::on_header(std::int64_t stream, std::string_view name, std::string_view value) {
  auto it = exchanges_.find(stream);
  if (it == exchanges_.end()) return;
  // Fields arriving after the head was done are recorded as trailers.
  if (it->second->head_done) {
    it->second->trailers.push_back({std::string(name), std::string(value)});
    return;
  }
  if (name == ":status") {
    // `:status` is parsed into status and not kept among headers.
    it->second->status = static_cast<unsigned>(std::stoul(std::string(value)));
  } else {
    it->second->headers.push_back({std::string(name), std::string(value)});
  }
}

void HubSide::on_headers_end(std::int64_t stream) {
  auto it = exchanges_.find(stream);
  if (it == exchanges_.end()) return;
  it->second->head_done = true;
  it->second->wakeup.notify();
}

void HubSide::on_data(std::int64_t stream, std::span<const std::uint8_t> data) {
  auto it = exchanges_.find(stream);
  if (it == exchanges_.end()) return;
  std::string chunk(reinterpret_cast<const char*>(data.data()), data.size());
  // The chunk goes both into body, which keeps every byte, and into fresh, which next_chunk
  // drains.
  it->second->body += chunk;
  it->second->fresh.push_back(std::move(chunk));
  it->second->wakeup.notify();
}

void HubSide::on_end_stream(std::int64_t stream) {
  auto it = exchanges_.find(stream);
  if (it == exchanges_.end()) return;
  it->second->complete = true;
  it->second->wakeup.notify();
}

void HubSide::on_stream_reset(std::int64_t stream, std::uint64_t code) {
  auto it = exchanges_.find(stream);
  if (it == exchanges_.end()) return;
  // A reset after a clean end is not recorded, so complete stays the only outcome.
  if (!it->second->complete) it->second->reset = code;
  it->second->wakeup.notify();
}

void HubSide::on_stream_closed(std::int64_t stream, std::uint64_t code) {
  auto it = exchanges_.find(stream);
  if (it == exchanges_.end()) return;
  it->second->closed = true;
  // A close before completion with an error code counts as a reset unless one was already
  // recorded. The entry is then erased, and later callbacks for the stream are ignored.
  if (!it->second->complete && code != quic::kH3NoError && !it->second->reset) it->second->reset = code;
  it->second->wakeup.notify();
  exchanges_.erase(it);
}

void HubSide::on_connection_end(const quic::ConnectionEnd&) {
  // Every still-open exchange is marked closed and woken, so no waiter hangs once the connection
  // is gone.
  for (auto& [id, exchange] : exchanges_) {
    exchange->closed = true;
    exchange->wakeup.notify();
  }
  exchanges_.clear();
}

// --- TestHub -----------------------------------------------------------------

namespace {

gnutls_datum_t datum_of(const tls::Der& der) {
  // gnutls_datum_t needs a non-const pointer; the datum points into `der`, which must outlive its
  // use.
  return {const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
}

}  // namespace

TestHub::TestHub(asio::any_io_executor strand, HubOptions options)
    : strand_(std::move(strand)), options_(std::move(options)) {
  check_gnutls(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
  gnutls_datum_t cert = datum_of(options_.certificate);
  gnutls_datum_t key = datum_of(options_.private_key);
  check_gnutls(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_DER), "hub key");
  gnutls_datum_t ca = datum_of(options_.device_ca);
  // Client certificates are checked against device_ca.
  check_gnutls(gnutls_certificate_set_x509_trust_mem(credentials_, &ca, GNUTLS_X509_FMT_DER), "device ca");
  const char* error_at = nullptr;
  // TLS 1.3 only, as QUIC uses it, with middlebox compatibility mode turned off.
  check_gnutls(gnutls_priority_init(&priority_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", &error_at),
        "priority");
  // Binding here means endpoint() reports the real port even when options asked for port 0.
  socket_ = std::make_shared<udp::socket>(strand_,
                                          udp::endpoint(asio::ip::make_address(options_.address), options_.port));
  endpoint_ = socket_->local_endpoint();
}

TestHub::~TestHub() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (priority_) gnutls_priority_deinit(priority_);
}

std::shared_ptr<TestHub> TestHub::start(asio::any_io_executor strand, HubOptions options) {
  auto hub = std::shared_ptr<TestHub>(new TestHub(strand, std::move(options)));
  // The spawned loop holds `hub`, keeping the hub alive until read_loop returns.
  asio::co_spawn(strand, [hub]() -> asio::awaitable<void> { co_await hub->read_loop(); }, asio::detached);
  return hub;
}

void TestHub::send_raw(const udp::endpoint& to, std::string_view bytes) {
  boost::system::error_code ec;
  socket_->send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
}

void TestHub::stop() {
  // stopped_ is set before the socket closes, so read_loop returns on the resulting error. The
  // final notify makes accepted() return nullptr.
  stopped_ = true;
  boost::system::error_code ec;
  socket_->close(ec);
  for (auto& [from, connection] : connections_) connection->drop();
  connections_.clear();
  ready_.clear();
  wakeup_.notify();
}

asio::awaitable<std::shared_ptr<HubSide>> TestHub::accepted() {
  auto self = shared_from_this();
  while (ready_.empty() && !stopped_) co_await wakeup_.wait();
  if (ready_.empty()) co_return nullptr;
  auto link = std::move(ready_.front());
  ready_.pop_front();
  co_return link;
}

asio::awaitable<void> TestHub::await_handshake(std::shared_ptr<quic::Connection> connection) {
  auto self = shared_from_this();
  auto result = co_await connection->handshake();
  // A handshake that ends after stop() is discarded.
  if (stopped_) co_return;
  if (!result) {
    refused_.push_back(result.error().message());
    wakeup_.notify();
    co_return;
  }
  auto link = std::make_shared<HubSide>(connection);
  // Events are set before the HubSide is queued, so no stream callback can be missed.
  connection->set_events(link);
  ready_.push_back(link);
  wakeup_.notify();
}

asio::awaitable<void> TestHub::read_loop() {
  std::vector<std::uint8_t> buffer(65536);
  // The local copy keeps the socket alive for the loop even after stop().
  auto socket = socket_;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket->async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped_) co_return;
    std::span<const std::uint8_t> packet(buffer.data(), n);
    if (auto it = connections_.find(from); it != connections_.end()) {
      // A datagram for an ended connection is counted as late but still passed on to it.
      if (it->second->is_ended()) ++late_;
      it->second->receive(packet);
      continue;
    }
    gnutls_session_t session = nullptr;
    check_gnutls(gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA), "session");
    check_gnutls(gnutls_priority_set(session, priority_), "session priority");
    check_gnutls(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_), "session credentials");
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) throw std::runtime_error("configure session");
    // An empty alpn leaves ALPN unset.
    if (!options_.alpn.empty()) {
      gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                          static_cast<unsigned>(options_.alpn.size())};
      check_gnutls(gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY), "alpn");
    }
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // A null hostname verifies the client certificate against device_ca without checking any name.
    gnutls_session_set_verify_cert(session, nullptr, 0);
    auto connection = quic::Connection::accept(strand_, socket_, from, packet, session, options_.uni_streams);
    // Nothing is stored for an unaccepted datagram, so the sender's next datagram is tried as a
    // new connection again.
    if (!connection) continue;  // not an initial packet: dropped, as a server would
    ++seen_;
    connections_[from] = connection.value();
    // The handshake runs in its own coroutine, so this loop keeps delivering the datagrams it
    // needs.
    asio::co_spawn(strand_, await_handshake(connection.value()), asio::detached);
  }
}

}  // namespace tunnel::testing
