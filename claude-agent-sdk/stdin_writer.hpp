#pragma once
// The one writer of a claude child's standard input.
//
// Each message is one line: its compact JSON text and a single "\n". Lines
// are written one after the other in the order `send` was called, each in
// full. A write, once started, is always finished, even when the caller stops
// waiting (its deadline passed): half a line would corrupt every line after
// it. So the bytes are written by a task of the writer's own, and `send` only
// waits for that task to report. After a failed write the stream may hold
// part of a line, and every later send fails too.
//
// Pipes have no user-space buffer here, so a line is flushed once written.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "claude-agent-sdk/outgoing.hpp"
#include "support/error.hpp"

namespace claude {

class StdinWriter {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  explicit StdinWriter(Pipe pipe);
  StdinWriter(StdinWriter&&) noexcept = default;
  StdinWriter& operator=(StdinWriter&&) noexcept = default;
  // Lines already handed over are still written; the pipe closes after them.
  ~StdinWriter();

  // Writes `message` as one line (taken by value: the coroutine starts late). Fails with "failed to
  // write to claude stdin" and the system's error as cause. Safe to call from any thread.
  boost::asio::awaitable<support::Result<void>> send(OutgoingMessage message);

  // Sends a user message with role "user" and `content` (a text or content
  // blocks, as the caller built them).
  boost::asio::awaitable<support::Result<void>> send_user_message(nlohmann::json content);

  // Asks claude to stop the current turn, under a fresh random request id.
  // Does not wait for the answer, which comes as a "control_response" line.
  boost::asio::awaitable<support::Result<void>> interrupt();

  // Closes standard input once every line handed over has been written;
  // claude then ends. Later sends fail.
  void close();

  struct State;  // shared with the task that writes

 private:
  std::shared_ptr<State> state_;
};

// The interrupt request: a control request with a fresh version 4 UUID.
OutgoingMessage interrupt_message();

}  // namespace claude
