#pragma once
// Reading a child's output pipe, line by line or whole; shared by both agent
// clients.
//
// A line ends at "\n"; that byte and one "\r" right before it are removed,
// every other byte stays, and a last line without "\n" is still delivered
// before the end. Lines are raw bytes: what a line that is not UTF-8 means
// is the caller's decision (an event pump skips it, a standard-error pump
// decodes it lossily), so a child's odd byte never stops a pipe from being
// drained.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "job/child.hpp"
#include "support/error.hpp"

namespace job {

class LineReader {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Bytes asked of the pipe per read.
  static constexpr std::size_t kReadSize = 8192;

  explicit LineReader(Pipe pipe) : pipe_(std::move(pipe)) {}

  // The next line; nullopt at the end of the stream. A read error is the
  // system's message (the caller says which pipe). Lines read before an
  // error are all delivered first.
  boost::asio::awaitable<support::Result<std::optional<std::string>>> next_line();

  Pipe& pipe() { return pipe_; }

 private:
  Pipe pipe_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in `buffer_`
  std::size_t scanned_ = 0;  // bytes after `start_` known to hold no "\n"
  bool ended_ = false;
  boost::system::error_code error_;
};

// All of `pipe` up to its end, as raw bytes; a read error is the system's
// message.
boost::asio::awaitable<support::Result<std::string>> read_all(LineReader::Pipe& pipe);

// What a short-lived child printed and how it ended.
struct Output {
  support::Result<std::string> out;
  support::Result<std::string> err;
  support::Result<ExitStatus> status;
};

// Reads the child's standard output and error to their ends at once (so a
// chatty stream cannot stall the other) and waits for the child. Both pipes
// must still be held by `child`.
boost::asio::awaitable<Output> collect_output(Child& child);

}  // namespace job
