/*
 * Runs one QUIC connection carrying HTTP/3. It is either a dialer, which owns its UDP socket and
 * read loop, or an acceptor, which is fed packets through receive from a shared socket. Incoming
 * packets go into ngtcp2 through on_packet. ngtcp2's stream callbacks pass data to nghttp3, and
 * nghttp3's callbacks report headers, body data and stream ends to the Events listener. Outgoing
 * bodies are queued as OutBody chunks that nghttp3 pulls through read_data_cb. flush packs them
 * into packets until nothing is left and then re-arms the expiry timer. end records the
 * connection's end once, wakes every waiter and, for a dialer, keeps the socket through the
 * closing period.
 */
#include "fernhollow-tunnel/quic_connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "fernhollow-tunnel/stream_ids.hpp"
#include "fernhollow-tunnel/wakeup.hpp"

namespace tunnel::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Flow-control windows offered to the peer. The connection window is handed
// back as data is consumed, so these bound only what may be in flight.
constexpr std::uint64_t kStreamWindow = 4 * 1024 * 1024;
// This is four times the stream window, so about four streams can fill their windows at the same
// time before the connection window binds.
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
// The hub may open at least this many request streams at once; closed ones
// are replaced as they end.
constexpr std::uint64_t kMaxBidiStreams = 128;
// This leaves room for the peer's three HTTP/3 unidirectional streams (control, QPACK encoder and
// QPACK decoder), with some to spare.
constexpr std::uint64_t kMaxUniStreams = 8;
// Every packet buffer below is an array of this size: the largest UDP payload ngtcp2 uses for path
// MTU discovery.
constexpr std::size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Packets written in one go before the strand is given to other work.
constexpr int kPacketsPerFlush = 64;

// ngtcp2 timestamps are nanoseconds on a monotonic clock. steady_clock keeps them from jumping
// with wall time, and arm_timer compares ngtcp2 expiries against this same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Supplies connection ids, stateless reset tokens and ngtcp2's own randomness, all from GnuTLS's
// random generator.
void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Only the first len bytes of data are filled, and datalen records that length.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

// An outgoing body: chunks in order, those handed to the transport kept until
// acknowledged or until the stream is closed (the transport reads them in
// place, also to send them again).
struct OutBody {
  // Chunks before index handed_chunks have been given to nghttp3, and the rest are only queued. A
  // chunk leaves the front only once it is fully acknowledged, because its bytes may still be read
  // for retransmission.
  std::deque<std::string> chunks;
  std::size_t acked_in_front = 0;  // bytes of chunks.front() acknowledged
  std::size_t handed_chunks = 0;   // chunks fully handed to the transport
  bool eof = false;
  bool has_reader = false;  // a head was submitted with a body reader
  bool reset = false;       // reset here: nothing more is queued or handed

  // Counts only bytes never handed to nghttp3. Chunks of 10, 20 and 30 bytes with handed_chunks 1
  // give 50.
  std::size_t unsent() const {
    std::size_t n = 0;
    for (std::size_t i = handed_chunks; i < chunks.size(); ++i) n += chunks[i].size();
    return n;
  }
};

// Names the common transport codes in messages. Any other code is printed as its decimal number.
std::string transport_error_name(std::uint64_t code) {
  switch (code) {
    case NGTCP2_NO_ERROR: return "NO_ERROR";
    case NGTCP2_INTERNAL_ERROR: return "INTERNAL_ERROR";
    case NGTCP2_CONNECTION_REFUSED: return "CONNECTION_REFUSED";
    case NGTCP2_FLOW_CONTROL_ERROR: return "FLOW_CONTROL_ERROR";
    case NGTCP2_STREAM_LIMIT_ERROR: return "STREAM_LIMIT_ERROR";
    case NGTCP2_PROTOCOL_VIOLATION: return "PROTOCOL_VIOLATION";
    default: return std::to_string(code);
  }
}

// Builds the text shown to the user from a close error. An application close gives its code.
// Transport codes 0x100 to 0x1ff become a TLS alert name (0x12a gives alert 42), and other
// transport codes get a name or a number. The peer's reason phrase is appended in parentheses when
// present.
std::string close_reason(const ngtcp2_connection_close_error& ccerr) {
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text = "closed by the peer with application error " + std::to_string(ccerr.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      // This returns before the reason phrase is appended, so an idle close always reads just
      // "idle timeout".
      return "idle timeout";
    default:
      if (ccerr.error_code >= 0x100 && ccerr.error_code < 0x200) {
        const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100));
        text = std::string("refused by the peer with TLS alert ") + (alert ? alert : std::to_string(ccerr.error_code - 0x100));
      } else {
        text = "closed by the peer with transport error " + transport_error_name(ccerr.error_code);
      }
  }
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

// A close is orderly when it is an application close with 0 or the HTTP/3 no-error code, or a
// transport close with NO_ERROR. Idle closes and everything else are not orderly.
bool is_orderly(const ngtcp2_connection_close_error& ccerr) {
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return ccerr.error_code == 0 || ccerr.error_code == kH3NoError;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      return ccerr.error_code == NGTCP2_NO_ERROR;
    default:
      return false;
  }
}

}  // namespace

// Holds all per-connection state behind Connection. ngtcp2, nghttp3 and the TLS conn_ref all get
// this object's address as user_data, so it must not move while they exist. The unique_ptr held by
// Connection keeps it at one address.
struct Connection::Impl {
  // The back pointer is set in the Connection constructor. It is used to reach end_, events_ and
  // weak_from_this.
  Connection* self = nullptr;
  Role role;
  asio::any_io_executor strand;
  // The pointer is shared because an acceptor uses a socket it does not own. release closes the
  // socket only for a dialer.
  std::shared_ptr<udp::socket> socket;
  udp::endpoint remote;
  udp::endpoint local;
  asio::steady_timer timer;
  // handshake() waits on this in a loop and rechecks its condition after each wake. It is notified
  // on handshake completion and on end.
  Wakeup handshake_signal;
  Wakeup end_signal;
  // Ends the closing or draining period after the connection's end.
  asio::steady_timer linger_timer;
  Wakeup idle_signal;

