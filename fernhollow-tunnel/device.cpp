#include "fernhollow-tunnel/device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "fernhollow-tunnel/wakeup.hpp"
#include "support/deadline.hpp"
#include "support/log.hpp"

namespace tunnel::device {

namespace asio = boost::asio;

namespace {

constinit support::log::Logger kDeviceLog("fernhollow_tunnel::device");

std::string endpoint_text(const asio::ip::udp::endpoint& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

// What the HTTP/3 layer has told about one request stream so far.
struct RequestState {
  Request request;
  bool head_done = false;
  bool ended = false;   // the hub finished the request body
  bool closed = false;  // the stream or the connection is gone
  std::optional<std::uint64_t> reset;  // the hub reset the stream or stopped reading
  std::optional<std::string> over_limit;
  std::size_t header_bytes = 0;  // of the head's fields, as HTTP/3 counts them
  std::size_t body_bytes = 0;
  std::size_t body_held = 0;     // body bytes not yet released to the connection's budget
  // When the hub last sent anything of the request: a field or body bytes.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  Wakeup wakeup;

  // Why the stream can no longer be used, for the task's error text.
  std::string gone() const {
    if (reset) return "stream reset by the hub with code " + std::to_string(*reset);
    return "stream closed";
  }
  bool usable() const { return !closed && !reset; }
};

class Http3Server;

asio::awaitable<void> serve_request(std::shared_ptr<Http3Server> server, std::int64_t stream,
                                    std::shared_ptr<RequestState> state, RouterRef router, ServeLimits limits);

// What HTTP/3 counts for a field in a header section's size.
constexpr std::size_t kFieldOverhead = 32;

// Routes the connection's HTTP/3 events to the request tasks.
class Http3Server final : public quic::Events, public std::enable_shared_from_this<Http3Server> {
 public:
  Http3Server(std::weak_ptr<quic::Connection> connection, RouterRef router, ServeLimits limits)
      : connection_(std::move(connection)), router_(std::move(router)), limits_(limits) {}

  std::shared_ptr<quic::Connection> connection() const { return connection_.lock(); }

  void on_header(std::int64_t stream, std::string_view name, std::string_view value) override {
    auto& state = state_of(stream);
    if (state.head_done) return;  // trailers of a request are not passed on
    if (state.over_limit || !state.usable()) return;
    state.last_progress = std::chrono::steady_clock::now();
    state.header_bytes += name.size() + value.size() + kFieldOverhead;
    if (state.header_bytes > limits_.header_section_limit) {
      // Counted here: the HTTP/3 layer announces no limit it would enforce.
      refuse(stream, state,
             "request header section exceeds " + std::to_string(limits_.header_section_limit) + " bytes");
      return;
    }
    Request& r = state.request;
    if (name == ":method") {
      r.method = value;
    } else if (name == ":scheme") {
      r.scheme = value;
    } else if (name == ":authority") {
      r.authority = value;
    } else if (name == ":path") {
      r.path = value;
    } else {
      r.headers.push_back({std::string(name), std::string(value)});
    }
  }

  void on_headers_end(std::int64_t stream) override {
    auto& state = state_of(stream);
    state.head_done = true;
    state.wakeup.notify();
  }

  void on_data(std::int64_t stream, std::span<const std::uint8_t> data) override {
    auto& state = state_of(stream);
    auto conn = connection();
    if (state.over_limit || !state.usable()) {
      if (conn) conn->release_body(data.size());
      return;
    }
    state.body_held += data.size();
    if (state.body_bytes + data.size() > kBodyLimit) {
      refuse(stream, state, "request body exceeds " + std::to_string(kBodyLimit) + " bytes");
      return;
    }
    state.request.body.append(reinterpret_cast<const char*>(data.data()), data.size());
    state.body_bytes += data.size();
    state.last_progress = std::chrono::steady_clock::now();
  }

  void on_end_stream(std::int64_t stream) override {
    auto& state = state_of(stream);
    state.ended = true;
    state.wakeup.notify();
  }

  void on_stream_reset(std::int64_t stream, std::uint64_t code) override {
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    it->second->reset = code;
    it->second->wakeup.notify();
  }

  void on_stream_closed(std::int64_t stream, std::uint64_t) override {
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    it->second->closed = true;
    it->second->wakeup.notify();
    streams_.erase(it);
  }

  void on_send_drained(std::int64_t stream) override {
    if (auto it = streams_.find(stream); it != streams_.end()) it->second->wakeup.notify();
  }

  void on_connection_end(const quic::ConnectionEnd&) override {
    for (auto& [id, state] : streams_) {
      state->closed = true;
      state->wakeup.notify();
    }
    streams_.clear();
  }

 private:
  // The state of `stream`; its first event is a new request, answered by a
  // task of its own.
  RequestState& state_of(std::int64_t stream) {
    auto it = streams_.find(stream);
    if (it != streams_.end()) return *it->second;
    auto state = std::make_shared<RequestState>();
    state->request.version = "HTTP/3";
    streams_.emplace(stream, state);
    if (auto conn = connection()) {
      asio::co_spawn(conn->executor(), serve_request(shared_from_this(), stream, state, router_, limits_),
                     asio::detached);
    }
    return *state;
  }

  // Refuses the request before the router sees it: what it holds is dropped,
  // and the reset ends the hub's request at once instead of leaving it to
  // wait for the connection to close. The reset waits until the HTTP/3 layer
  // has returned: it is in the middle of decoding the stream that calls here.
  void refuse(std::int64_t stream, RequestState& state, std::string why) {
    state.over_limit = std::move(why);
    state.request = Request();
    auto conn = connection();
    if (conn) {
      conn->release_body(std::exchange(state.body_held, 0));
      asio::post(conn->executor(), [weak = connection_, stream] {
        if (auto later = weak.lock()) later->reset_stream(stream, quic::kH3RequestRejected);
      });
    }
    state.wakeup.notify();
  }

  std::weak_ptr<quic::Connection> connection_;
  RouterRef router_;
  ServeLimits limits_;
  std::map<std::int64_t, std::shared_ptr<RequestState>> streams_;
};

// Waits until every byte queued on `stream` is with the transport, or the
// stream is gone.
asio::awaitable<bool> drained(const quic::Connection& conn, std::int64_t stream, RequestState& state) {
  while (conn.unsent(stream) > 0 && state.usable()) co_await state.wakeup.wait();
  co_return true;
}

std::string bound_text(std::chrono::steady_clock::duration bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

asio::awaitable<bool> woken(RequestState& state) {
  co_await state.wakeup.wait();
  co_return true;
}

// Waits for news the request's task acts on (its head or body complete, a
// refusal, its loss); false once the hub has sent nothing of it for `deadline`.
asio::awaitable<bool> progressed(RequestState& state, std::chrono::steady_clock::duration deadline) {
  for (;;) {
    const auto quiet = std::chrono::steady_clock::now() - state.last_progress;
    if (quiet >= deadline) co_return false;
    if (co_await support::within(deadline - quiet, woken(state))) co_return true;
  }
}

// Answers one request; the error, if any, is the task's end.
asio::awaitable<support::Result<void>> answer(Http3Server& server, std::int64_t stream, RequestState& state,
                                              Router& router, const ServeLimits& limits) {
  const auto stalled = [&]() -> support::Result<void> {
    if (auto conn = server.connection()) conn->reset_stream(stream, quic::kH3RequestRejected);
    return support::failure("the request made no progress within " + bound_text(limits.request_deadline));
  };
  while (!state.head_done && !state.over_limit && state.usable()) {
    if (!co_await progressed(state, limits.request_deadline)) co_return stalled();
  }
  if (state.over_limit) co_return support::failure(*state.over_limit);
  if (!state.head_done) co_return support::failure("failed to read request headers: " + state.gone());
  while (!state.ended && !state.over_limit && state.usable()) {
    if (!co_await progressed(state, limits.request_deadline)) co_return stalled();
  }
  if (state.over_limit) co_return support::failure(*state.over_limit);
  if (!state.ended) co_return support::failure("failed to read request body: " + state.gone());
  const std::chrono::steady_clock::duration write_bound = limits.write_bound;

  std::optional<Response> response;
  try {
    response.emplace(co_await router.handle(std::move(state.request)));
  } catch (const std::exception& e) {
    if (auto conn = server.connection()) conn->reset_stream(stream, quic::kH3InternalError);
    co_return support::failure(std::string("request handler failed: ") + e.what());
  }

  auto conn = server.connection();
  if (!conn || !state.usable()) {
    co_return support::failure("failed to send response headers: " + state.gone());
  }
  HeaderFields head;
  head.reserve(response->head.headers.size() + 1);
  head.push_back({":status", std::to_string(response->head.status)});
  for (auto& field : response->head.headers) head.push_back(std::move(field));
  if (auto sent = conn->submit_response(stream, head); !sent) {
    co_return support::failure("failed to send response headers: " + sent.error().message());
  }

  if (response->body) {
    for (;;) {
      auto frame = co_await response->body->next();
      if (!frame) {
        // Cut short: the reset tells the hub the response is incomplete.
        conn->reset_stream(stream, quic::kH3InternalError);
        co_return support::failure(std::move(frame).assume_error().context("failed to read response body"));
      }
      if (!frame.value()) break;
      auto* data = std::get_if<DataFrame>(&*frame.value());
      if (!data) continue;  // trailers are not forwarded
      if (!state.usable()) co_return support::failure("failed to send response body: " + state.gone());
      conn->send_data(stream, std::move(data->bytes));
      // The next frame is pulled only once this one is with the transport.
      if (!co_await support::within(write_bound, drained(*conn, stream, state))) {
        conn->reset_stream(stream, quic::kH3InternalError);
        co_return support::failure("failed to send response body: the hub took no data within " +
                                   bound_text(write_bound));
      }
    }
  }
  if (!state.usable()) co_return support::failure("failed to finish response: " + state.gone());
  conn->finish(stream);
  co_return support::success();
}

asio::awaitable<void> serve_request(std::shared_ptr<Http3Server> server, std::int64_t stream,
                                    std::shared_ptr<RequestState> state, RouterRef router, ServeLimits limits) {
  support::Result<void> result = support::success();
  try {
    result = co_await answer(*server, stream, *state, *router, limits);
  } catch (const std::exception& e) {
    result = support::failure(std::string("request task failed: ") + e.what());
  }
  // The body is gone with the task (a response may have kept it till now).
  if (auto conn = server->connection()) conn->release_body(std::exchange(state->body_held, 0));
  if (!result) kDeviceLog.warn("control channel request failed", {{"err", result.error()}});
}

}  // namespace

asio::awaitable<support::Result<void>> connect(std::shared_ptr<quic::Connection> connection,
                                               asio::ip::udp::endpoint address) {
  auto done = co_await connection->handshake();
  if (!done) {
    co_return support::failure(std::move(done).assume_error().context("failed to reach the hub at " +
                                                                      endpoint_text(address)));
  }
  const std::string hub = endpoint_text(address);
  kDeviceLog.debug("control channel established", {{"hub", hub}});
  co_return support::success();
}

asio::awaitable<support::Result<void>> serve(std::shared_ptr<quic::Connection> connection, RouterRef router,
                                             ServeLimits limits) {
  if (auto started = connection->http3_started(); !started) {
    co_return support::failure("failed to start HTTP/3 on the control channel: " + started.error().message());
  }
  connection->set_body_budget(limits.body_budget);
  auto server = std::make_shared<Http3Server>(connection, std::move(router), limits);
  connection->set_events(server);
  const quic::ConnectionEnd end = co_await connection->ended();
  if (end.orderly) {
    kDeviceLog.debug("hub closed the control channel");
    co_return support::success();
  }
  co_return support::failure("control channel ended: " + end.reason);
}

}  // namespace tunnel::device
