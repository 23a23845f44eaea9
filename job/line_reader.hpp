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
//
// A line has a length limit, so a child that writes without line feeds
// cannot make the daemon hold its output whole: past the limit the line is
// dropped, up to and including its line feed, with a warning, and reading
// goes on with the next line.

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

  // The longest line delivered, in bytes without its line feed: 64 MiB, the
  // same bound as a transcript read; the largest real agent line (a whole
  // file in one tool result) is a few megabytes.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

  explicit LineReader(Pipe pipe, std::size_t max_line_bytes = kMaxLineBytes)
      : pipe_(std::move(pipe)), max_line_(max_line_bytes) {}

  // The next line; nullopt at the end of the stream. A read error is the
  // system's message (the caller says which pipe). Lines read before an
  // error are all delivered first. A line longer than the limit is skipped,
  // logged and counted, never delivered.
  boost::asio::awaitable<support::Result<std::optional<std::string>>> next_line();

  // How many lines were skipped for their length.
  std::size_t oversized_lines() const { return oversized_; }

  // The bytes the reader holds allocated now; stays near the limit however
  // long a line is.
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

  Pipe& pipe() { return pipe_; }

 private:
  void drop_oversized_line();

  Pipe pipe_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in `buffer_`
  std::size_t scanned_ = 0;  // bytes after `start_` known to hold no "\n"
  bool ended_ = false;
  boost::system::error_code error_;
  std::size_t max_line_;
  std::size_t discarded_ = 0;  // bytes of an over-long line dropped so far
  bool discarding_ = false;    // dropping bytes up to the next line feed
  std::size_t oversized_ = 0;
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