  // The destructor frees these in order: h3 first, then conn, then session.
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t session = nullptr;
  // Set as the GnuTLS session pointer. ngtcp2's GnuTLS helpers follow it back to conn through
  // get_conn.
  ngtcp2_crypto_conn_ref conn_ref{};
  // path stores raw pointers into these two buffers, so the buffers live here for as long as path
  // is used. set_path fills all three.
  sockaddr_storage local_addr{};
  sockaddr_storage remote_addr{};
  ngtcp2_path path{};

  bool handshake_done = false;
  std::optional<std::string> handshake_error;
  // Why HTTP/3 could not start, on the dialer's side, where that does not
  // fail the handshake: the connection is up and its server reports it.
  std::optional<std::string> http3_error;
  // Makes schedule_flush coalesce its calls, so at most one posted flush is waiting at any time.
  bool flush_pending = false;
  // Set by end. From then on, flush, arm_timer, on_packet and release_body leave conn alone.
  bool closed = false;
  // The packet that closed the connection here, sent again for each packet
  // the peer sends while the connection is closing.
  std::vector<std::uint8_t> close_packet;
  bool idle = false;  // ended, and its closing or draining period is over
  // Entries are made by submit_request and submit_response. They are erased when nghttp3 reports
  // the stream closed, or when a response submission fails.
  std::map<std::int64_t, OutBody> bodies;  // by HTTP/3 stream id
  std::unique_ptr<tls::HubCheck> hub_check;  // outlives `session`, which points into it
  // Request body bytes the listener holds, and the connection-level credit
  // kept back while they exceed the budget (see `set_body_budget`).
  std::optional<std::size_t> body_budget;
  // Body bytes delivered through on_data and not yet given back through release_body.
  std::size_t body_held = 0;
  // Connection credit that take_body withheld while body_held was over the budget. release_body
  // repays all of it in one step.
  std::size_t credit_owed = 0;

  // conn, h3 and session stay null until dial, accept or the handshake creates them, and the
  // destructor frees only the ones that exist.
  Impl(Role r, asio::any_io_executor ex)
      : role(r), strand(ex), timer(ex), linger_timer(ex) {}

  // The order is HTTP/3, then transport, then the TLS session the transport holds as its native
  // handle. hub_check is a member, so it is destroyed only after this body has run.
  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  // Null once end has moved the listener out. That is why every callback checks it before calling.
  Events* events() const { return self->events_.get(); }

