#pragma once
// The local HTTP/1.1 server: an acceptor serving one `Service`, each
// connection on a strand of its own, every request passed through the
// listener's guards (guards.hpp) first.
//
// HTTP/1.1 only, with keep-alive. Every wait on a client is bounded
// (limits.hpp). Stopping is in two steps, as the daemon's shutdown needs:
// `stop_accepting` lets the requests in flight finish and then closes their
// connections (idle ones at once), `finished` tells when they all have, and
// `close_all` ends whatever is left when the grace period ran out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "darezazivuv/http/limits.hpp"
#include "darezazivuv/http/service.hpp"
#include "support/error.hpp"
#include "support/watch.hpp"

namespace darezazivuv::http {

struct ConnectionControl;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds a listening socket to exactly `endpoint` (port 0: any free port).
  // Fails with "failed to bind {endpoint}" over the socket error.
  static support::Result<boost::asio::ip::tcp::acceptor> bind(boost::asio::any_io_executor executor,
                                                             const boost::asio::ip::tcp::endpoint& endpoint);

  // Serves `service` on `acceptor` (bound and listening) until stopped.
  // Connections run on strands made from `executor`, which must be the
  // context's own executor, not a strand.
  static std::shared_ptr<Server> serve(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor acceptor,
                                       std::shared_ptr<Service> service, ServerLimits limits = {});

  // `bind` and `serve` in one.
  static support::Result<std::shared_ptr<Server>> start(boost::asio::any_io_executor executor,
                                                        const boost::asio::ip::tcp::endpoint& endpoint,
                                                        std::shared_ptr<Service> service, ServerLimits limits = {});

  ~Server();

  // The address the acceptor is bound to (with the port chosen for port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }

  // Stops accepting: the listening socket closes, idle connections close,
  // and each connection with a request in flight closes after answering it.
  // Safe from any thread; later calls do nothing.
  void stop_accepting();

  // Completes once accepting has stopped and every connection has closed.
  boost::asio::awaitable<void> finished();

  // Stops accepting and closes every connection at once, cancelling what its
  // request waits on. Safe from any thread.
  void close_all();

  // Connections open now.
  std::size_t open_connections() const;

 private:
  struct State {
    std::size_t open = 0;
    bool accepting = true;
  };

  Server(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor acceptor,
         std::shared_ptr<Service> service, ServerLimits limits);
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Server> self);
  static boost::asio::awaitable<void> run_connection(std::shared_ptr<Server> self,
                                                     boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<ConnectionControl> control, std::uint64_t id);
  void launch(boost::asio::ip::tcp::socket socket);
  void forget(std::uint64_t id);

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor strand_;  // the acceptor's
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<Service> service_;
  ServerLimits limits_;

  mutable std::mutex mutex_;  // guards the two members below
  std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;  // touched on `strand_` only
  support::WatchSender<State> state_{State{}};
};

}  // namespace darezazivuv::http
