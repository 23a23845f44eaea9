#pragma once
// The two tasks that read a codex child's output.
//
// `read_loop` reads standard output line by line: a reply completes the
// request waiting for it, a server request or a notification is queued for
// the consumer of `IncomingMessages`, anything else is logged and dropped.
// When the output ends it fails every request still waiting and closes the
// channel. `stderr_loop` logs each line of standard error until its end.
// Neither looks at method names.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "codex-agent-sdk/client.hpp"
#include "codex-agent-sdk/incoming.hpp"
#include "codex-agent-sdk/pending.hpp"

namespace codex::rpc {

// A reply to one of our requests.
struct ReplyLine {
  std::int64_t id;
  Reply outcome;
};

// What one line of standard output is; `monostate` for a line that is
// dropped (blank, not JSON, an id that is no request id, neither kind).
using Line = std::variant<std::monostate, ServerRequest, ServerNotification, ReplyLine>;

// Classifies one line as read (white space around it is trimmed here) and
// logs the lines it drops where that helps.
Line classify_line(std::string_view line);

// Queues `message` for the consumer, waiting while the channel is full. False
// when the consumer has dropped its end.
boost::asio::awaitable<bool> forward_incoming(IncomingQueue& queue, CodexIncoming message);

// Runs until codex's standard output ends (or the consumer drops its end of
// the channel); see the file comment.
boost::asio::awaitable<void> read_loop(boost::asio::posix::stream_descriptor stdout_pipe,
                                       AppServerClient client,
                                       std::shared_ptr<IncomingQueue> queue);

// Logs every line of standard error, decoding bytes that are not UTF-8
// lossily, and reads on to the end of the stream so codex never blocks on a
// full pipe.
boost::asio::awaitable<void> stderr_loop(boost::asio::posix::stream_descriptor stderr_pipe);

}  // namespace codex::rpc