  // Copies both endpoints into storage owned here, because path keeps raw pointers to them. Call
  // it only after local and remote have their final values.
  void set_path() {
    std::memcpy(&local_addr, local.data(), local.size());
    std::memcpy(&remote_addr, remote.data(), remote.size());
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr);
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr);
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  }

  // --- transport callbacks -------------------------------------------------

  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  // ngtcp2's GnuTLS helper calls this through conn_ref to get from a TLS session back to its
  // ngtcp2 connection.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn; }

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  }

  // Each new connection id gets a random value of the requested length and a random stateless
  // reset token.
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    *cid = random_cid(cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // Runs inside ngtcp2 while it reads a handshake packet. Returning NGTCP2_ERR_CALLBACK_FAILURE
  // makes that read fail, and on_packet then calls fail. The dialer's fail uses handshake_error as
  // its reason, and handshake() reports it on both sides.
  static int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    auto* impl = of(user_data);
    if (impl->role == Role::dialer) {
      // The ALPN list is mandatory: a hub that chose none is refused.
      gnutls_datum_t proto{};
      if (gnutls_alpn_get_selected_protocol(impl->session, &proto) != 0 ||
          std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != tls::kAlpn) {
        impl->handshake_error = "the hub did not agree on the application protocol " + std::string(tls::kAlpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    // HTTP/3 starts at once, so that nothing the peer sends right after the
    // handshake finds it missing. On the dialer's side a failure leaves the
    // connection up, for its HTTP/3 server to report.
    if (impl->start_http3() != 0 && impl->role == Role::acceptor) {
      // start_http3 sets http3_error on each nonzero return, so the optional has a value here.
      impl->handshake_error = "failed to start HTTP/3: " + *impl->http3_error;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Set only after HTTP/3 has been attempted, so a successful handshake() on the acceptor always
    // finds h3 in place.
    impl->handshake_done = true;
    impl->handshake_signal.notify();
    return 0;
  }

  // Until h3 exists, stream data is accepted by the transport but ignored, and its flow-control
  // credit is not given back.
  static int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* user_data, void*) {
    auto* impl = of(user_data);
    if (!impl->h3) return 0;
    const auto consumed = nghttp3_conn_read_stream(impl->h3, h3_stream_id(stream_id), data, len,
                                                   flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    if (consumed < 0) {
      // A stream that nghttp3 no longer tracks is not a connection error; its data is discarded.
      if (consumed == NGHTTP3_ERR_STREAM_NOT_FOUND) return 0;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Credit for the framing the HTTP/3 layer consumed goes back at once.
    ngtcp2_conn_extend_max_stream_offset(impl->conn, stream_id, static_cast<std::uint64_t>(consumed));
    // If a 1000-byte stream segment carries a 990-byte DATA payload, consumed is 10 here. The
    // other 990 bytes are credited from h3_recv_data_cb.
    ngtcp2_conn_extend_max_offset(impl->conn, static_cast<std::uint64_t>(consumed));
    return 0;
  }

  // Passes acknowledged byte counts to nghttp3. nghttp3 reports them back through h3_acked_cb,
  // which frees OutBody chunks.
  static int acked_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t len,
                             void* user_data, void*) {
    auto* impl = of(user_data);
    if (impl->h3 && nghttp3_conn_add_ack_offset(impl->h3, h3_stream_id(stream_id), len) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                             std::uint64_t code, void* user_data, void*) {
    auto* impl = of(user_data);
    // A close without an application error code reaches nghttp3 as H3_NO_ERROR.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (impl->h3) {
      const int rv = nghttp3_conn_close_stream(impl->h3, h3_stream_id(stream_id), code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A peer's request stream ended: let it open another.
    if (!ngtcp2_conn_is_local_stream(impl->conn, stream_id) && (stream_id & 0x2) == 0) {
      // Raises the limit by one for each closed stream the peer opened, so the peer keeps at most
      // kMaxBidiStreams open at once. Bit 0x2 clear in the condition marks a bidirectional stream.
      ngtcp2_conn_extend_max_streams_bidi(impl->conn, 1);
    }
    return 0;
  }

  // A peer's RESET_STREAM and its STOP_SENDING (below) are handled the same way. The HTTP/3 read
  // side is shut, and the listener hears on_stream_reset with the peer's code.
  static int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                             void* user_data, void*) {
    auto* impl = of(user_data);
    if (impl->h3 && nghttp3_conn_shutdown_stream_read(impl->h3, h3_stream_id(stream_id)) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (impl->events()) impl->events()->on_stream_reset(h3_stream_id(stream_id), code);
    return 0;
  }

  static int stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data,
                             void*) {
    auto* impl = of(user_data);
    if (impl->h3 && nghttp3_conn_shutdown_stream_read(impl->h3, h3_stream_id(stream_id)) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (impl->events()) impl->events()->on_stream_reset(h3_stream_id(stream_id), code);
    return 0;
  }

  // Only the dialer is the HTTP/3 server, and that side has to track how many request streams the
  // peer may open.
  static int extend_max_remote_bidi_cb(ngtcp2_conn*, std::uint64_t max_streams, void* user_data) {
    auto* impl = of(user_data);
    if (impl->h3 && impl->role == Role::dialer) nghttp3_conn_set_max_client_streams_bidi(impl->h3, max_streams);
    return 0;
  }

  // The peer granted more stream credit. This unblocks a stream that flush blocked after
  // NGTCP2_ERR_STREAM_DATA_BLOCKED, so a later flush can write it again.
  static int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                       void* user_data, void*) {
    auto* impl = of(user_data);
    if (impl->h3 && nghttp3_conn_unblock_stream(impl->h3, h3_stream_id(stream_id)) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // The dialer gets the client Initial and Retry hooks, and the acceptor gets the server Initial
  // hook. All the other callbacks are shared.
  ngtcp2_callbacks transport_callbacks() {
    ngtcp2_callbacks cb{};
    if (role == Role::dialer) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_offset_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stop_sending_cb;
    cb.extend_max_remote_streams_bidi = extend_max_remote_bidi_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    return cb;
  }

  ngtcp2_transport_params transport_params(std::chrono::milliseconds idle) {
    // Every limit defaults to zero: a peer could open no stream and send nothing.
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = kMaxBidiStreams;
    params.initial_max_streams_uni = kMaxUniStreams;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    // Milliseconds become ngtcp2's nanoseconds: 60000 ms gives 60,000,000,000 ns.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
    return params;
  }

  // --- HTTP/3 callbacks ----------------------------------------------------

  static int h3_acked_cb(nghttp3_conn*, std::int64_t stream, std::uint64_t len, void* user_data, void*) {
    // Consumes len acknowledged bytes from the front. Take chunks of 5 and 8 bytes with
    // acked_in_front 3 and len 6. The first chunk's last 2 bytes finish it and it is popped. The
    // remaining 4 bytes leave acked_in_front at 4 on the 8-byte chunk.
    auto* impl = of(user_data);
    auto it = impl->bodies.find(stream);
    if (it == impl->bodies.end()) return 0;
    OutBody& body = it->second;
    while (len > 0 && !body.chunks.empty()) {
      const std::size_t left = body.chunks.front().size() - body.acked_in_front;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, len));
      body.acked_in_front += take;
      len -= take;
      if (body.acked_in_front == body.chunks.front().size()) {
        body.chunks.pop_front();
        body.acked_in_front = 0;
        // Keeps handed_chunks counted from the new front chunk.
        if (body.handed_chunks > 0) --body.handed_chunks;
      }
    }
    return 0;
  }

  static int h3_stream_close_cb(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* user_data,
                                void*) {
    auto* impl = of(user_data);
    // Chunks are freed only here, once nghttp3 is finished with the stream. reset_stream relies on
    // handed chunks staying until this point.
    impl->bodies.erase(stream);
    if (impl->events()) impl->events()->on_stream_closed(stream, code);
    return 0;
  }

  static int h3_recv_data_cb(nghttp3_conn*, std::int64_t stream, const std::uint8_t* data, std::size_t len,
                             void* user_data, void*) {
    auto* impl = of(user_data);
    // Body bytes are not in what the HTTP/3 layer reports as consumed; they
    // are taken here, so the stream's credit goes back now or large bodies
    // stall. The connection's goes back within the body budget.
    ngtcp2_conn_extend_max_stream_offset(impl->conn, quic_stream_id(stream), len);
    // take_body decides whether the connection-level credit for these bytes goes back now or is
    // owed.
    impl->take_body(len);
    if (impl->events()) impl->events()->on_data(stream, {data, len});
    return 0;
  }

  static int h3_deferred_consume_cb(nghttp3_conn*, std::int64_t stream, std::size_t consumed,
                                    void* user_data, void*) {
    auto* impl = of(user_data);
    // These are bytes nghttp3 consumed later than it received them. They are credited at both the
    // stream and the connection level.
    ngtcp2_conn_extend_max_stream_offset(impl->conn, quic_stream_id(stream), consumed);
    ngtcp2_conn_extend_max_offset(impl->conn, consumed);
    return 0;
  }

  static int h3_recv_header_cb(nghttp3_conn*, std::int64_t stream, std::int32_t, nghttp3_rcbuf* name,
                               nghttp3_rcbuf* value, std::uint8_t, void* user_data, void*) {
    auto* impl = of(user_data);
    const auto n = nghttp3_rcbuf_get_buf(name);
    const auto v = nghttp3_rcbuf_get_buf(value);
    if (impl->events()) {
      impl->events()->on_header(stream, {reinterpret_cast<const char*>(n.base), n.len},
                                {reinterpret_cast<const char*>(v.base), v.len});
    }
    return 0;
  }

  static int h3_end_headers_cb(nghttp3_conn*, std::int64_t stream, int, void* user_data, void*) {
    auto* impl = of(user_data);
    if (impl->events()) impl->events()->on_headers_end(stream);
    return 0;
  }

  static int h3_end_stream_cb(nghttp3_conn*, std::int64_t stream, void* user_data, void*) {
    auto* impl = of(user_data);
    if (impl->events()) impl->events()->on_end_stream(stream);
    return 0;
  }

  static int h3_stop_sending_cb(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* user_data,
                                void*) {
    auto* impl = of(user_data);
    // Both requests from nghttp3, this one and the reset below, pass the stream and code straight
    // to ngtcp2's read or write shutdown.
    ngtcp2_conn_shutdown_stream_read(impl->conn, quic_stream_id(stream), code);
    return 0;
  }

  static int h3_reset_stream_cb(nghttp3_conn*, std::int64_t stream, std::uint64_t code, void* user_data,
                                void*) {
    auto* impl = of(user_data);
    ngtcp2_conn_shutdown_stream_write(impl->conn, quic_stream_id(stream), code);
    return 0;
  }

  static nghttp3_ssize read_data_cb(nghttp3_conn*, std::int64_t stream, nghttp3_vec* vec, std::size_t veccnt,
                                    std::uint32_t* pflags, void* user_data, void*) {
    // Hands nghttp3 pointers into queued chunks, up to veccnt of them, and advances handed_chunks.
    // Those chunks must stay unchanged until they are acknowledged or the stream closes.
    auto* impl = of(user_data);
    auto it = impl->bodies.find(stream);
    // A stream with no OutBody gets an empty body that ends at once.
    if (it == impl->bodies.end()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    OutBody& body = it->second;
    std::size_t n = 0;
    // With no chunk queued and eof not set, WOULDBLOCK is returned below. nghttp3 then waits for
    // send_data or finish to resume the stream.
    while (n < veccnt && body.handed_chunks < body.chunks.size()) {
      std::string& chunk = body.chunks[body.handed_chunks++];
      vec[n].base = reinterpret_cast<std::uint8_t*>(chunk.data());
      vec[n].len = chunk.size();
      ++n;
    }
    const bool all_handed = body.handed_chunks == body.chunks.size();
    // EOF is flagged only when finish has been called and every chunk is handed. If eof is set and
    // nothing is queued, the call returns 0 with EOF, which ends the body.
    if (all_handed && body.eof) *pflags |= NGHTTP3_DATA_FLAG_EOF;
    if (n == 0 && !body.eof) return NGHTTP3_ERR_WOULDBLOCK;
    if (all_handed && n > 0 && impl->events()) {
      // Told after this call returns: the callee may queue more.
      asio::post(impl->strand, [weak = impl->self->weak_from_this(), stream] {
        if (auto self = weak.lock(); self && self->events_) self->events_->on_send_drained(stream);
      });
    }
    return static_cast<nghttp3_ssize>(n);
  }

  // Without a budget, credit goes back at once. With budget 100 and body_held 90, a 30-byte piece
  // makes body_held 120 and owes all 30 bytes, so the peer's window shrinks by what the listener
  // holds.
  void take_body(std::size_t len) {
    if (!body_budget) {
      ngtcp2_conn_extend_max_offset(conn, len);
      return;
    }
    body_held += len;
    if (body_held <= *body_budget) {
      ngtcp2_conn_extend_max_offset(conn, len);
    } else {
      credit_owed += len;
    }
  }

  // Repays all owed credit once body_held is back within the budget. Continuing the example,
  // releasing 25 of 120 leaves 95, and credit grows by 30. Releasing more than is held stops at
  // zero. Nothing is repaid after close.
  void release_body(std::size_t len) {
    body_held -= std::min(len, body_held);
    if (credit_owed == 0 || (body_budget && body_held > *body_budget) || closed) return;
    // What was kept back is at most one connection window: the peer cannot
    // send more than that without credit.
    ngtcp2_conn_extend_max_offset(conn, std::exchange(credit_owed, 0));
    // New credit reaches the peer only inside a packet, so a flush is queued.
    schedule_flush();
  }

  int start_http3() {
    // Creates the HTTP/3 side, then opens and binds the three unidirectional streams it needs:
    // control, QPACK encoder and QPACK decoder. Every failure records its text in http3_error.
    nghttp3_callbacks cb{};
    cb.acked_stream_data = h3_acked_cb;
    cb.stream_close = h3_stream_close_cb;
    cb.recv_data = h3_recv_data_cb;
    cb.deferred_consume = h3_deferred_consume_cb;
    cb.recv_header = h3_recv_header_cb;
    cb.recv_trailer = h3_recv_header_cb;  // told apart by coming after the head
    cb.end_headers = h3_end_headers_cb;
    cb.end_stream = h3_end_stream_cb;
    cb.stop_sending = h3_stop_sending_cb;
    cb.reset_stream = h3_reset_stream_cb;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    const nghttp3_mem* mem = nghttp3_mem_default();
    // The QUIC dialer is the HTTP/3 server on this link.
    const int rv = role == Role::dialer ? nghttp3_conn_server_new(&h3, &cb, &settings, mem, this)
                                        : nghttp3_conn_client_new(&h3, &cb, &settings, mem, this);
    if (rv != 0) {
      http3_error = nghttp3_strerror(rv);
      return rv;
    }
    if (role == Role::dialer) {
      // This matches the initial limit offered in transport_params. Later raises arrive through
      // extend_max_remote_bidi_cb.
      nghttp3_conn_set_max_client_streams_bidi(h3, kMaxBidiStreams);
    }
    std::int64_t control = 0, encoder = 0, decoder = 0;
    // Fails when the peer's transport parameters allow fewer than three unidirectional streams.
    if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0) {
      http3_error = "the peer allows too few unidirectional streams";
      return -1;
    }
    if (nghttp3_conn_bind_control_stream(h3, h3_stream_id(control)) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3, h3_stream_id(encoder), h3_stream_id(decoder)) != 0) {
      http3_error = "cannot bind its streams";
      return -1;
    }
    return 0;
  }

  // --- packet I/O ----------------------------------------------------------

  void send_packet(const std::uint8_t* data, std::size_t len) {
    boost::system::error_code ec;
    socket->send_to(asio::buffer(data, len), remote, 0, ec);
    // A lost datagram is the transport's to recover; nothing to do here.
  }

  // Ends the connection. A connection that was closed (by either side) keeps
  // its socket for `linger`, its closing or draining period, so that a late
  // packet of the peer's is answered with the close again instead of
  // reaching a socket that is gone or, later, another one on the same port.
  void end(ConnectionEnd how, std::chrono::nanoseconds linger = {}) {
    // Runs only once. Later calls, whether from a close, a failure or a socket error, return here.
    if (self->end_) return;
    closed = true;
    timer.cancel();
    // A handshake still in progress takes the end reason as its failure, so handshake() can report
    // why it stopped.
    if (!handshake_done && !handshake_error) handshake_error = how.reason;
    self->end_ = how;
    handshake_signal.notify();
    end_signal.notify();
    // An acceptor's socket is not closed here, so it is released at once. A dialer with a closing
    // period waits on linger_timer instead.
    if (role != Role::dialer || linger <= std::chrono::nanoseconds::zero()) {
      release();
    } else {
      linger_timer.expires_after(linger);
      // The capture is weak, so nothing happens if the Connection is already gone. A cancelled
      // wait arrives with ec set and does not release.
      linger_timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto later = weak.lock()) later->impl_->release();
      });
    }
    // The listener goes with the connection's end: it may hold the connection.
    if (auto listener = std::move(self->events_)) listener->on_connection_end(how);
  }

  // The closing or draining period: three probe timeouts (RFC 9000, 10.2).
  std::chrono::nanoseconds closing_period() const {
    // ngtcp2_conn_get_pto returns nanoseconds. A 200 ms probe timeout gives a 600 ms period.
    return std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  }

  // Gives up the socket: nothing more is sent or received.
  void release() {
    // Runs once, so the idle signal fires only once.
    if (idle) return;
    idle = true;
    if (role == Role::dialer && socket) {
      boost::system::error_code ec;
      socket->close(ec);
    }
    idle_signal.notify();
  }

  // A packet of the peer's after the connection was closed here.
  void answer_late_packet() {
    // The close is resent only until release; after that the period is over.
    if (!idle && !close_packet.empty()) send_packet(close_packet.data(), close_packet.size());
  }

  // Ends the connection after a fatal transport error.
  void fail(int rv) {
    // The transport is closing or draining after a close was sent or received. Its recorded close
    // error gives both the reason and whether the end is orderly, and the socket lingers.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      end({is_orderly(ccerr), close_reason(ccerr)}, closing_period());
      return;
    }
    // An idle timeout ends without a closing period, so the socket is released at once.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      end({false, "idle timeout"});
      return;
    }
    std::string reason = ngtcp2_strerror(rv);
    // Before the dialer's handshake completes, the library text is replaced by the most specific
    // reason available. The order of preference is a callback's handshake_error, then the
    // certificate verification status, then the TLS alert.
    if (role == Role::dialer && !handshake_done) {
      if (handshake_error) {
        reason = *handshake_error;
      } else if (const unsigned status = gnutls_session_get_verify_cert_status(session); status != 0) {
        gnutls_datum_t text{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
          reason = "the hub's certificate was refused: " + std::string(reinterpret_cast<char*>(text.data), text.size);
          gnutls_free(text.data);
        }
      } else if (const auto alert = ngtcp2_conn_get_tls_alert(conn); alert != 0) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        reason = std::string("TLS handshake failed with alert ") + (name ? name : std::to_string(alert));
      }
    }
    // Tell the peer, as far as the transport still can.
    std::array<std::uint8_t, kMaxPacket> buffer;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A crypto failure with an alert goes to the peer as that alert. Any other library error is
    // mapped by ngtcp2 to a transport error code.
    if (const auto alert = ngtcp2_conn_get_tls_alert(conn); rv == NGTCP2_ERR_CRYPTO && alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    ngtcp2_pkt_info pi{};
    // The packet is written with a null path and sent to remote. It is also kept so that late
    // packets during the closing period can be answered with it.
    const auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buffer.data(), buffer.size(),
                                                      &ccerr, now_ts());
    if (n > 0) {
      close_packet.assign(buffer.data(), buffer.data() + n);
      send_packet(buffer.data(), static_cast<std::size_t>(n));
    }
    end({false, reason}, closing_period());
  }

  // Does nothing while a flush is already posted or after close. The posted task clears
  // flush_pending before flushing, so the flush itself can queue the next one.
  void schedule_flush() {
    if (flush_pending || closed) return;
    flush_pending = true;
    asio::post(strand, [weak = self->weak_from_this()] {
      if (auto self = weak.lock()) {
        self->impl_->flush_pending = false;
        self->impl_->flush();
      }
    });
  }

  void flush() {
    if (closed) return;
    std::array<std::uint8_t, kMaxPacket> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Each pass fetches the next stream data from nghttp3 and lets ngtcp2 build one packet, with
    // or without that data. The loop ends when ngtcp2 writes nothing.
    for (int packets = 0;;) {
      std::int64_t stream_id = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec;
      nghttp3_ssize veccnt = 0;
      // With no connection credit left, no stream data is fetched, and packets carry only the
      // transport's own frames.
      if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
        veccnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec.data(), vec.size());
        if (veccnt < 0) {
          fail(NGTCP2_ERR_CALLBACK_FAILURE);
          return;
        }
      }
      // -1 asks ngtcp2 for a packet without stream data.
      const std::int64_t quic_id = stream_id < 0 ? -1 : quic_stream_id(stream_id);
      ngtcp2_ssize written = -1;
      // MORE lets ngtcp2 return WRITE_MORE while the packet still has room. Data from several
      // streams can then share one packet, which keeps being built in the same buffer.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer.data(), buffer.size(), &written,
                                               flags, quic_id, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                               static_cast<std::size_t>(veccnt), now_ts());
      if (n < 0) {
        // The stream's own window is spent. nghttp3 skips the stream until
        // extend_max_stream_data_cb unblocks it, and the loop tries other data.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(h3, stream_id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3, stream_id);
          continue;
        }
        // The stream data went in and the packet still has room. nghttp3 learns how much was
        // written, and the next pass adds to the same packet.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(written));
          continue;
        }
        fail(static_cast<int>(n));
        return;
      }
      // written stays -1 when no stream data went into the packet. Otherwise nghttp3 moves its
      // write offset past the bytes sent.
      if (written >= 0) nghttp3_conn_add_write_offset(h3, stream_id, static_cast<std::size_t>(written));
      // 0 means the transport has nothing more to send right now.
      if (n == 0) break;
      send_packet(buffer.data(), static_cast<std::size_t>(n));
      // After kPacketsPerFlush packets, the rest waits for a posted flush, so that other work
      // queued on the strand gets a turn.
      if (++packets == kPacketsPerFlush) {
        schedule_flush();
        break;
      }
    }
    arm_timer();
  }

  // Sets the timer to ngtcp2's next deadline. A deadline already past gives a wait of 0, which
  // fires at once. Re-arming cancels the pending wait, whose handler then sees an error and
  // returns.
  void arm_timer() {
    if (closed) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    const ngtcp2_tstamp now = now_ts();
    const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer.expires_after(wait);
    timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->impl_->closed) return;
      const int rv = ngtcp2_conn_handle_expiry(self->impl_->conn, now_ts());
      if (rv != 0) {
        self->impl_->fail(rv);
        return;
      }
      self->impl_->flush();
    });
  }

  // Each packet read without error is followed by a flush. The flush sends acknowledgements and
  // replies and re-arms the timer.
  void on_packet(std::span<const std::uint8_t> packet) {
    if (closed) return;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), now_ts());
    if (rv != 0) {
      fail(rv);
      return;
    }
    flush();
  }

  // The dialer's own socket: reads until the connection ends.
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    // 65536 bytes hold any UDP datagram payload.
    std::vector<std::uint8_t> buffer(65536);
    auto socket = self->impl_->socket;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await socket->async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // operation_aborted comes from an outstanding receive being cancelled, for example when
        // release closes the socket. Errors after close also end the loop without calling end.
        if (!self->impl_->closed && ec != asio::error::operation_aborted) {
          self->impl_->end({false, "socket error: " + ec.message()});
        }
        co_return;
      }
      // Datagrams from any other address are ignored.
      if (from != self->impl_->remote) continue;
      if (self->impl_->closed) {
        self->impl_->answer_late_packet();
        continue;
      }
      self->impl_->on_packet({buffer.data(), n});
    }
  }
};

