#pragma once
// What codex sends unasked (its own requests and its notifications), and the
// receiving end of the channel that carries them to their single consumer.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "support/bounded_queue.hpp"

namespace codex {

// How many unasked messages may wait for the consumer before the read loop
// stops reading codex's output.
inline constexpr std::size_t kIncomingCapacity = 1024;

// A request from codex, to be answered with `AppServer::respond` or
// `AppServer::respond_error` and its `id` passed back unchanged.
struct ServerRequest {
  nlohmann::json id;      // exactly as received: a number, a string, anything
  std::string method;     // empty when codex sent no text
  nlohmann::json params;  // null when absent
};

struct ServerNotification {
  std::string method;     // empty when codex sent no text
  nlohmann::json params;  // null when absent
};

// One unasked message, in the order codex wrote it.
using CodexIncoming = std::variant<ServerRequest, ServerNotification>;

using IncomingQueue = support::BoundedQueue<CodexIncoming>;

// The receiving end. Dropping it closes the channel, which ends the read loop
// at the next message it tries to deliver.
class IncomingMessages {
 public:
  explicit IncomingMessages(std::shared_ptr<IncomingQueue> queue) : queue_(std::move(queue)) {}
  IncomingMessages(IncomingMessages&&) noexcept = default;
  IncomingMessages& operator=(IncomingMessages&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  IncomingMessages(const IncomingMessages&) = delete;
  IncomingMessages& operator=(const IncomingMessages&) = delete;
  ~IncomingMessages() { close(); }

  // The next message; nullopt once the read loop has ended and every queued
  // message has been taken. Cancellable.
  boost::asio::awaitable<std::optional<CodexIncoming>> next() { return queue_->receive(); }

  // Messages queued and not yet taken.
  std::size_t queued() const { return queue_->size(); }

 private:
  void close() {
    if (queue_) queue_->close_receiving();
  }

  std::shared_ptr<IncomingQueue> queue_;
};

}  // namespace codex
