#pragma once
// One accepted HTTP/1.1 connection: requests read one after the other, each
// guarded, handed to the service and answered, until the client or the
// server ends it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "darezazivuv/http/limits.hpp"
#include "darezazivuv/http/service.hpp"

namespace darezazivuv::http {

// What the server keeps of a connection to stop it. Every member is touched
// only on the connection's strand.
struct ConnectionControl {
  explicit ConnectionControl(boost::asio::any_io_executor strand) : strand(std::move(strand)) {}

  boost::asio::any_io_executor strand;
  // Emitted to end the connection's task wherever it waits.
  boost::asio::cancellation_signal cancel;
  // The connection's socket while its task runs.
  boost::asio::ip::tcp::socket* socket = nullptr;
  // Waiting for the next request's head: nothing of a request is in flight.
  bool idle = false;
  // The server stops: no request after the current one.
  bool stopping = false;
};

// Serves `socket` until it closes; runs on `control->strand`.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Service> service,
                                              ServerLimits limits, std::shared_ptr<ConnectionControl> control);

}  // namespace darezazivuv::http