// Sets the back pointer before anything can reach Impl's callbacks.
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Connection::~Connection() = default;

const asio::any_io_executor& Connection::executor() const { return impl_->strand; }

// Returns 0 until the peer's transport parameters are known. After that it returns the peer's idle
// timeout, truncated to whole milliseconds.
std::chrono::milliseconds Connection::peer_idle_timeout() const {
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (!params) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(params->max_idle_timeout / NGTCP2_MILLISECONDS);
}

support::Result<std::shared_ptr<Connection>> Connection::dial(asio::any_io_executor strand,
                                                              const tls::ClientConfig& config,
                                                              const udp::endpoint& remote,
                                                              std::string_view server_name) {
  auto impl = std::make_unique<Impl>(Role::dialer, strand);
  impl->remote = remote;
  impl->socket = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  // Port 0 binds an ephemeral port in the remote's address family.
  const udp::endpoint bind_to(remote.address().is_v4() ? udp::v4() : udp::v6(), 0);
  impl->socket->open(bind_to.protocol(), ec);
  if (!ec) impl->socket->bind(bind_to, ec);
  if (!ec) impl->local = impl->socket->local_endpoint(ec);
  if (ec) return support::failure(support::Error(ec.message()).context("failed to open a QUIC socket"));
  // The path names the local address the peer sees, the loopback or any.
  impl->local = udp::endpoint(remote.address().is_loopback() ? remote.address() : impl->local.address(),
                              impl->local.port());
  impl->set_path();

  impl->hub_check = std::make_unique<tls::HubCheck>(std::string(server_name));
  auto session = tls::new_client_session(config, *impl->hub_check);
  if (!session) return support::failure(std::move(session).assume_error().context("failed to start the hub connection"));
  impl->session = session.value();

  // The dialer picks both its initial destination id and its own source id at random, at full
  // length.
  const ngtcp2_cid dcid = random_cid(NGTCP2_MAX_CIDLEN);
  const ngtcp2_cid scid = random_cid(NGTCP2_MAX_CIDLEN);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  const auto params = impl->transport_params(config.transport().max_idle_timeout);
  const auto callbacks = impl->transport_callbacks();
  const int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &impl->path, NGTCP2_PROTO_VER_V1,
                                        &callbacks, &settings, &params, nullptr, impl.get());
  if (rv != 0) {
    return support::failure(support::Error(ngtcp2_strerror(rv)).context("failed to start the hub connection"));
  }
  // The keep-alive period is converted from milliseconds to ngtcp2 nanoseconds. It is set after
  // the connection exists, because the call needs conn.
  ngtcp2_conn_set_keep_alive_timeout(
      impl->conn, static_cast<ngtcp2_duration>(config.transport().keep_alive.count()) * NGTCP2_MILLISECONDS);
  impl->conn_ref.get_conn = Impl::get_conn;
  impl->conn_ref.user_data = impl.get();
  // The session has to reach conn through conn_ref before the first flush starts the TLS
  // handshake.
  gnutls_session_set_ptr(impl->session, &impl->conn_ref);
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);

  auto self = std::shared_ptr<Connection>(new Connection(std::move(impl)));
  // The read loop holds a shared_ptr, which keeps the Connection alive until its socket reports an
  // error, including being closed.
  asio::co_spawn(strand, Impl::read_loop(self), asio::detached);
  // This first flush writes the client's Initial packet.
  self->impl_->schedule_flush();
  return self;
}

