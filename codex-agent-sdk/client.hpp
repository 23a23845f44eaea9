#pragma once
// The shared client of one `codex app-server` child: requests and answers
// written to its standard input as JSON-RPC 2.0 lines, replies matched to the
// waiting requests by id.
//
// Copies share one state: one id counter (starting at 1), one table of waiting
// requests and one writer, so any number of tasks may write at once. Ids are
// taken before the writer lock, so the order on the wire is the order in which
// writers get the lock, not the order of their ids.
//
// Nothing here has a time limit; every caller bounds its own waits (race the
// call against a timer). A caller that gives up leaves no entry behind, and a
// line whose write has begun is always written whole, so codex never sees a
// broken one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "support/error.hpp"

namespace codex {

class PendingRequests;

namespace detail {
struct ClientState;
}

class AppServerClient {
 public:
  // A client writing to `stdin`, the daemon's end of the child's input pipe.
  explicit AppServerClient(boost::asio::posix::stream_descriptor stdin_pipe);

  // Sends `method` with `params` (written even when empty or null) and waits
  // for the reply: its `result`, "codex error: …" from its `error`, or
  // "codex exited before responding to <method>" once the read loop has ended
  // (at once if it had already ended). Write failures come back unchanged.
  boost::asio::awaitable<support::Result<nlohmann::json>> request(std::string method,
                                                                  nlohmann::json params) const;

  // Answers the server request `id` (passed back unchanged) with `result`.
  boost::asio::awaitable<support::Result<void>> respond(nlohmann::json id,
                                                        nlohmann::json result) const;

  // Answers the server request `id` with an error object.
  boost::asio::awaitable<support::Result<void>> respond_error(nlohmann::json id, std::int64_t code,
                                                              std::string message) const;

  // Writes `message` as one compact line under the writer lock.
  boost::asio::awaitable<support::Result<void>> send_message(const nlohmann::json& message) const;

  // The requests waiting for a reply; the read loop completes them.
  PendingRequests& pending() const;

  // How many requests wait for a reply.
  std::size_t pending_count() const;

 private:
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace codex
