/*
 * Runs the accept loop and the per-connection coroutines of the local server and coordinates their
 * shutdown. serve spawns accept_loop on the acceptor's strand; each accepted socket gets a strand
 * of its own, a ConnectionControl registered in connections_ under a fresh id, and a
 * run_connection coroutine that forgets the id once serve_connection returns. Whether accepting
 * continues and how many connections are open are published through state_, which finished waits
 * on. stop_accepting and close_all mark stopping_ under the mutex, then post the acceptor's close
 * to its strand and each connection's stop to that connection's strand, so each object is touched
 * only on its own strand.
 */
#include "darezazivuv/http/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <sstream>
#include <vector>

#include "darezazivuv/http/connection.hpp"
#include "support/log.hpp"

namespace darezazivuv::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constinit support::log::Logger kServerLog("darezazivuv::http::server");

// How long the acceptor rests after a failed accept (out of descriptors, for
// one), so a lasting failure does not spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Uses the endpoint's stream output, for the bind error message.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

}  // namespace

support::Result<tcp::acceptor> Server::bind(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded; reuse_address comes before bind so a
  // restarted daemon can rebind a port with connections still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::failure(support::Error(ec.message()).context("failed to bind " + endpoint_text(endpoint)));
  return acceptor;
}

std::shared_ptr<Server> Server::serve(asio::any_io_executor executor, tcp::acceptor acceptor,
                                      std::shared_ptr<Service> service, ServerLimits limits) {
  // Plain new because the constructor is private, out of make_shared's reach.
  std::shared_ptr<Server> server(new Server(std::move(executor), std::move(acceptor), std::move(service), limits));
  // The loop holds a shared_ptr, so the server outlives the caller's handle while it accepts.
  asio::co_spawn(server->strand_, accept_loop(server), asio::detached);
  return server;
}

support::Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                                       std::shared_ptr<Service> service, ServerLimits limits) {
  auto acceptor = bind(executor, endpoint);
  if (!acceptor) return std::move(acceptor).assume_error();
  return serve(std::move(executor), std::move(acceptor).assume_value(), std::move(service), limits);
}

Server::Server(asio::any_io_executor executor, tcp::acceptor acceptor, std::shared_ptr<Service> service,
               ServerLimits limits)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      acceptor_(std::move(acceptor)),
      service_(std::move(service)),
      limits_(limits) {
  boost::system::error_code ec;
  // A failure is ignored and leaves endpoint_ default-constructed.
  endpoint_ = acceptor_.local_endpoint(ec);
}

Server::~Server() = default;

asio::awaitable<void> Server::accept_loop(std::shared_ptr<Server> self) {
  for (;;) {
    boost::system::error_code ec;
    // Each socket gets a new strand, so a connection's work is serialized apart from the acceptor
    // and from other connections.
    tcp::socket socket = co_await self->acceptor_.async_accept(asio::make_strand(self->executor_),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor, as both stop calls do, ends the loop; any other error is logged and
      // retried after the backoff.
      if (!self->acceptor_.is_open() || ec == asio::error::operation_aborted) break;
      kServerLog.warn("accept failed", {{"err", ec.message()}});
      asio::steady_timer pause(self->strand_, kAcceptBackoff);
      // An error of the pause itself is ignored; the next accept reports any lasting cause.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    self->launch(std::move(socket));
  }
  // accepting turns false only once the loop has exited, which finished needs.
  self->state_.send_modify([](State& state) { state.accepting = false; });
}

void Server::launch(tcp::socket socket) {
  boost::system::error_code ec;
  // Each frame of an event stream must leave at once, not wait for more.
  socket.set_option(tcp::no_delay(true), ec);
  auto control = std::make_shared<ConnectionControl>(socket.get_executor());
  // Needs no lock because launch runs only from accept_loop, on strand_.
  const std::uint64_t id = next_id_++;
  {
    std::lock_guard lock(mutex_);
    // A stop that raced the accept closes the socket unserved, so nothing registers after a stop
    // call took its snapshot of connections_.
    if (stopping_) {
      socket.close(ec);
      return;
    }
    connections_.emplace(id, control);
  }
  state_.send_modify([](State& state) { ++state.open; });
  // The slot ties control->cancel to the coroutine, so close_all's emit cancels whatever the
  // connection awaits.
  auto slot = control->cancel.slot();
  asio::co_spawn(control->strand, run_connection(shared_from_this(), std::move(socket), control, id),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

asio::awaitable<void> Server::run_connection(std::shared_ptr<Server> self, tcp::socket socket,
                                             std::shared_ptr<ConnectionControl> control, std::uint64_t id) {
  // Holding self keeps the server, its service and limits alive until every connection has
  // finished.
  co_await serve_connection(std::move(socket), self->service_, self->limits_, control);
  self->forget(id);
}

void Server::forget(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
  }
  state_.send_modify([](State& state) { --state.open; });
}

void Server::stop_accepting() {
  std::vector<std::shared_ptr<ConnectionControl>> controls;
  {
    std::lock_guard lock(mutex_);
    // Later calls return here; the snapshot lets the posts below run outside the lock.
    if (stopping_) return;
    stopping_ = true;
    for (const auto& [id, control] : connections_) controls.push_back(control);
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& control : controls) {
    // The flag is set on the connection's own strand; only a connection marked idle with a socket
    // has its pending wait cancelled now, others keep serving their current request.
    asio::post(control->strand, [control] {
      control->stopping = true;
      boost::system::error_code ec;
      if (control->idle && control->socket) control->socket->cancel(ec);
    });
  }
}

// Has no early return, so it still acts after stop_accepting and can be repeated.
void Server::close_all() {
  std::vector<std::shared_ptr<ConnectionControl>> controls;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [id, control] : connections_) controls.push_back(control);
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& control : controls) {
    asio::post(control->strand, [control] {
      control->stopping = true;
      // Terminal cancellation reaches what the connection awaits, then the socket is closed
      // beneath it.
      control->cancel.emit(asio::cancellation_type::terminal);
      boost::system::error_code ec;
      if (control->socket) control->socket->close(ec);
    });
  }
}

asio::awaitable<void> Server::finished() {
  auto receiver = state_.subscribe();
  // Done needs both: the accept loop has exited and forget has brought the open count to zero.
  const auto done = [](const State& state) { return !state.accepting && state.open == 0; };
  co_await receiver.wait_for(done);
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(mutex_);
  // Counts registered connections, which forget removes as each one ends.
  return connections_.size();
}

}  // namespace darezazivuv::http