support::Result<std::shared_ptr<Connection>> Connection::accept(
    asio::any_io_executor strand, std::shared_ptr<udp::socket> socket, const udp::endpoint& remote,
    std::span<const std::uint8_t> first_packet, gnutls_session_int* session,
    std::optional<std::uint64_t> uni_streams) {
  auto impl = std::make_unique<Impl>(Role::acceptor, strand);
  impl->session = session;
  impl->socket = std::move(socket);
  impl->remote = remote;
  boost::system::error_code ec;
  impl->local = impl->socket->local_endpoint(ec);
  if (impl->local.address().is_unspecified()) impl->local.address(remote.address());
  impl->set_path();

  ngtcp2_pkt_hd hd;
  // ngtcp2_accept checks that the packet can open a connection and fills hd with its ids, version
  // and token.
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) {
    return support::failure("not a QUIC initial packet");
  }
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // The client's token goes into the settings, and its original destination id goes into the
  // transport parameters, as ngtcp2 needs for a server connection.
  settings.token = hd.token;
  // The acceptor offers a fixed 60-second idle timeout. The dialer takes its value from
  // configuration.
  auto params = impl->transport_params(std::chrono::milliseconds(60'000));
  params.original_dcid = hd.dcid;
  if (uni_streams) params.initial_max_streams_uni = *uni_streams;
  const ngtcp2_cid scid = random_cid(NGTCP2_MAX_CIDLEN);
  const auto callbacks = impl->transport_callbacks();
  // hd.scid, the id the client chose, becomes this side's destination id. hd.version keeps the
  // client's QUIC version.
  const int rv = ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &impl->path, hd.version, &callbacks,
                                        &settings, &params, nullptr, impl.get());
  if (rv != 0) return support::failure(ngtcp2_strerror(rv));
  impl->conn_ref.get_conn = Impl::get_conn;
  impl->conn_ref.user_data = impl.get();
  gnutls_session_set_ptr(impl->session, &impl->conn_ref);
  ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);
  auto self = std::shared_ptr<Connection>(new Connection(std::move(impl)));
  // The first packet is processed at once, so the reply is sent before accept returns. A failure
  // here ends the connection, but it is still returned.
  self->receive(first_packet);
  return self;
}

void Connection::receive(std::span<const std::uint8_t> packet) { impl_->on_packet(packet); }

asio::awaitable<support::Result<void>> Connection::handshake() {
  auto keep = shared_from_this();
  while (!impl_->handshake_done && !end_) co_await impl_->handshake_signal.wait();
  // Success needs a completed handshake and no handshake_error on an ended connection. end copies
  // its reason into handshake_error only while the handshake is still pending.
  if (impl_->handshake_done && !(end_ && impl_->handshake_error)) co_return support::success();
  // The reason is the recorded handshake error if there is one, otherwise the end reason.
  co_return support::failure(impl_->handshake_error.value_or(end_ ? end_->reason : "handshake failed"));
}

asio::awaitable<ConnectionEnd> Connection::ended() {
  // keep holds the Connection alive across the wait. idle() below does the same.
  auto keep = shared_from_this();
  while (!end_) co_await impl_->end_signal.wait();
  co_return *end_;
}

asio::awaitable<void> Connection::idle() {
  auto keep = shared_from_this();
  while (!impl_->idle) co_await impl_->idle_signal.wait();
}

// On the dialer, HTTP/3 can fail to start while the handshake still succeeds. This reports that
// case, and also the case where h3 does not exist yet.
support::Result<void> Connection::http3_started() const {
  if (impl_->http3_error) return support::failure(*impl_->http3_error);
  if (!impl_->h3) return support::failure("the handshake is not complete");
  return support::success();
}

const udp::endpoint& Connection::remote_endpoint() const { return impl_->remote; }

namespace {

// The entries point into head's strings without copying them.
std::vector<nghttp3_nv> name_values(const HeaderFields& head) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(head.size());
  for (const auto& field : head) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data())), field.name.size(),
                   field.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

support::Result<std::int64_t> Connection::submit_request(const HeaderFields& head) {
  if (!impl_->h3 || end_) return support::failure("the connection is not open");
  std::int64_t quic_id = 0;
  // Fails, for example, when the peer's limit on bidirectional streams is used up.
  const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &quic_id, nullptr);
  if (rv != 0) return support::failure(ngtcp2_strerror(rv));
  const std::int64_t stream = h3_stream_id(quic_id);
  // The OutBody exists before submission, so read_data_cb finds it and waits for data instead of
  // ending the body at once.
  impl_->bodies[stream].has_reader = true;
  const auto nva = name_values(head);
  const nghttp3_data_reader reader{Impl::read_data_cb};
  const int h3rv = nghttp3_conn_submit_request(impl_->h3, stream, nva.data(), nva.size(), &reader, nullptr);
  if (h3rv != 0) return support::failure(nghttp3_strerror(h3rv));
  impl_->schedule_flush();
  return stream;
}

support::Result<void> Connection::submit_response(std::int64_t stream, const HeaderFields& head) {
  if (!impl_->h3 || end_) return support::failure("the connection is closed");
  impl_->bodies[stream].has_reader = true;
  const auto nva = name_values(head);
  const nghttp3_data_reader reader{Impl::read_data_cb};
  const int rv = nghttp3_conn_submit_response(impl_->h3, stream, nva.data(), nva.size(), &reader);
  if (rv != 0) {
    impl_->bodies.erase(stream);
    return support::failure(nghttp3_strerror(rv));
  }
  impl_->schedule_flush();
  return support::success();
}

// Queues bytes for read_data_cb. Resuming the stream undoes an earlier WOULDBLOCK, so the next
// flush can send them.
void Connection::send_data(std::int64_t stream, std::string bytes) {
  auto it = impl_->bodies.find(stream);
  if (it == impl_->bodies.end() || it->second.reset || bytes.empty()) return;
  it->second.chunks.push_back(std::move(bytes));
  if (impl_->h3) nghttp3_conn_resume_stream(impl_->h3, stream);
  impl_->schedule_flush();
}

// With eof set, read_data_cb adds the EOF flag once every queued chunk is handed.
void Connection::finish(std::int64_t stream) {
  auto it = impl_->bodies.find(stream);
  if (it == impl_->bodies.end() || it->second.reset) return;
  it->second.eof = true;
  if (impl_->h3) nghttp3_conn_resume_stream(impl_->h3, stream);
  impl_->schedule_flush();
}

// Counts only bytes not yet handed to the transport, and returns 0 for an unknown stream.
std::size_t Connection::unsent(std::int64_t stream) const {
  auto it = impl_->bodies.find(stream);
  return it == impl_->bodies.end() ? 0 : it->second.unsent();
}

// Applies to body bytes received from now on. Credit already given back is not withdrawn.
void Connection::set_body_budget(std::size_t budget) { impl_->body_budget = budget; }

void Connection::release_body(std::size_t bytes) { impl_->release_body(bytes); }

void Connection::reset_stream(std::int64_t stream, std::uint64_t code) {
  if (end_) return;
  // Both directions are shut at the transport level with code. Only the read side is shut in
  // nghttp3.
  ngtcp2_conn_shutdown_stream(impl_->conn, quic_stream_id(stream), code);
  if (impl_->h3) nghttp3_conn_shutdown_stream_read(impl_->h3, stream);
  // What was handed to the transport stays until the stream closes: the
  // transport still holds it in place and may read it again when a packet
  // is sent after the reset. Only what it never saw goes now.
  if (auto it = impl_->bodies.find(stream); it != impl_->bodies.end()) {
    OutBody& body = it->second;
    // Five chunks with three handed keep the three. With reset set, send_data and finish then
    // ignore the stream.
    body.chunks.resize(body.handed_chunks);
    body.reset = true;
  }
  impl_->schedule_flush();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (end_) return;
  std::array<std::uint8_t, kMaxPacket> buffer;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The reason phrase travels in the close frame, and the peer's close_reason shows it in
  // parentheses.
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ngtcp2_pkt_info pi{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto n = ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, buffer.data(), buffer.size(),
                                                    &ccerr, now_ts());
  if (n > 0) {
    impl_->close_packet.assign(buffer.data(), buffer.data() + n);
    impl_->send_packet(buffer.data(), static_cast<std::size_t>(n));
  }
  // A local close counts as orderly and lingers for the closing period. The saved packet answers
  // late packets during that time.
  impl_->end({true, "closed here: " + std::string(reason)}, impl_->closing_period());
}

void Connection::drop() {
  impl_->end({false, "dropped here"});
  // end sends no close packet. If the connection had already ended and is lingering, end returns
  // early, and this release cuts the closing period short.
  impl_->release();
}

}  // namespace tunnel::quic
